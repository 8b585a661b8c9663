/*
 * Reading runs in two steps, bytes first and decoding second, and both kinds of failure are folded
 * into a DocumentState, while writing, removing and opening hand back the system's error number in
 * a SystemError. File access goes through an open BeneathDir, which open_project supplies, so one
 * opened project can serve several calls. The path helpers only join names and touch no file.
 */
#include "project-manager/project_state_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "support/fs/untrusted_file.h"

namespace qor::pm {
namespace {

namespace fs = std::filesystem;

enum class TextRead : std::uint8_t { absent, unreadable };

// The whole file as bytes; a missing file or folder is `absent`, any other
// failure `unreadable`: also a link, a FIFO, a device or a file longer than
// any state document (these files are anyone's to place).
std::expected<std::string, TextRead> read_state_text(const support::BeneathDir& project, std::string_view relative) {
  // The limit is inclusive: 65536 bytes are still read, 65537 are refused.
  auto text = support::read_untrusted_beneath(project, relative, STATE_DOCUMENT_MAX_BYTES);
  if (!text) {
    // Only not_found becomes `absent`. Folding another failure into it would make a file that
    // exists but cannot be read look like no file at all.
    return std::unexpected(text.error().kind == support::UntrustedReadError::Kind::not_found ? TextRead::absent
                                                                                               : TextRead::unreadable);
  }
  return std::move(*text);
}

template <class T>
DocumentState<T> decode_state_document(std::expected<std::string, TextRead> text) {
  if (!text) return text.error() == TextRead::absent ? DocumentState<T>::absent() : DocumentState<T>::unreadable();
  // The text reader refuses repeated keys, trailing bytes, invalid UTF-8 and
  // a byte-order mark (which is no JSON).
  auto document = codec::decode_text<T>(*text);
  // The version is looked at only once the shape has decoded, so a document of the right shape
  // with version 2 is refused here as well.
  if (!document || document_version(*document) != 1) return DocumentState<T>::unreadable();
  return DocumentState<T>::present(std::move(*document));
}

}  // namespace

SystemError system_error(int code) { return SystemError{code, platform::os_error_text(code)}; }

fs::path qor_folder(const fs::path& project) { return project / ".qor"; }
fs::path project_lock_path(const fs::path& project) { return qor_folder(project) / "project.lock"; }
fs::path mutation_marker_path(const fs::path& project) { return qor_folder(project) / "pending-mutation.json"; }
fs::path project_identity_path(const fs::path& project) { return qor_folder(project) / "project.json"; }

// `relative` includes the folder, as in ".qor/project.lock", whereas write_state_file and
// remove_state_file take the bare file name and add ".qor" themselves.
template <class T>
DocumentState<T> read_state_document(const support::BeneathDir& project, std::string_view relative) {
  return decode_state_document<T>(read_state_text(project, relative));
}

template <class T>
std::string state_document_text(const T& document) {
  return support::json::write_pretty(codec::encode(document));
}

std::expected<void, SystemError> write_state_file(const support::BeneathDir& project, std::string_view name,
                                                  std::string_view text) {
  // The write below goes through the folder handle this returns, so `name` is resolved in that
  // folder and not by a path built again from the project.
  auto qor = project.make_folders(".qor");
  if (!qor) return std::unexpected(system_error(qor.error().error_number));
  if (auto written = qor->write_file(name, text); !written) return std::unexpected(system_error(written.error().error_number));
  return {};
}

std::expected<void, SystemError> remove_state_file(const support::BeneathDir& project, std::string_view name) {
  auto removed = project.remove_entry(".qor/" + std::string(name));
  if (!removed) return std::unexpected(system_error(removed.error().error_number));
  return {};
}

std::expected<support::BeneathDir, SystemError> open_project(const support::RootName& project, bool make) {
  // Without `make` a missing project folder is an error for the caller to handle, and nothing is
  // created.
  auto root = make ? support::open_or_make_root(project) : support::BeneathDir::open_root(project);
  if (!root) return std::unexpected(system_error(root.error().error_number));
  return std::move(*root);
}

// The template bodies live in this file, so other translation units can link only against the
// instantiations listed here. A new document type needs a line in both groups.
template DocumentState<LockEnvelopeV1> read_state_document(const support::BeneathDir&, std::string_view);
template DocumentState<MutationMarkerV1> read_state_document(const support::BeneathDir&, std::string_view);
template DocumentState<QorProjectIdentityV1> read_state_document(const support::BeneathDir&, std::string_view);
template std::string state_document_text(const LockEnvelopeV1&);
template std::string state_document_text(const MutationMarkerV1&);
template std::string state_document_text(const QorProjectIdentityV1&);

}  // namespace qor::pm
