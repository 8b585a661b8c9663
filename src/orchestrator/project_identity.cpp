/*
 * Turns a project folder into a comparable text by hashing its resolved path, and brings a stored
 * text of that form back to one spelling. A path and an already open folder come in through
 * separate functions that differ in how they resolve; both hand the outcome to one helper, which
 * checks the encoding, strips the prefix and hashes. Errors travel as a kind, with the system's
 * text for a failed resolution, and become a sentence through `text()`.
 */
#include "orchestrator/project_identity.h"

#include <cerrno>

#include "support/digest.h"
#include "support/fs/real_path.h"
#include "support/hex_hash.h"
#include "support/utf8.h"

namespace qor::orchestrator {

std::string ProjectIdentityError::text() const {
  switch (kind) {
    case Kind::unresolvable: return "project path could not be resolved: " + os_error;
    case Kind::not_unicode: return "project path is not valid Unicode";
    case Kind::invalid_digest: return "project identity digest is invalid";
  }
  // No `default` above, so a compiler that checks switches can point out a kind added without a
  // text.
  return {};
}

namespace {

std::expected<std::string, ProjectIdentityError> identity_of_resolved(
    const std::expected<std::filesystem::path, int>& resolved) {
  if (!resolved) {
    return std::unexpected(ProjectIdentityError{ProjectIdentityError::Kind::unresolvable, os_error_text(resolved.error())});
  }
  // A view into the path inside `resolved`, which the caller keeps alive for the whole call.
  const std::string_view final_path(resolved->native());
  if (!support::is_valid_utf8(final_path)) {
    return std::unexpected(ProjectIdentityError{ProjectIdentityError::Kind::not_unicode, {}});
  }
  return support::sha256_prefixed(support::strip_verbatim_path_prefix(final_path));
}

}  // namespace

std::expected<std::string, ProjectIdentityError> canonical_project_identity(std::string_view project_root) {
  // realpath reads a C string: a NUL inside the text would name another path.
  if (project_root.find('\0') != std::string_view::npos) {
    return std::unexpected(ProjectIdentityError{ProjectIdentityError::Kind::unresolvable, os_error_text(EINVAL)});
  }
  return identity_of_resolved(support::real_path(std::string(project_root)));
}

std::expected<std::string, ProjectIdentityError> held_project_identity(const support::BeneathDir& project) {
  return identity_of_resolved(support::real_path_of(project));
}

std::expected<std::string, ProjectIdentityError> parse_sha256_identity(std::string_view identity) {
  constexpr std::string_view prefix = "sha256:";
  const auto invalid = std::unexpected(ProjectIdentityError{ProjectIdentityError::Kind::invalid_digest, {}});
  // The size must be 7 + 64 = 71, so the loop below has only the digits left to judge.
  if (identity.size() != prefix.size() + 64 || !identity.starts_with(prefix)) return invalid;
  std::string out(prefix);
  for (char c : identity.substr(prefix.size())) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      // 'C' - 'A' + 'a' gives 'c'; without the lowering, one digest in two cases would compare as
      // different.
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return invalid;
    }
  }
  return out;
}

IoError identity_error_to_io_error(const ProjectIdentityError& error) {
  return IoError{IoErrorKind::invalid_input, 0, error.text()};
}

}  // namespace qor::orchestrator
