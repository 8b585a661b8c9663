#include "project-manager/vpm/package_collection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <system_error>
#include <thread>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_parse_cache.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/repo_subscriptions.h"
#include "project-manager/vpm/vpm_files.h"
#include "project-manager/vpm_build_settings.h"
#include "support/fs/atomic_file.h"
#include "support/fs/untrusted_file.h"
#include "support/url/url.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

// One source the settings name, before it is loaded.
struct SourceSpec {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> url;
  fs::path manifest;  // its cache document, or a local repo.json
  HeaderFields headers;
};

bool switched_on(const VpmSettings& settings, const char* key) {
  const auto it = settings.raw.find(key);
  return it != settings.raw.end() && it->is_boolean() && it->get<bool>();
}

std::vector<SourceSpec> source_specs(const VpmSettings& settings, const fs::path& home) {
  std::vector<SourceSpec> out;
  if (!official_repo_hidden(settings)) {
    out.push_back({std::string(kOfficialRepoId), std::nullopt, official_repo_address(), official_cache_path(home), {}});
  }
  if (!curated_repo_hidden(settings)) {
    out.push_back({std::string(kCuratedRepoId), std::nullopt, curated_repo_address(), curated_cache_path(home), {}});
  }
  for (const UserRepo& r : settings.user_repos) out.push_back({r.id, r.name, r.url, r.local_path, r.headers});
  return out;
}

