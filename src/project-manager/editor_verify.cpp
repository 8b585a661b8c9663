/*
 * Decides whether a path leads to a Unity editor and, if so, reports its root, executable, version
 * and target class. verify_editor_root() first finds the executable from a file or folder path,
 * then asks a version reader for candidate texts, and accepts the first one that parses as a Unity
 * version. The readers take those texts from the executable's version resource, or on this host
 * from the install folder's name. Each failure comes back as an error with its own code; the
 * executable is not run.
 */
#include "project-manager/editor_verify.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/executable_version.h"
#include "support/text.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

namespace fs = std::filesystem;

namespace {

// Used only when a resource lists no translations of its own; hex4() turns the pair into the
// lookup key "040904b0".
constexpr std::pair<std::uint16_t, std::uint16_t> kDefaultTranslation{0x0409, 0x04B0};

std::string hex4(std::uint16_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(4, '0');
  // Filled from the last digit backwards, which keeps leading zeros: 0x0409 gives "0409".
  for (int i = 3; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 15];
  return out;
}

std::string lossy(const fs::path& p) { return support::to_utf8_lossy(p.string()); }

// An editor's installation is another program's files: links followed.
bool is_file(const fs::path& p) {
  // Both layers must hold a value, so a failed lookup and an empty result alike count as not being
  // a file.
  const auto st = support::foreign_status(p);
  return st && *st && S_ISREG((*st)->st_mode);
}

bool verify_is_folder(const fs::path& p) {
  const auto st = support::foreign_status(p);
  return st && *st && S_ISDIR((*st)->st_mode);
}

// The path stays empty for failures that occur before an executable has been found.
EditorVerifyError fail(std::string code, std::string message, std::optional<std::string> path = std::nullopt) {
  return EditorVerifyError{std::move(code), std::move(message), std::move(path)};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> VersionResourceReader::read_version(
    const std::string& executable) const {
  const std::string shown = support::to_utf8_lossy(executable);
  const auto resource = platform::read_version_resource(executable);
  if (!resource) {
    if (resource.error() == platform::VersionResourceError::absent) {
      return std::unexpected("no version resource on " + shown + " (GetLastError via size=0)");
    }
    return std::unexpected("GetFileVersionInfoW failed for " + shown);
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations{kDefaultTranslation};
  // The resource's own list replaces the default pair; the two are not combined.
  if (resource->translations && !resource->translations->empty()) translations = *resource->translations;

  std::vector<std::string> texts;
  // The order matters: product versions come first in the result, and verify_editor_root() stops
  // at the first text that parses.
  for (const char* key : {"ProductVersion", "FileVersion"}) {
    for (const auto& [language, code_page] : translations) {
      auto value = resource->query(hex4(language) + hex4(code_page), key);
      if (!value || value->empty()) continue;
      // Trailing NULs come off before the trim, so that blanks standing in front of them are at
      // the end and can be removed too.
      std::string text = support::to_utf8_lossy(*value);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      text = std::string(support::trim_white_space(text));
      // Several translations often repeat one version; each distinct text is kept once, in the
      // order found.
      if (!text.empty() && std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
    }
  }
  // A successful result therefore holds at least one text, and none of them is empty.
  if (texts.empty()) {
    return std::unexpected("version resource present but no ProductVersion/FileVersion string on " + shown);
  }
  return texts;
}

std::expected<std::vector<std::string>, std::string> HostEditorVersionReader::read_version(
    const std::string& executable) const {
  const fs::path exe(executable);
  const auto resource = platform::read_version_resource(executable);
  // The folder name stands in only when the resource is absent and the path ends in
  // "Editor/Unity": "/opt/2022.3.22f1/Editor/Unity" yields "2022.3.22f1". Any other read error
  // goes on to the ordinary reader, which reports it.
  if (!resource && resource.error() == platform::VersionResourceError::absent && exe.filename() == "Unity" && exe.parent_path().filename() == "Editor") {
    const std::string folder = exe.parent_path().parent_path().filename().string();
    // Empty for a path such as "/Editor/Unity", which has no named folder above "Editor".
    if (!folder.empty()) return std::vector<std::string>{support::to_utf8_lossy(folder)};
  }
  return VersionResourceReader().read_version(executable);
}

EditorLayout windows_editor_layout() { return {{"Unity.exe"}}; }
EditorLayout host_editor_layout() { return {{"Unity", "Unity.exe"}}; }

std::expected<VerifiedEditor, EditorVerifyError> verify_editor_root(const std::string& path,
                                                                    const EditorVersionReader& reader,
                                                                    const EditorLayout& layout) {
  const fs::path given(path);
  fs::path executable;
  fs::path root;
  // A file is taken under any name, without consulting the layout; the version check further down
  // decides whether it is an editor.
  if (is_file(given)) {
    executable = given;
    root = given.parent_path();
    if (root.filename() == "Editor") root = root.parent_path();
  } else if (!verify_is_folder(given)) {
    return std::unexpected(fail("qor.editor_verify.target_missing", lossy(given) + " does not exist"));
  } else {
    // Every name is tried under "Editor" before any is tried directly in the folder, so the nested
    // install wins when both exist.
    for (const auto& name : layout.executable_names) {
      if (is_file(given / "Editor" / name)) {
        executable = given / "Editor" / name;
        root = given;
        break;
      }
    }
    for (const auto& name : layout.executable_names) {
      // Ends the loop both when the "Editor" search succeeded and when an earlier name matched
      // here.
      if (!executable.empty()) break;
      if (is_file(given / name)) {
        executable = given / name;
        // A path ending in a separator names its last folder all the same.
        const fs::path folder = given.has_filename() ? given : given.parent_path();
        // For "/opt/U/Editor/" the folder is "/opt/U/Editor" and the root becomes "/opt/U", the
        // same root that passing "/opt/U" would give.
        root = folder.filename() == "Editor" ? folder.parent_path() : given;
      }
    }
    if (executable.empty()) {
      std::vector<std::string> tried;
      for (const auto& name : layout.executable_names) tried.push_back("Editor/" + name);
      for (const auto& name : layout.executable_names) tried.push_back(name);
      return std::unexpected(fail("qor.editor_verify.exe_missing", "no " + join(layout.executable_names, " or ") +
                                                                       " under " + lossy(given) + " (tried " +
                                                                       join(tried, ", ") + ")"));
    }
  }

  const std::string exe_text = lossy(executable);
  // The reader gets the path's original bytes; the lossy text is only for results and messages,
  // since a replaced character would name a different file.
  const auto texts = reader.read_version(executable.string());
  if (!texts) return std::unexpected(fail("qor.editor_verify.identity_unreadable", texts.error(), exe_text));
  for (const auto& raw : *texts) {
    const std::string_view text = support::trim_white_space(raw);
    // The whole text is tried first, then the part before the first blank, hyphen or underscore:
    // "2022.3.22f1_887be4894c44" also offers "2022.3.22f1". The views point into the reader's
    // texts, which outlive the loop.
    std::vector<std::string_view> candidates{text};
    if (const auto cut = text.find_first_of(" -_"); cut != std::string_view::npos) {
      candidates.push_back(text.substr(0, cut));
    }
    for (const auto candidate : candidates) {
      if (auto version = orchestrator::parse_unity_version(candidate)) {
        const auto target = orchestrator::classify_editor_target(*version);
        // Later texts are not compared with the accepted one, so a differing file version goes
        // unreported.
        return VerifiedEditor{lossy(root), exe_text, std::move(*version), target};
      }
    }
  }
  return std::unexpected(fail("qor.editor_verify.not_an_editor",
                              "version resource readable but no complete Unity editor version in: " +
                                  join(*texts, " | "),
                              exe_text));
}

std::expected<VerifiedEditor, EditorVerifyError> verify_editor_at(const std::string& path) {
  return verify_editor_root(path, HostEditorVersionReader(), host_editor_layout());
}

}  // namespace qor::pm
