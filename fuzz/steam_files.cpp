// Steam's files as another program leaves them: "libraryfolders.vdf" and an
// app manifest. The input is the library list, a form feed, then the
// manifest; the first byte chooses whether the tool's program is in place.
// The pure readers run on the texts, and find_steam_libraries and
// observe_app over a Steam folder holding them. The libraries start with the
// installation's own, hold no two entries that name one place, and grow no
// faster than the file's lines; an installed tool has its program and a
// build id of the stated form, any other state neither.

#include <algorithm>
#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "orchestrator/environment/locations.h"
#include "orchestrator/environment/registry.h"
#include "orchestrator/environment/steam_app.h"
#include "orchestrator/environment/steam_libraries.h"
#include "scratch_dir.h"

namespace qor::fuzz::steam_files_target {

namespace orc = qor::orchestrator;
namespace fs = std::filesystem;

namespace {

const orc::SteamToolDescriptor kTool{"tracker", "1234", "Face Tracker", "bin/tracker.exe", "tracker.exe"};

bool digits(const std::string& s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QOR_FUZZ_TARGET(steam_files, data, size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view rest = in.rest();
  const auto cut = rest.find('\f');
  const std::string_view vdf = rest.substr(0, cut);
  const std::string_view manifest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);

  const auto paths = orc::libraryfolders_vdf_paths(vdf);
  for (const auto& key : {"appid", "installdir", "StateFlags", "buildid"}) {
    if (const auto value = orc::vdf_value(manifest, key))
      qor::fuzz::check(manifest.find(*value) != std::string_view::npos, "a value that is not in the text");
  }

  const fs::path home = qor::fuzz::scratch_dir() / "home";
  qor::fuzz::fresh_folder(home);
  const fs::path steam = home / ".local/share/Steam";
  qor::fuzz::write_file(steam / "steamapps/libraryfolders.vdf", vdf);
  if (!manifest.empty()) qor::fuzz::write_file(steam / "steamapps/appmanifest_1234.acf", manifest);
  if (flags & 1) qor::fuzz::write_file(steam / "steam.sh", "#!/bin/sh\n");
  if (flags & 2) qor::fuzz::write_file(steam / "steamapps/common/Face Tracker/bin/tracker.exe", "MZ" + std::string(62, '\0'));

  const auto locations = orc::install_locations_for({{"HOME", home.string()}}, orc::LocationLayout::linux_host,
                                                    orc::empty_registry_source());
  const auto found = orc::find_steam_libraries(locations);
  qor::fuzz::check(found.has_value(), "the Steam folder is not found");
  const auto& folders = found->library_common_folders;
  qor::fuzz::check(!folders.empty() && folders.front() == steam.string() + "/steamapps/common",
                   "the installation's own library is not first");
  qor::fuzz::check(folders.size() <= paths.size() + 1, "more libraries than path lines");
  if (folders.size() <= 64) {
    for (std::size_t i = 0; i < folders.size(); ++i)
      for (std::size_t j = i + 1; j < folders.size(); ++j)
        qor::fuzz::check(!orc::same_location_path(folders[i], folders[j]), "a library listed twice", folders[j]);
  }

  const auto seen = orc::new_steam_tool_environment(locations, kTool).observe_app();
  qor::fuzz::check(seen.steam_ready == ((flags & 1) != 0), "Steam's program seen wrongly");
  if (seen.state == orc::SteamAppState::installed) {
    qor::fuzz::check(seen.executable.has_value(), "installed without a program");
    qor::fuzz::check(!seen.build_id || digits(*seen.build_id), "a build id that is no number", seen.build_id.value_or(""));
  } else {
    qor::fuzz::check(!seen.executable && !seen.build_id, "a program or build id without an installation");
  }
  return 0;
}

}  // namespace qor::fuzz::steam_files_target