std::optional<std::string> text_member(const Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

RepoSource source_from_file(const SourceSpec& spec, RepoFile file) {
  return {spec.id ? spec.id : std::move(file.id), spec.name ? spec.name : std::move(file.name), spec.url,
          std::move(file.packages)};
}

RepoSource source_from_listing(const SourceSpec& spec, RepoListing listing) {
  return {spec.id ? spec.id : std::move(listing.id), spec.name ? spec.name : std::move(listing.name), spec.url,
          listed_packages(listing.doc)};
}

// The source's document as it stands on disk, or why it cannot be used.
std::expected<RepoFile, std::string> read_cached(const VpmHome& home, const SourceSpec& spec) {
  return read_repo_cache_file(home, spec.manifest);
}

// Fetches one remote source by `deadline` and keeps its cache file current.
std::expected<RepoSource, std::string> refresh_source(const VpmHome& home, const SourceSpec& spec, const VpmHttp& http,
                                                      std::optional<support::transfer::Clock::time_point> deadline) {
  const std::string& address = *spec.url;
  auto fail = [&](std::string_view text) { return std::unexpected("fetching " + address + ": " + std::string(text)); };
  auto parsed = support::url::parse(address);
  if (!parsed) return fail(parsed.error().message);
  if (parsed->scheme != "https") return fail("url is not an https address");

  auto cached = read_cached(home, spec);
  const std::optional<std::string> etag = cached ? cached->etag : std::nullopt;
  auto fetched = fetch_repo_manifest(http, parsed->serialize(), spec.headers, etag, deadline);
  if (!fetched) return fail(fetched.error());
  if (!fetched->manifest) {
    if (!cached) return fail("not modified, but the cache cannot be read: " + cached.error());
    return source_from_file(spec, std::move(*cached));
  }
  auto listing = parse_repo_listing(std::move(*fetched->manifest));
  if (!listing) return fail(listing.error());
  std::optional<std::string> new_etag = fetched->etag;
  if (new_etag && new_etag->empty()) new_etag.reset();
  const std::string text = repo_cache_document_text(repo_cache_document_value(listing->doc, spec.headers, new_etag));
  auto folder = home.folder_of(spec.manifest);
  if (!folder) {
    return std::unexpected("writing " + spec.manifest.string() + ": " + std::strerror(folder.error().error_number));
  }
  if (auto written = support::write_file_atomic(*folder, spec.manifest.filename().string(), text); !written) {
    return std::unexpected("writing " + spec.manifest.string() + ": " + written.error().message);
  }
  return source_from_listing(spec, std::move(*listing));
}

std::optional<PackageVersion> local_package_version(std::expected<std::string, std::error_code> text) {
  if (!text) return std::nullopt;
  auto doc = support::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto package = package_version_from_manifest(std::move(*doc), "", "");
  if (!package || package->package_id.empty()) return std::nullopt;
  return package;
}

// The user's own package folders, read as the user laid them out.
[[gnu::noinline]] std::vector<LocalPackage> load_users_local_packages(const VpmSettings& settings) {
  std::vector<LocalPackage> out;
  for (const std::string& folder : settings.user_package_folders) {
    auto package = local_package_version(read_whole_file(fs::path(folder) / "package.json"));
    if (!package) continue;
    out.push_back({folder, support::SettingsReading::entry(folder), nullptr, std::move(*package), nullptr});
  }
  return out;
}

// The package.json of the open folder of ours `folder` (no link followed):
// the manifest `held` kept from the file in the same state, else the file
// read now (and kept).
std::optional<PackageVersion> our_package_version(const support::BeneathDir& folder, const std::string& stored,
                                                  const HeldPackageFolders* held) {
  if (held != nullptr) {
    auto status = folder.status("package.json");
    if (!status || !*status || !S_ISREG((*status)->st_mode)) return std::nullopt;
    if (auto kept = held->manifest(stored, **status)) return package_version_from_manifest(std::move(*kept), "", "");
  }
  auto file = support::UntrustedFile::open_beneath(folder, "package.json");
  if (!file) return std::nullopt;
  struct stat opened {};
  if (::fstat(file->fd(), &opened) != 0) return std::nullopt;
  auto bytes = file->read_all(kVpmFileLimit);
  if (!bytes) return std::nullopt;
  auto package = local_package_version(std::move(*bytes));
  if (package && held != nullptr) held->keep_manifest(stored, opened, package->manifest);
  return package;
}

// The ids of the packages `v` depends on (its manifest's "vpmDependencies").
template <typename Add>
void each_dependency(const PackageVersion& v, Add add) {
  const auto deps = v.manifest.find("vpmDependencies");
  if (deps == v.manifest.end() || !deps->is_object()) return;
  for (const auto& [id, range] : deps->items()) add(id);
}

// The package folders of ours: each through the folder an operation holds,
// else reopened from its record, and offered only while the root and the
// folder reached are the ones registered and its manifest still names the
// id and version it was registered with. Only the root last opened stays
// open, for the next folder below it (those of one artifacts folder follow
// each other), so a load of every folder holds one descriptor however many
// roots there are. With `reach`, only the records of the package ids that
// can be reached from those ids are read (through the dependencies of the
// repository versions and of the local packages offered), and a folder
// reached stays open in its LocalPackage for the operation to copy from;
// nothing else of the home is opened.
std::vector<LocalPackage> load_our_local_packages(const VpmSettings& settings, const VpmHome& home,
                                                  const HeldPackageFolders* held, const std::vector<RepoSource>& repos,
                                                  const std::vector<std::string>* reach) {
  std::vector<LocalPackage> out;
  const auto& folders = settings.user_package_folders;
  if (folders.empty()) return out;
  // Where a registered path first stands in the settings: a record's folder
  // no longer listed there is not offered, and the offered ones keep that
  // order. A load of every folder looks each one up in a table; a load of a
  // few reached ones goes through the list for each instead of building one.
  std::unordered_map<std::string_view, std::size_t> positions;
  if (reach == nullptr) {
    positions.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) positions.try_emplace(folders[i], i);
  }
  auto position = [&](std::string_view stored) -> std::optional<std::size_t> {
    if (reach == nullptr) {
      const auto at = positions.find(stored);
      return at == positions.end() ? std::nullopt : std::optional(at->second);
    }
    const auto at = std::find(folders.begin(), folders.end(), stored);
    return at == folders.end() ? std::nullopt : std::optional<std::size_t>(at - folders.begin());
  };
  std::map<std::size_t, LocalPackage> offered_at;  // by settings position
  std::optional<std::pair<std::string, FolderIdentity>> last_root;  // the root last opened, as named and registered
  std::optional<support::BeneathDir> root;                            // that root, when it opened as registered
  auto read = [&](const std::shared_ptr<const OurPackageFolder>& ours) -> const LocalPackage* {
    const auto at = position(ours->stored);
    if (!at || offered_at.contains(*at)) return nullptr;
    auto offered = [&](std::optional<PackageVersion> package, std::shared_ptr<const support::BeneathDir> tree)
        -> const LocalPackage* {
      // The folder is offered as what it was registered as, or not at all.
      if (!package || package->package_id != ours->package_id || package->version_text != ours->version) return nullptr;
      return &offered_at.emplace(*at, LocalPackage{ours->stored, std::nullopt, ours, std::move(*package), std::move(tree)})
                  .first->second;
    };
    if (auto tree = held != nullptr ? held->find(ours->stored) : nullptr) {
      auto package = local_package_version(read_project_file(*tree, "package.json"));
      return offered(std::move(package), std::move(tree));
    }
    if (!last_root || last_root->first != ours->root.path().native() || last_root->second != ours->root_identity) {
      root.reset();
      last_root.emplace(ours->root.path().native(), ours->root_identity);
      if (auto opened = ours->open_root()) root = std::move(*opened);
    }
    if (!root) return nullptr;
    auto folder = ours->open_in(*root);
    if (!folder) return nullptr;
    auto package = our_package_version(*folder, ours->stored, held);
    return offered(std::move(package),
                   reach != nullptr ? std::make_shared<const support::BeneathDir>(std::move(*folder)) : nullptr);
  };
  if (reach == nullptr) {
    for (const auto& ours : load_every_package_origin(home)) read(ours);
  } else {
    std::set<std::string, std::less<>> reached;
    std::deque<std::string> queue;
    auto reach_id = [&](std::string_view id) {
      if (reached.insert(std::string(id)).second) queue.emplace_back(id);
    };
    for (const std::string& id : *reach) reach_id(id);
    auto reach_dependencies = [&](const PackageVersion& v) { each_dependency(v, reach_id); };
    while (!queue.empty()) {
      const std::string id = std::move(queue.front());
      queue.pop_front();
      for (const RepoSource& repo : repos) {
        const auto found = repo.listed->by_id.find(id);
        if (found == repo.listed->by_id.end()) continue;
        for (const PackageVersion* v : found->second) reach_dependencies(*v);
      }
      const auto origins = load_package_origins(home, id);
      if (!origins) continue;
      for (const auto& ours : **origins) {
        if (const LocalPackage* local = read(ours)) reach_dependencies(local->package);
      }
    }
  }
  out.reserve(offered_at.size());
  for (auto& [at, local] : offered_at) out.push_back(std::move(local));
  return out;
}

