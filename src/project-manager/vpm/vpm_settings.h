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
// In a home of ours the settings last read or saved are kept (process-wide,
// by the home's path) with the text they came from or went to: a load that
// finds that text (the file unchanged since it was read, or holding what was
// saved) takes them and parses nothing. A home of the user's keeps nothing.
// Callers that change the settings or the repository state file hold
// lock_vpm_home() from their load to their save, so two jobs on one home
// folder never lose each other's change.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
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

// The local package folder paths: a list that copies of the settings share
// until one of them changes it, so handing settings of many folders around
// copies none of the paths.
class FolderList {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;
  FolderList() = default;
  FolderList(std::vector<std::string> paths)
      : paths_(std::make_shared<const std::vector<std::string>>(std::move(paths))) {}
  FolderList(std::initializer_list<std::string> paths) : FolderList(std::vector<std::string>(paths)) {}

  const std::vector<std::string>& paths() const { return paths_ ? *paths_ : none(); }
  const_iterator begin() const { return paths().begin(); }
  const_iterator end() const { return paths().end(); }
  std::size_t size() const { return paths().size(); }
  bool empty() const { return paths().empty(); }
  const std::string& operator[](std::size_t i) const { return paths()[i]; }
  // Appends `path` to this copy's list alone.
  void push_back(std::string path) {
    std::vector<std::string> changed;
    changed.reserve(size() + 1);
    changed.assign(begin(), end());
    changed.push_back(std::move(path));
    paths_ = std::make_shared<const std::vector<std::string>>(std::move(changed));
  }
  friend bool operator==(const FolderList& a, const FolderList& b) { return a.paths() == b.paths(); }
  friend bool operator==(const FolderList& a, const std::vector<std::string>& b) { return a.paths() == b; }

 private:
  static const std::vector<std::string>& none() {
    static const std::vector<std::string> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<std::string>> paths_;  // null: none
};

struct VpmSettings {
  std::vector<UserRepo> user_repos;
  FolderList user_package_folders;
  bool show_prerelease_packages = false;
  bool show_hidden_repos = false;
  // The document as read; unknown members kept. The folder list read from
  // it is null there (user_package_folders holds it), keeping its place for
  // the save.
  support::json::Value raw = support::json::Value::object();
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
