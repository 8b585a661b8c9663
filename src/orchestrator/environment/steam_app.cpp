/*
 * Decides whether one Steam application is installed by reading its manifest in each library and
 * probing the program that the manifest names. observe_app gathers the library folders, whether
 * Steam's own program exists and whether the library list could be read, and hands them to
 * read_steam_app_manifest, which returns at the first complete installation. Until then its
 * running state only moves from missing to incomplete to unknown, never back.
 */
#include "orchestrator/environment/steam_app.h"

#include <sys/stat.h>

#include <cerrno>

#include "orchestrator/environment/steam_libraries.h"
#include "support/utf8.h"
#include "orchestrator/environment/foreign_paths.h"
#include "support/fs/foreign_files.h"

namespace qor::orchestrator {

namespace {

// Only A to Z change, so 'K' (75) becomes 'k' (107), while bytes of multi-byte UTF-8 characters
// stay as they are, whatever the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The name is joined to the library folder as one component: ".." would climb out of it, and a
// separator or colon could lead to another folder or drive.
bool valid_install_dir(const std::optional<std::string>& dir) {
  if (!dir || dir->empty() || *dir == "." || *dir == "..") return false;
  return dir->find_first_of("/\\:") == std::string::npos;
}

// The folder above `path` (trailing separators ignored), or none.
std::optional<std::string> parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The last slash is the leading one: "/common" has the parent "/", but "/" itself has none.
  if (slash == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return std::string(path.substr(0, slash));
}

bool exists(const std::string& path) { return foreign_exists(path); }

// The two bad results stay apart because the caller turns not_usable into "incomplete" but failed
// into "unknown".
enum class ProgramCheck { usable, not_usable, failed };

// A usable program is a regular file (not a link) of at least 64 bytes that
// starts with "MZ".
ProgramCheck check_program(const std::string& path) {
  using Kind = support::UntrustedReadError::Kind;
  // The link itself is examined, not its target, so a link is refused even when it leads to a good
  // program.
  auto st = support::foreign_link_status(path);
  if (!st) return ProgramCheck::failed;
  if (!st->has_value()) return ProgramCheck::not_usable;
  if (S_ISLNK((*st)->st_mode) || S_ISDIR((*st)->st_mode)) return ProgramCheck::not_usable;
  // Steam's program is another program's file: opened as Steam would, but
  // nothing blocks and only a regular file is read, so a pipe in the
  // program's place is not waited on.
  auto file = support::open_foreign_file(path);
  if (!file) {
    const Kind kind = file.error().kind;
    // The file can vanish or be replaced after the status call, so these kinds again mean that no
    // program is there; other errors leave the question open.
    return kind == Kind::not_found || kind == Kind::not_regular || kind == Kind::link ? ProgramCheck::not_usable
                                                                                        : ProgramCheck::failed;
  }
  if (file->size() < 64) return ProgramCheck::not_usable;
  const std::string head = file->read_at(0, 2);
  // A read can return fewer bytes than asked for, so the length is checked before head[1] is used.
  if (head.size() < 2) return ProgramCheck::not_usable;
  return head[0] == 'M' && head[1] == 'Z' ? ProgramCheck::usable : ProgramCheck::not_usable;
}

std::string join(std::string base, std::string_view component) {
  return join_location(HOST_LOCATION_LAYOUT, std::move(base), component);
}

}  // namespace

std::string_view steam_app_state_text(SteamAppState state) {
  switch (state) {
    case SteamAppState::installed: return "installed";
    case SteamAppState::incomplete: return "incomplete";
    case SteamAppState::missing: return "missing";
    case SteamAppState::unknown: return "unknown";
  }
  return "unknown";
}

std::optional<std::string> vdf_value(std::string_view text, std::string_view key) {
  std::vector<std::string_view> strings;
  std::size_t pos = 0;
  // Each quote mark flips `quoted`, and the text before it is kept only when it lay inside quotes.
  // In "k" "open without a last quote, the strings are k and open, because the final round takes
  // the rest.
  for (bool quoted = false;; quoted = !quoted) {
    const auto quote = text.find('"', pos);
    if (quoted) strings.push_back(text.substr(pos, quote == std::string_view::npos ? text.npos : quote - pos));
    if (quote == std::string_view::npos) break;
    pos = quote + 1;
  }
  std::optional<std::string> value;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (!ascii_iequal(strings[i], key)) continue;
    // The loop does not step over a value, so "k" "k" first takes k as the value, then matches it
    // as a key and ends here.
    if (value) return std::nullopt;
    if (i + 1 < strings.size()) value = std::string(strings[i + 1]);
  }
  return value;
}

