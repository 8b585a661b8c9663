/*
 * Makes the folder of a throw-away project below an open staging root, from a fixed skeleton or
 * from a copied template tree, and returns it as an owning handle. Both ways check the session id
 * first, turn it into a single folder name, fill that folder and end in with_marker, which writes
 * the marker and builds the handle. Until that last step nothing owns the folder, so an earlier
 * error leaves it on disk. The handle later removes the folder by name through its own opening of
 * the staging root.
 */
#include "unity-bridge/staging.h"

#include <cerrno>
#include <system_error>

#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"
#include "support/fs/file_copy.h"
#include "support/fs/foreign_files.h"

#include "unity-bridge/editor_package.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

// Neither "/" nor "." is accepted, so an id made of these characters can't add a path level or an
// extension to the folder name built from it.
bool staging_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The last step of both creates. The handle is built only once the marker is written, so a caller
// never holds a project without one.
std::expected<StagingProject, IoError> with_marker(const support::BeneathDir& staging, std::string name,
                                                   support::BeneathDir project, std::string_view marker) {
  // A copied template need not contain this folder, so it is made here even though the skeleton
  // already has it.
  if (auto made = project.make_folders(".qor"); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
  if (auto written = project.write_file(".qor/" + std::string(STAGING_MARKER_NAME), marker, 0644, false); !written)
    return std::unexpected(orchestrator::io_error_from(written.error()));
  // The caller keeps the staging root it passed in. The handle needs an opening of its own,
  // because it may outlive the caller's and still has to remove the project.
  auto own = staging.reopen();
  if (!own) return std::unexpected(orchestrator::io_error_from(own.error()));
  return StagingProject(std::move(*own), std::move(name), std::move(project));
}

// Copies the tree `source` into the folder `destination`: real folders are
// made and descended into; every other entry is opened without blocking (a
// link in the template is followed, as the template is the caller's own),
// must be a regular file on its descriptor, and is written as a new file
// (one already there is removed first, so a file that shares its inode
// through a hard link is never written). Below `destination` no name is
// followed as a link.
std::expected<void, IoError> copy_into(const fs::path& source, const support::BeneathDir& destination) {
  // A template holds a few dozen files; a folder of more is no template.
  constexpr std::size_t kTemplateFolderEntries = 65536;
  auto entries = support::list_foreign_folder(source, kTemplateFolderEntries);
  if (!entries) return std::unexpected(io_error_from_errno("list folder", source, entries.error().error_number));
  for (const support::BeneathEntry& entry : *entries) {
    const std::string& name = entry.name;
    const fs::path from = source / name;
    // A link to a folder is not of folder type, so it falls through to the file copy and fails
    // there; recursion can't leave the template tree or loop through a link.
    if (entry.type == support::BeneathEntryType::folder) {
      auto folder = destination.make_folders(name);
      if (!folder) return std::unexpected(orchestrator::io_error_from(folder.error()));
      if (auto copied = copy_into(from, *folder); !copied) return copied;
      continue;
    }
    auto in = support::open_foreign_file(from);
    if (!in) return std::unexpected(io_error_from_errno("copy", from, in.error().error_number));
    if (auto removed = destination.remove_entry(name); !removed)
      return std::unexpected(orchestrator::io_error_from(removed.error()));
    auto out = destination.create_new(name, 0644);
    if (!out) return std::unexpected(orchestrator::io_error_from(out.error()));
    if (const int e = support::copy_file_bytes(in->fd(), out->get()); e != 0)
      return std::unexpected(io_error_from_errno("copy", from, e));
    // Some write errors are reported only at close, so the result is checked before the file
    // counts as copied.
    if (const int e = out->close(); e != 0) return std::unexpected(io_error_from_errno("copy", from, e));
  }
  return {};
}

}  // namespace

// The tests compare this text byte for byte, so spacing, order and the final line feed all matter.
std::string staging_manifest_json(std::string_view registry_url) {
  std::string out;
  out += "{\n";
  out += "  \"dependencies\": {\n";
  out += "    \"com.vrchat.avatars\": \"3.10.11\",\n";
  out += "    \"com.vrchat.base\": \"3.10.11\",\n";
  out += "    \"com.unity.textmeshpro\": \"3.0.6\"\n";
  out += "  },\n";
  out += "  \"scopedRegistries\": [\n";
  out += "    {\n";
  out += "      \"name\": \"VRChat\",\n";
  out += "      \"url\": \"" + std::string(registry_url) + "\",\n";
  out += "      \"scopes\": [\"com.vrchat\"]\n";
  out += "    }\n";
  out += "  ]\n";
  out += "}\n";
  return out;
}

