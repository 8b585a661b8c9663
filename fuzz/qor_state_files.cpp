// The state files of a project's ".qor" folder, which other processes and
// other users' programs may write: the project lock, the pending-mutation
// marker and the project identity. The first byte picks the document; the
// rest is the file. Reading never fails; a document that reads is written
// in its own form, and that file reads back to the same text.

#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "project-manager/project_state_files.h"
#include "scratch_dir.h"

namespace qor::fuzz::qor_state_files_target {

namespace pm = qor::pm;
namespace fs = std::filesystem;

namespace {

template <class T>
void read_back(const fs::path& file, std::string_view bytes) {
  qor::fuzz::write_file(file, bytes);
  auto folder = qor::support::BeneathDir::open_root(qor::support::RootName::named(file.parent_path()));
  qor::fuzz::check(folder.has_value(), "the scratch folder opens");
  if (!folder) return;
  const std::string name = file.filename().string();
  const auto first = pm::read_state_document<T>(*folder, name);
  qor::fuzz::check(first.document.has_value() == (first.kind == pm::DocumentState<T>::Kind::present),
                   "a document without the present state");
  qor::fuzz::check(first.kind != pm::DocumentState<T>::Kind::absent, "a file that is there reads as absent");
  if (!first.document) return;
  const std::string written = pm::state_document_text(*first.document);
  qor::fuzz::write_file(file, written);
  const auto second = pm::read_state_document<T>(*folder, name);
  if (!second.document) qor::fuzz::fail("the written document does not read back", written);
  qor::fuzz::check(pm::state_document_text(*second.document) == written, "the written document is no fixed point",
                   written);
}

}  // namespace

QOR_FUZZ_TARGET(qor_state_files, data, size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte() % 3;
  const fs::path project = qor::fuzz::scratch_dir() / "project";
  qor::fuzz::fresh_folder(pm::qor_folder(project));
  switch (pick) {
    case 0: read_back<pm::LockEnvelopeV1>(pm::project_lock_path(project), in.rest()); break;
    case 1: read_back<pm::MutationMarkerV1>(pm::mutation_marker_path(project), in.rest()); break;
    default: read_back<pm::QorProjectIdentityV1>(pm::project_identity_path(project), in.rest()); break;
  }
  return 0;
}

}  // namespace qor::fuzz::qor_state_files_target
