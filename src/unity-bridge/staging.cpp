#include "unity-bridge/staging.h"

#include <system_error>

#include "unity-bridge/editor_package.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

bool staging_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::expected<StagingProject, IoError> with_marker(const fs::path& root, std::string_view marker) {
  if (auto made = create_folders(root / ".qor"); !made) return std::unexpected(made.error());
  if (auto written = write_whole_file(root / ".qor" / STAGING_MARKER_NAME, marker); !written)
    return std::unexpected(written.error());
  return StagingProject(root);
}

}  // namespace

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

StagingProject& StagingProject::operator=(StagingProject&& other) noexcept {
  if (this != &other) {
    release();
    root_ = std::move(other.root_);
    other.root_.clear();
  }
  return *this;
}

void StagingProject::release() noexcept {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
  root_.clear();
}

std::expected<fs::path, IoError> staging_project_path(const fs::path& staging_root, std::string_view session_id) {
  bool valid = !session_id.empty() && session_id.size() <= STAGING_SESSION_ID_MAX_BYTES;
  for (char c : session_id) valid = valid && staging_id_char(c);
  if (!valid)
    return std::unexpected(IoError{IoErrorKind::invalid_input, 0,
                                   "invalid staging session id (len " + std::to_string(session_id.size()) + ")"});
  return staging_root / (std::string(STAGING_FOLDER_PREFIX) + std::string(session_id));
}

std::expected<StagingProject, IoError> create_staging_project(const fs::path& staging_root, std::string_view session_id,
                                                              std::string_view marker, std::string_view registry_url) {
  auto root = staging_project_path(staging_root, session_id);
  if (!root) return std::unexpected(root.error());
  for (const char* folder : {"Assets", "ProjectSettings", "Packages", ".qor"}) {
    if (auto made = create_folders(*root / folder); !made) return std::unexpected(made.error());
  }
  if (auto w = write_whole_file(*root / "ProjectSettings" / "ProjectVersion.txt", STAGING_PROJECT_VERSION); !w)
    return std::unexpected(w.error());
  if (auto w = write_whole_file(*root / "Packages" / "manifest.json", staging_manifest_json(registry_url)); !w)
    return std::unexpected(w.error());
  if (auto installed = install_core_editor_package(*root / "Packages"); !installed)
    return std::unexpected(installed.error());
  return with_marker(*root, marker);
}

std::expected<StagingProject, IoError> create_staging_project_from_template(const fs::path& template_folder,
                                                                            const fs::path& staging_root,
                                                                            std::string_view session_id,
                                                                            std::string_view marker) {
  auto root = staging_project_path(staging_root, session_id);
  if (!root) return std::unexpected(root.error());
  if (auto copied = copy_folder_recursive(template_folder, *root); !copied) return std::unexpected(copied.error());
  return with_marker(*root, marker);
}

std::expected<void, IoError> copy_folder_recursive(const fs::path& source, const fs::path& destination) {
  if (auto made = create_folders(destination); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(io_error_from_errno("list folder", source, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path target = destination / it->path().filename();
    const bool is_folder = it->is_directory(ec) && !it->is_symlink(ec);
    if (is_folder) {
      if (auto copied = copy_folder_recursive(it->path(), target); !copied) return copied;
      continue;
    }
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(io_error_from_errno("copy", it->path(), ec.value()));
  }
  if (ec) return std::unexpected(io_error_from_errno("list folder", source, ec.value()));
  return {};
}

}  // namespace qor::bridge
