#include "project-manager/vpm/vpm_settings.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <optional>

#include "project-manager/vpm/held_package_folders.h"
#include "project-manager/vpm/vpm_files.h"
#include "support/fs/atomic_file.h"
#include "support/utf8.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

constexpr const char* kRepos = "userRepos";
constexpr const char* kFolders = "userPackageFolders";
constexpr const char* kPrerelease = "showPrereleasePackages";
constexpr const char* kHidden = "showHiddenRepos";

std::string type_problem(std::string_view where, std::string_view expected) {
  return "settings.json: " + std::string(where) + " is not " + std::string(expected);
}

// A member that may be absent or null; otherwise it must be a string.
std::expected<std::optional<std::string>, std::string> optional_text(const Value& obj, const char* key,
                                                                      std::string_view where) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(type_problem(std::string(where) + "." + key, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<UserRepo, std::string> read_repo(const Value& entry, std::size_t index) {
  const std::string where = std::string(kRepos) + "[" + std::to_string(index) + "]";
  if (!entry.is_object()) return std::unexpected(type_problem(where, "an object"));
  UserRepo repo;
  repo.raw = entry;
  auto local = optional_text(entry, "localPath", where);
  if (!local) return std::unexpected(local.error());
  if (!*local) return std::unexpected("settings.json: " + where + " has no localPath");
  repo.local_path = std::move(**local);
  using TextSlot = std::pair<const char*, std::optional<std::string>*>;
  for (auto [key, slot] : {TextSlot{"url", &repo.url}, TextSlot{"name", &repo.name}, TextSlot{"id", &repo.id}}) {
    auto text = optional_text(entry, key, where);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  if (const auto it = entry.find("headers"); it != entry.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(type_problem(where + ".headers", "an object"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::unexpected(type_problem(where + ".headers." + k, "a string"));
      repo.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return repo;
}

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value repo_value(const UserRepo& repo) {
  Value out = repo.raw.is_object() ? repo.raw : Value::object();
  out["localPath"] = repo.local_path;
  out["url"] = text_or_null(repo.url);
  out["name"] = text_or_null(repo.name);
  out["id"] = text_or_null(repo.id);
  Value headers = Value::object();
  for (const auto& [k, v] : repo.headers) headers[k] = v;
  out["headers"] = std::move(headers);
  return out;
}

}  // namespace

fs::path vpm_settings_path(const fs::path& home) { return home / "settings.json"; }

namespace {

// The settings of a document: `doc` itself becomes their `raw`, the folder
// paths moved out of it.
std::expected<VpmSettings, std::string> settings_from_document(Value doc) {
  VpmSettings settings;
  if (!doc.is_object()) return std::unexpected(type_problem("the document", "an object"));
  settings.raw = std::move(doc);
  Value& raw = settings.raw;
  if (const auto it = raw.find(kRepos); it != raw.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(type_problem(kRepos, "an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto repo = read_repo((*it)[i], i);
      if (!repo) return std::unexpected(repo.error());
      settings.user_repos.push_back(std::move(*repo));
    }
  }
  if (const auto it = raw.find(kFolders); it != raw.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(type_problem(kFolders, "an array"));
    std::vector<std::string> folders;
    folders.reserve(it->size());
    for (Value& folder : *it) {
      if (!folder.is_string()) return std::unexpected(type_problem(std::string(kFolders) + " entry", "a string"));
      folders.push_back(std::move(folder.get_ref<std::string&>()));
    }
    settings.user_package_folders = std::move(folders);
    *it = nullptr;
  }
  using FlagSlot = std::pair<const char*, bool*>;
  for (auto [key, slot] : {FlagSlot{kPrerelease, &settings.show_prerelease_packages},
                           FlagSlot{kHidden, &settings.show_hidden_repos}}) {
    if (const auto it = raw.find(key); it != raw.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::unexpected(type_problem(key, "a boolean"));
      *slot = it->get<bool>();
    }
  }
  return settings;
}

std::expected<VpmSettings, std::string> parse_vpm_settings(std::string_view text) {
  auto doc = support::json::parse(text);
  if (!doc) return std::unexpected("settings.json: " + doc.error().message);
  return settings_from_document(std::move(*doc));
}

// The document the settings are saved as: `raw` with the managed members
// replaced in place (or appended when new).
Value settings_document(const VpmSettings& settings) {
  Value doc = settings.raw.is_object() ? settings.raw : Value::object();
  Value repos = Value::array();
  for (const UserRepo& repo : settings.user_repos) repos.push_back(repo_value(repo));
  doc[kRepos] = std::move(repos);
  Value folders = Value::array();
  folders.get_ref<Value::array_t&>().reserve(settings.user_package_folders.size());
  for (const std::string& f : settings.user_package_folders) folders.push_back(f);
  doc[kFolders] = std::move(folders);
  doc[kPrerelease] = settings.show_prerelease_packages;
  doc[kHidden] = settings.show_hidden_repos;
  return doc;
}

// The settings of a home of ours as last read or saved here, with the text
// they were read from or saved as, and the status of the file they were read
// from. A file in the same state holds the same text: only this client
// writes there, and always through a fresh file and a rename. A file in
// another state whose text is the same gives the same settings too; that is
// how a load finds the settings a save kept.
struct KeptSettings {
  std::optional<struct stat> status;  // none after a save
  std::string text;
  VpmSettings settings;
};
std::mutex kept_settings_mutex;
std::map<std::string, KeptSettings, std::less<>> kept_settings;  // by the home's path

}  // namespace

std::expected<VpmSettings, std::string> load_vpm_settings(const VpmHome& home) {
  const fs::path path = vpm_settings_path(home.path());
  if (home.is_tree()) {
    // A home of ours: the document read before serves while its file is
    // unchanged; any failure is reported by the plain read below.
    if (auto file = home.open_file(path)) {
      struct stat status {};
      if (::fstat(file->fd(), &status) == 0) {
        const std::string key = home.path().string();
        {
          const std::lock_guard lock(kept_settings_mutex);
          if (const auto it = kept_settings.find(key);
              it != kept_settings.end() && it->second.status && same_file_state(*it->second.status, status))
            return it->second.settings;
        }
        if (auto bytes = file->read_all(kVpmFileLimit)) {
          {
            const std::lock_guard lock(kept_settings_mutex);
            if (const auto it = kept_settings.find(key); it != kept_settings.end() && it->second.text == *bytes) {
              it->second.status = status;
              return it->second.settings;
            }
          }
          auto settings = parse_vpm_settings(*bytes);
          if (settings) {
            const std::lock_guard lock(kept_settings_mutex);
            kept_settings.insert_or_assign(key, KeptSettings{status, std::move(*bytes), *settings});
          }
          return settings;
        }
      }
    }
  }
  const auto text = home.read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return VpmSettings{};
    return std::unexpected("reading " + path.string() + ": " + text.error().message());
  }
  return parse_vpm_settings(*text);
}

std::string vpm_settings_text(const VpmSettings& settings) {
  return support::json::write_pretty(settings_document(settings)) + "\n";
}

std::expected<void, std::string> save_vpm_settings(const VpmHome& home, const VpmSettings& settings) {
  const fs::path path = vpm_settings_path(home.path());
  auto folder = home.folder_of(path);
  if (!folder) return std::unexpected("creating " + home.path().string() + ": " + std::strerror(folder.error().error_number));
  Value doc = settings_document(settings);
  std::string text = support::json::write_pretty(doc) + "\n";
  auto written = support::write_file_atomic(*folder, path.filename().string(), text);
  if (!written) return std::unexpected(written.error().message);
  // What a load of the text just written gives, without reading it back:
  // the settings of the document written, when a load can read the text.
  if (home.is_tree() && text.size() < kVpmFileLimit && support::is_valid_utf8(text)) {
    if (auto saved = settings_from_document(std::move(doc))) {
      const std::lock_guard lock(kept_settings_mutex);
      kept_settings.insert_or_assign(home.path().string(), KeptSettings{std::nullopt, std::move(text), std::move(*saved)});
    }
  }
  return {};
}

std::unique_lock<std::mutex> lock_vpm_home(const VpmHome& home) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  const fs::path& key = home.path();
  std::mutex* m = nullptr;
  {
    std::lock_guard<std::mutex> guard(table_mutex);
    auto& slot = table[(key / "").lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace qor::pm::vpm