// The folder this handle already owns is removed before the other one is taken over. Without the
// self check, assigning a handle to itself would delete its own project.
StagingProject& StagingProject::operator=(StagingProject&& other) noexcept {
  if (this != &other) {
    release();
    staging_ = std::move(other.staging_);
    // A moved-from optional still holds a value. Unless it is reset, both handles would count as
    // owners and the source's destructor would remove the folder.
    other.staging_.reset();
    name_ = std::move(other.name_);
    root_ = std::move(other.root_);
    other.root_.clear();
    project_ = std::move(other.project_);
    other.project_.reset();
  }
  return *this;
}

// An engaged staging_ is the mark of ownership: it is empty after a move or an earlier release,
// which makes repeated calls harmless.
void StagingProject::release() noexcept {
  if (!staging_) return;
  // Removed as a name of its staging root: a link in the project's place or
  // anywhere inside it is removed, never followed.
  project_.reset();
  (void)staging_->remove_tree(name_);
  staging_.reset();
  root_.clear();
}

// Length is counted in bytes, so 128 letters pass, 129 fail, and "é" in UTF-8 is reported as
// length 2. The message carries the length and not the id itself.
std::expected<fs::path, IoError> staging_project_path(const fs::path& staging_root, std::string_view session_id) {
  bool valid = !session_id.empty() && session_id.size() <= STAGING_SESSION_ID_MAX_BYTES;
  for (char c : session_id) valid = valid && staging_id_char(c);
  if (!valid)
    return std::unexpected(IoError{IoErrorKind::invalid_input, 0,
                                   "invalid staging session id (len " + std::to_string(session_id.size()) + ")"});
  return staging_root / (std::string(STAGING_FOLDER_PREFIX) + std::string(session_id));
}

// The path serves only to check the id and get the folder name; files are then written relative to
// the open folders. For example, "s1" gives the name "QOR_Staging_s1". An existing folder of that
// name is accepted, and entries the skeleton doesn't write stay.
std::expected<StagingProject, IoError> create_staging_project(const support::BeneathDir& staging,
                                                              std::string_view session_id, std::string_view marker,
                                                              std::string_view registry_url) {
  auto root = staging_project_path(staging.path(), session_id);
  if (!root) return std::unexpected(root.error());
  const std::string name = root->filename().string();
  auto project = staging.make_folders(name);
  if (!project) return std::unexpected(orchestrator::io_error_from(project.error()));
  for (const char* folder : {"Assets", "ProjectSettings", "Packages", ".qor"}) {
    if (auto made = project->make_folders(folder); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
  }
  const std::pair<const char*, std::string> files[] = {
      {"ProjectSettings/ProjectVersion.txt", std::string(STAGING_PROJECT_VERSION)},
      {"Packages/manifest.json", staging_manifest_json(registry_url)},
  };
  for (const auto& [relative, text] : files) {
    if (auto w = project->write_file(relative, text, 0644, false); !w) return std::unexpected(orchestrator::io_error_from(w.error()));
  }
  auto packages = project->open_folder("Packages");
  if (!packages) return std::unexpected(orchestrator::io_error_from(packages.error()));
  if (auto installed = install_core_editor_package(*packages); !installed)
    return std::unexpected(installed.error());
  return with_marker(staging, name, std::move(*project), marker);
}

// The marker is written after the copy, so `marker` wins over a .qor/staging.json that came with
// the template. If copying fails midway, the entries copied so far remain.
std::expected<StagingProject, IoError> create_staging_project_from_template(const support::RootName& template_folder,
                                                                            const support::BeneathDir& staging,
                                                                            std::string_view session_id,
                                                                            std::string_view marker) {
  auto root = staging_project_path(staging.path(), session_id);
  if (!root) return std::unexpected(root.error());
  const std::string name = root->filename().string();
  auto project = staging.make_folders(name);
  if (!project) return std::unexpected(orchestrator::io_error_from(project.error()));
  if (auto copied = copy_into(template_folder.path(), *project); !copied) return std::unexpected(copied.error());
  return with_marker(staging, name, std::move(*project), marker);
}

}  // namespace qor::bridge
