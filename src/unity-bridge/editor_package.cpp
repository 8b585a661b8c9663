#include "unity-bridge/editor_package.h"

#include <cerrno>
#include <string>

#include "support/atomic_file.h"
#include "support/untrusted_file.h"

#include "embedded/unity_package_headers.inc"

namespace qor::bridge {

namespace fs = std::filesystem;

namespace {

struct IndexEntry {
  std::string_view table;
  std::string_view name;
  std::string_view (*text)();
};

constexpr IndexEntry kIndex[] = {
#include "embedded/unity_package_entries.inc"
};

std::vector<EditorPackageFile> table_of(std::string_view table) {
  std::vector<EditorPackageFile> files;
  for (const IndexEntry& e : kIndex)
    if (e.table == table) files.push_back({e.name, e.text()});
  return files;
}

// Replaces `target` with `text`, creating its parent folders first.
std::expected<void, IoError> write_file(const fs::path& target, std::string_view text) {
  if (auto made = create_folders(target.parent_path()); !made) return made;
  return write_whole_file(target, text);
}

}  // namespace

const std::vector<EditorPackageFile>& core_editor_package_files() {
  static const std::vector<EditorPackageFile> files = table_of("core");
  return files;
}

const std::vector<EditorPackageFile>& production_editor_package_files() {
  static const std::vector<EditorPackageFile> files = table_of("production");
  return files;
}

const std::vector<EditorPackageFile>& modular_avatar_stub_files() {
  static const std::vector<EditorPackageFile> files = table_of("stub");
  return files;
}

std::expected<void, IoError> install_core_editor_package(const fs::path& packages) {
  const fs::path root = packages / EDITOR_PACKAGE_NAME;
  for (const EditorPackageFile& f : core_editor_package_files())
    if (auto written = write_file(root / f.name, f.text); !written) return written;
  const fs::path stub = packages / MODULAR_AVATAR_CORE_PACKAGE;
  if (auto made = create_folders(stub); !made) return made;
  for (const EditorPackageFile& f : modular_avatar_stub_files())
    if (auto written = write_file(stub / f.name, f.text); !written) return written;
  return {};
}

namespace {

// True when `target` is a regular file (not a link) holding exactly `text`.
bool holds_text(const fs::path& target, std::string_view text) {
  const auto bytes = support::read_untrusted_file(target, text.size());
  return bytes && *bytes == text;
}

std::expected<void, IoError> refresh_file(const fs::path& target, std::string_view text) {
  if (holds_text(target, text)) return {};
  if (auto made = create_folders(target.parent_path()); !made) return made;
  if (auto written = support::write_file_atomic(target, text); !written)
    return std::unexpected(IoError{written.error().error_number == ENOENT ? IoErrorKind::not_found : IoErrorKind::other,
                                   written.error().error_number, std::move(written.error().message)});
  return {};
}

}  // namespace

std::expected<void, IoError> install_editor_package(const fs::path& project_root) {
  const fs::path root = project_root / "Packages" / EDITOR_PACKAGE_NAME;
  for (const auto* table : {&core_editor_package_files(), &production_editor_package_files()})
    for (const EditorPackageFile& f : *table)
      if (auto written = refresh_file(root / f.name, f.text); !written) return written;
  return {};
}

}  // namespace qor::bridge
