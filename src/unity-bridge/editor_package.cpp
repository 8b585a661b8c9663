#include "unity-bridge/editor_package.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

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

// Replaces `relative` below `root` with `text` through a fresh file renamed
// into place, creating its parent folders first; no name is followed as a link.
std::expected<void, IoError> write_file(const support::BeneathDir& root, const std::string& relative,
                                        std::string_view text) {
  if (auto made = root.make_folders(relative.substr(0, relative.rfind('/'))); !made)
    return std::unexpected(orchestrator::io_error_from(made.error()));
  if (auto written = root.write_file(relative, text); !written)
    return std::unexpected(orchestrator::io_error_from(written.error()));
  return {};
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

std::expected<void, IoError> install_core_editor_package(const support::BeneathDir& packages) {
  const std::string root = std::string(EDITOR_PACKAGE_NAME) + "/";
  for (const EditorPackageFile& f : core_editor_package_files())
    if (auto written = write_file(packages, root + std::string(f.name), f.text); !written) return written;
  const std::string stub = std::string(MODULAR_AVATAR_CORE_PACKAGE) + "/";
  if (auto made = packages.make_folders(stub); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
  for (const EditorPackageFile& f : modular_avatar_stub_files())
    if (auto written = write_file(packages, stub + std::string(f.name), f.text); !written) return written;
  return {};
}

namespace {

// True when `relative` below `root` is a regular file (not a link, nothing
// followed on the way) holding exactly `text`.
bool holds_text(const support::BeneathDir& root, const std::string& relative, std::string_view text) {
  auto file = root.open_for_reading(relative);
  if (!file) return false;
  // One byte more than `text` is a file that holds more.
  const auto bytes = support::read_descriptor(file->get(), text.size());
  return bytes && *bytes == text;
}

}  // namespace

std::expected<void, IoError> install_editor_package(const support::BeneathDir& project) {
  // The package goes below the user's project: a link planted at
  // Packages/com.nw-d.qor or on the way to it must not take it elsewhere.
  const support::BeneathDir* root = &project;
  const std::string package = "Packages/" + std::string(EDITOR_PACKAGE_NAME) + "/";
  for (const auto* table : {&core_editor_package_files(), &production_editor_package_files()})
    for (const EditorPackageFile& f : *table) {
      const std::string relative = package + std::string(f.name);
      if (holds_text(*root, relative, f.text)) continue;
      if (auto made = root->make_folders(relative.substr(0, relative.rfind('/'))); !made)
        return std::unexpected(orchestrator::io_error_from(made.error()));
      if (auto written = root->write_file(relative, f.text); !written)
        return std::unexpected(orchestrator::io_error_from(written.error()));
    }
  return {};
}

}  // namespace qor::bridge