std::vector<LocalPackage> load_local_packages(const VpmSettings& settings, const VpmHome& home,
                                              const HeldPackageFolders* held, const std::vector<RepoSource>& repos,
                                              const std::vector<std::string>* reach) {
  return home.is_tree() ? load_our_local_packages(settings, home, held, repos, reach)
                        : load_users_local_packages(settings);
}

}  // namespace

bool official_repo_hidden(const VpmSettings& settings) { return switched_on(settings, "hideOfficialRepo"); }
bool curated_repo_hidden(const VpmSettings& settings) { return switched_on(settings, "hideCuratedRepo"); }

std::string official_repo_address() { return std::string(QOR_VPM_PACKAGE_SERVICE) + "/official?download"; }
std::string curated_repo_address() { return std::string(QOR_VPM_PACKAGE_SERVICE) + "/curated?download"; }

std::optional<PackageVersion> package_version_from_manifest(Value manifest, std::string_view key_name,
                                                            std::string_view key_version) {
  if (!manifest.is_object()) return std::nullopt;
  PackageVersion out;
  out.package_id = text_member(manifest, "name").value_or(std::string(key_name));
  out.version_text = text_member(manifest, "version").value_or(std::string(key_version));
  auto version = support::semver::parse_version(out.version_text);
  if (!version) return std::nullopt;
  out.version = std::move(*version);
  if (const auto y = manifest.find("yanked"); y != manifest.end()) {
    out.yanked = (y->is_boolean() && y->get<bool>()) || (y->is_string() && !y->get_ref<const std::string&>().empty());
  }
  if (const auto unity = text_member(manifest, "unity")) out.unity = parse_unity_year_release(*unity);
  out.display_name = text_member(manifest, "displayName");
  out.description = text_member(manifest, "description");
  out.manifest = std::move(manifest);
  return out;
}

std::expected<PackageCollection, std::string> load_package_collection_with_refresh(
    const VpmSettings& settings, const VpmHome& home, const VpmHttp& http,
    std::optional<support::transfer::Clock::time_point> deadline, const HeldPackageFolders* held,
    const std::vector<std::string>* reach) {
  const std::vector<SourceSpec> specs = source_specs(settings, home.path());
  // Every remote source is fetched on a thread of its own, so one slow
  // repository costs the whole load its own time and no more; each fetch
  // ends by the deadline, so every thread is joined by then.
  std::vector<std::optional<std::expected<RepoSource, std::string>>> fetched(specs.size());
  {
    // Plain threads joined at the end of this scope, however it is left
    // (std::jthread's stop state would bring a futex system call into the
    // library for a stop nobody requests).
    std::vector<std::thread> fetches;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } join_all{fetches};
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // Only the client's own cache files are fetched into; a manifest
      // elsewhere is the user's file and is read as it stands.
      if (!specs[i].url || !inside_repos_folder(home.path(), specs[i].manifest)) continue;
      fetches.emplace_back([&, i] {
        // A fetch's thread ends an exception (std::bad_alloc among them) as
        // that source's failure, never as std::terminate.
        try {
          fetched[i] = refresh_source(home, specs[i], http, deadline);
        } catch (const std::exception& e) {
          fetched[i] = std::unexpected(std::string("fetching a repository failed: ") + e.what());
        } catch (...) {
          fetched[i] = std::unexpected(std::string("fetching a repository failed"));
        }
      });
    }
  }
  PackageCollection out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (fetched[i]) {
      if (!*fetched[i]) return std::unexpected(fetched[i]->error());
      out.repos.push_back(std::move(**fetched[i]));
    } else if (auto file = read_cached(home, specs[i])) {
      out.repos.push_back(source_from_file(specs[i], std::move(*file)));
    }
  }
  out.locals = load_local_packages(settings, home, held, out.repos, reach);
  return out;
}

