#pragma once
// The VPM client's settings: the Creator Companion's `settings.json` in a VPM
// home folder. This client manages four of its members and keeps every other
// member (`userProjects`, window state, anything unknown) as it was read:
//
//   "userRepos"               array of subscriptions, each
//                             {"localPath", "url", "name", "id", "headers"};
//                             url, name and id may be null or absent, headers
//                             is an object of texts (absent: empty)
//   "userPackageFolders"      array of local package folder paths
//   "showPrereleasePackages"  bool, pre-release versions offered
//   "showHiddenRepos"         bool, listings the official set hides offered
//
// A missing file gives the defaults (no subscriptions, no folders, both
// switches off); a member given as null counts as absent. Saving writes the
// whole document pretty-printed (two-space indent, a final line feed) through
// write_file_atomic below the home folder, creating it when it is missing.
//
// Loading and saving are stateless. Callers that change the settings or the
// repository state file hold lock_vpm_home() from their load to their save,
// so two jobs on one home folder never lose each other's change.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "project-manager/vpm/vpm_files.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

namespace fs = std::filesystem;

// Header fields sent with a repository request, in their stored order.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One subscribed repository.
struct UserRepo {
  std::string local_path;          // the manifest file: a cache in Repos/, or a local repo.json
  std::optional<std::string> url;  // where the manifest is fetched; none for a local repository
  std::optional<std::string> name;
  std::optional<std::string> id;
  HeaderFields headers;
  support::json::Value raw = support::json::Value::object();  // the entry as read; unknown members kept
};

struct VpmSettings {
  std::vector<UserRepo> user_repos;
  std::vector<std::string> user_package_folders;
  bool show_prerelease_packages = false;
  bool show_hidden_repos = false;
  support::json::Value raw = support::json::Value::object();  // the document as read; unknown members kept
};

// home / "settings.json".
fs::path vpm_settings_path(const fs::path& home);

// Reads the settings of `home`. Defaults when the file does not exist; an
// error text for a file that cannot be read, is not JSON, is not an object or
// holds a managed member of the wrong type.
std::expected<VpmSettings, std::string> load_vpm_settings(const VpmHome& home);

// The settings as JSON text: `raw` with the managed members replaced in
// place (or appended when new), pretty-printed with a final line feed.
std::string vpm_settings_text(const VpmSettings& settings);

// Writes the settings to `home` (see above). The error text names the
// failing call and path.
std::expected<void, std::string> save_vpm_settings(const VpmHome& home, const VpmSettings& settings);

// Serialises the changes of one home folder within this process: the lock
// of the folder's lexically normal path. Held from a load to its
// save (across the one manifest fetch of an add, which the listing time
// limit bounds).
std::unique_lock<std::mutex> lock_vpm_home(const VpmHome& home);

}  // namespace qor::pm::vpm