// A rejected build id only becomes none; the caller still reports the application as installed.
std::optional<std::string> valid_steam_number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 32) return std::nullopt;
  for (char c : *text)
    if (c < '0' || c > '9') return std::nullopt;
  return text;
}

SteamAppObservation read_steam_app_manifest(const std::vector<std::string>& library_folders, bool steam_ready,
                                            bool library_list_unreadable, const SteamToolDescriptor& descriptor) {
  auto state = library_list_unreadable ? SteamAppState::unknown : SteamAppState::missing;
  const auto lower_to_incomplete = [&] {
    if (state != SteamAppState::unknown) state = SteamAppState::incomplete;
  };
  for (const auto& library : library_folders) {
    const auto steamapps = parent_folder(library);
    if (!steamapps) continue;
    // The manifest lies beside "common": for "/s/steamapps/common" and appid 1234 it is
    // "/s/steamapps/appmanifest_1234.acf".
    const auto manifest = read_steam_metadata_file(join(*steamapps, "appmanifest_" + descriptor.appid + ".acf"));
    if (!manifest) {
      // Without a manifest, the descriptor's folder name is the only clue: if that folder exists,
      // something was left or begun. Any other read error says nothing about the installation.
      if (!manifest.error().not_found())
        state = SteamAppState::unknown;
      else if (exists(join(library, descriptor.install_folder)))
        lower_to_incomplete();
      continue;
    }
    const auto install_dir = vdf_value(*manifest, "installdir");
    const auto appid = vdf_value(*manifest, "appid");
    // An absent appid also compares unequal here, so a manifest without one, or with two, gives
    // "unknown".
    if (!valid_install_dir(install_dir) || appid != descriptor.appid) {
      state = SteamAppState::unknown;
      continue;
    }
    std::string program = join(join(library, *install_dir), descriptor.executable);
    const auto check = check_program(program);
    if (check == ProgramCheck::failed) {
      state = SteamAppState::unknown;
      continue;
    }
    // The flags are compared as text, so "6", a missing key or a repeated key all count as not
    // fully installed. A match returns at once, even if an earlier library had set "unknown".
    if (vdf_value(*manifest, "StateFlags") == "4" && check == ProgramCheck::usable)
      return {std::move(program), valid_steam_number(vdf_value(*manifest, "buildid")), SteamAppState::installed,
              steam_ready};
    lower_to_incomplete();
  }
  return {std::nullopt, std::nullopt, state, steam_ready};
}

// The default folders are copied from the member, since the parameter has already been moved from.
// This relies on locations_ being declared before default_library_folders_.
SteamToolEnvironment::SteamToolEnvironment(EnvironmentLocations locations, SteamToolDescriptor descriptor)
    : locations_(std::move(locations)),
      default_library_folders_(locations_.steam_common_defaults),
      descriptor_(std::move(descriptor)) {}

SteamAppObservation SteamToolEnvironment::observe_app() const {
  const auto steam = find_steam_libraries(locations_);
  if (!steam) return read_steam_app_manifest(default_library_folders_, false, false, descriptor_);
  const std::string program = join(steam->install_folder, steam_program_name(HOST_LOCATION_LAYOUT));
  const bool steam_ready = foreign_is_file(program);
  const std::string vdf = join(join(steam->install_folder, "steamapps"), "libraryfolders.vdf");
  // An absent list is normal and not unreadable. find_steam_libraries drops a read failure
  // silently, so it is detected here; otherwise an application in an unlisted library would be
  // reported as missing.
  const bool unreadable = exists(vdf) && !read_steam_metadata_file(vdf);
  return read_steam_app_manifest(steam->library_common_folders, steam_ready, unreadable, descriptor_);
}

SteamToolEnvironment new_steam_tool_environment(const EnvironmentLocations& locations,
                                                const SteamToolDescriptor& descriptor) {
  return SteamToolEnvironment(locations, descriptor);
}

}  // namespace qor::orchestrator