std::expected<PackageCollection, std::string> load_package_collection_from_cache(const VpmSettings& settings,
                                                                                 const VpmHome& home, const HeldPackageFolders* held,
                                                                                 const std::vector<std::string>* reach) {
  PackageCollection out;
  const std::vector<SourceSpec> specs = source_specs(settings, home.path());
  std::optional<std::string> first_failure;
  for (const SourceSpec& spec : specs) {
    auto file = read_cached(home, spec);
    if (!file) {
      if (!first_failure) first_failure = file.error();
      continue;
    }
    out.repos.push_back(source_from_file(spec, std::move(*file)));
  }
  if (!specs.empty() && out.repos.empty()) {
    return std::unexpected("no repository cache can be read (" + first_failure.value_or("") + ")");
  }
  out.locals = load_local_packages(settings, home, held, out.repos, reach);
  return out;
}

ListedPackages::ListedPackages(std::vector<ListedPackage> listed) : packages(std::move(listed)) {
  for (const ListedPackage& package : packages) {
    for (const PackageVersion& v : package.versions) by_id[v.package_id].push_back(&v);
  }
}

std::shared_ptr<const ListedPackages> listed_packages(Value& listing_doc) {
  std::vector<ListedPackage> listed;
  const auto packages = listing_doc.find("packages");
  if (packages != listing_doc.end() && packages->is_object()) {
    listed.reserve(packages->size());
    for (auto& [name, package] : packages->items()) {
      ListedPackage entry;
      entry.name = name;
      const auto versions = package.find("versions");
      if (versions != package.end() && versions->is_object()) {
        entry.versions.reserve(versions->size());
        for (auto& [key, manifest] : versions->items()) {
          if (auto v = package_version_from_manifest(std::move(manifest), name, key)) {
            entry.versions.push_back(std::move(*v));
          }
        }
      }
      listed.push_back(std::move(entry));
    }
  }
  return std::make_shared<const ListedPackages>(std::move(listed));
}

FoundPackage find_package(const PackageCollection& collection, std::string_view id) {
  FoundPackage out;
  for (const RepoSource& repo : collection.repos) {
    const auto found = repo.listed->by_id.find(id);
    if (found != repo.listed->by_id.end()) out.versions.insert(out.versions.end(), found->second.begin(), found->second.end());
  }
  for (const LocalPackage& local : collection.locals) {
    if (local.package.package_id == id) out.locals.push_back(&local);
  }
  return out;
}

std::vector<const PackageVersion*> offered_versions(const FoundPackage& found) {
  std::vector<const PackageVersion*> out = found.versions;
  for (const LocalPackage* local : found.locals) out.push_back(&local->package);
  return out;
}

const PackageVersion* newest_version(const std::vector<const PackageVersion*>& versions,
                                     const std::optional<UnityYearRelease>& unity, bool prerelease) {
  const PackageVersion* best = nullptr;
  for (const PackageVersion* v : versions) {
    if (v->yanked) continue;
    if (!prerelease && !v->version.pre.empty()) continue;
    if (unity && v->unity) {
      const bool newer = v->unity->year != unity->year ? v->unity->year > unity->year : v->unity->release > unity->release;
      if (newer) continue;
    }
    if (best == nullptr || support::semver::compare_precedence(v->version, best->version) > 0) best = v;
  }
  return best;
}

std::expected<ListingInputs, VpmError> load_listing_inputs(const VpmBackend& backend) {
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(listing_step_error(kStepLoadSettings, settings.error()));
  auto effective = load_effective_settings(backend.home, *settings);
  if (!effective) return std::unexpected(listing_step_error(kStepReadState, effective.error()));
  ListingInputs out;
  const auto deadline = support::transfer::Clock::now() + backend.http->limits.query_refresh;
  if (auto refreshed = load_package_collection_with_refresh(*effective, backend.home, *backend.http, deadline, backend.held.get())) {
    out.collection = std::move(*refreshed);
  } else {
    auto cached = load_package_collection_from_cache(*effective, backend.home, backend.held.get());
    if (!cached) return std::unexpected(listing_step_error(kStepLoadPackageCache, cached.error()));
    out.collection = std::move(*cached);
    out.cache_sourced = true;
  }
  out.settings = std::move(*effective);
  return out;
}

}  // namespace qor::pm::vpm
