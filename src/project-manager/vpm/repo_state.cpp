/*
 * Keeps the set of switched-off repository ids in a small JSON file beside the VPM settings, and
 * changes subscriptions using both. A change takes the home lock, loads the full settings, checks
 * that the id is subscribed, and only then touches the state file. Because a disabled repository
 * stays in the settings, it can still be listed and enabled again; load_effective_settings filters
 * it out of a copy for callers that collect packages. A state file that cannot be read or parsed
 * stops the operation before anything is written to it.
 */
#include "project-manager/vpm/repo_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "project-manager/vpm/vpm_files.h"
#include "support/url/url.h"
#include "support/utf8.h"

namespace qor::pm::vpm {

// The decoded form of the file. The ids are a plain list here, so a repeated id is accepted and
// merges when read_repo_state builds the set.
struct RepoStateFileV1 {
  std::uint64_t schema_version = 0;
  std::vector<std::string> disabled_repo_ids;
};

}  // namespace qor::pm::vpm

namespace qor::codec {
// The specialisation has to stand in the codec's namespace and before the first decode_text call
// for this type, which is why the surrounding namespace is closed and reopened.
template <>
struct Record<pm::vpm::RepoStateFileV1> {
  static constexpr std::string_view name = "RepoStateFileV1";
  // Other keys are accepted but not kept: repo_state_text writes only the two known ones, so the
  // next change drops them.
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<pm::vpm::RepoStateFileV1>& members() {
    static const auto m = codec::members<pm::vpm::RepoStateFileV1>(
        required("schemaVersion", &pm::vpm::RepoStateFileV1::schema_version, u64),
        required("disabledRepoIds", &pm::vpm::RepoStateFileV1::disabled_repo_ids));
    return m;
  }
};
}  // namespace qor::codec

namespace qor::pm::vpm {
namespace {

std::string state_system_text(int err) { return std::strerror(err); }

// Loads the settings of a repository-changing operation.
std::expected<VpmSettings, VpmError> load_for_change(const VpmHome& home) {
  // These are the settings with the disabled repositories still in them; with the effective
  // settings, a disabled repository could not be found to enable it. A failure is reported as a
  // failed write that names this loading step.
  auto settings = load_vpm_settings(home);
  if (!settings) return std::unexpected(repo_write_failed_error(step_reason(kStepLoadIsolatedSettings, settings.error())));
  return std::move(*settings);
}

}  // namespace

fs::path repo_state_path(const fs::path& home) { return home / ".qor" / "vpm-repo-state.json"; }

std::expected<RepoIdSet, std::string> read_repo_state(const VpmHome& home) {
  const auto text = home.read_file(repo_state_path(home.path()));
  if (!text) {
    // Only a missing file means that nothing is disabled. Any other failure, such as denied
    // access, must stay an error, or a following change would replace the existing marks with a
    // nearly empty set.
    if (text.error() == std::errc::no_such_file_or_directory) return RepoIdSet{};
    return std::unexpected("reading the state file failed: " + text.error().message());
  }
  auto file = codec::decode_text<RepoStateFileV1>(*text);
  if (!file) return std::unexpected("parsing the state file failed: " + file.error().message);
  // Refusing other versions also protects them, since the callers that write stop on this error
  // and do not replace the file with version 1 text.
  if (file->schema_version != 1) {
    return std::unexpected("unsupported state schema version " + std::to_string(file->schema_version) + " (expected 1)");
  }
  return RepoIdSet(file->disabled_repo_ids.begin(), file->disabled_repo_ids.end());
}

// The set iterates in byte order, so equal sets give identical text whatever order the ids were
// added in.
std::string repo_state_text(const RepoIdSet& ids) {
  std::string out = "{\n  \"schemaVersion\": 1,\n  \"disabledRepoIds\": [";
  if (ids.empty()) return out + "]\n}\n";
  out += "\n";
  std::size_t left = ids.size();
  for (const std::string& id : ids) {
    out += "    ";
    support::json::write_string(id, out);
    // The counter drops before the test, so the last id gets no comma. With two ids it is 1 after
    // the first, giving a comma, and 0 after the second.
    out += --left > 0 ? ",\n" : "\n";
  }
  return out + "  ]\n}\n";
}

std::expected<void, std::string> write_repo_state(const VpmHome& home, const RepoIdSet& ids) {
  const fs::path path = repo_state_path(home.path());
  auto folder = home.folder_of(path);
  if (!folder) return std::unexpected(state_system_text(folder.error().error_number));
  auto written = folder->write_file(path.filename().string(), repo_state_text(ids));
  if (!written) return std::unexpected(state_system_text(written.error().error_number));
  return {};
}

std::expected<void, VpmError> forget_disabled_repo(const VpmHome& home, const std::string& id) {
  auto ids = read_repo_state(home);
  if (!ids) return std::unexpected(repo_write_failed_error(step_reason(kStepReadState, ids.error())));
  // erase returns how many ids it removed, so 0 means there was no mark and the file is left
  // untouched, or not created at all.
  if (ids->erase(id) == 0) return {};
  if (auto w = write_repo_state(home, *ids); !w) {
    return std::unexpected(repo_write_failed_error(step_reason(kStepWriteState, w.error())));
  }
  return {};
}

std::expected<VpmSettings, std::string> load_effective_settings(const VpmHome& home, const VpmSettings& settings) {
  auto ids = read_repo_state(home);
  if (!ids) return std::unexpected(ids.error());
  VpmSettings out = settings;
  if (!ids->empty()) {
    // The id is tested first because a repository without one cannot be in the set. With "a"
    // disabled, repositories "a", "b" and one without an id leave the last two.
    std::erase_if(out.user_repos, [&](const UserRepo& r) { return r.id && ids->contains(*r.id); });
  }
  return out;
}

std::expected<void, VpmError> vpm_set_repository_enabled(const VpmBackend& backend, const std::string& repo_id,
                                                         bool enabled) {
  // Held until the function returns, so that reading the set and writing it back is one step among
  // lock holders. Otherwise two changes could start from the same set and the later write would
  // lose the earlier one.
  const auto lock = lock_vpm_home(backend.home);
  auto settings = load_for_change(backend.home);
  if (!settings) return std::unexpected(settings.error());
  const bool subscribed = std::any_of(settings->user_repos.begin(), settings->user_repos.end(),
                                      [&](const UserRepo& r) { return r.id == repo_id; });
  if (!subscribed) return std::unexpected(repo_not_found_error(repo_id));
  auto ids = read_repo_state(backend.home);
  if (!ids) return std::unexpected(repo_write_failed_error(step_reason(kStepReadState, ids.error())));
  // Both branches tell whether the set really changed. Disabling an id that is already in it makes
  // insert report false, and the call succeeds without writing.
  const bool changed = enabled ? ids->erase(repo_id) > 0 : ids->insert(repo_id).second;
  if (!changed) return {};
  if (auto w = write_repo_state(backend.home, *ids); !w) {
    return std::unexpected(repo_write_failed_error(step_reason(kStepWriteState, w.error())));
  }
  return {};
}

std::expected<void, VpmError> vpm_enable_repository(const VpmBackend& backend, const std::string& repo_id) {
  return vpm_set_repository_enabled(backend, repo_id, true);
}

std::expected<void, VpmError> vpm_disable_repository(const VpmBackend& backend, const std::string& repo_id) {
  return vpm_set_repository_enabled(backend, repo_id, false);
}

std::expected<void, VpmError> vpm_remove_repository(const VpmBackend& backend, const std::string& repo_id) {
  const auto lock = lock_vpm_home(backend.home);
  auto settings = load_for_change(backend.home);
  if (!settings) return std::unexpected(settings.error());
  std::vector<UserRepo> removed;
  std::vector<UserRepo> kept;
  // An absent id never equals the requested text, so repositories without one are kept. The
  // entries are moved out and the kept ones stay in order; the settings hold emptied entries until
  // the kept list replaces them.
  for (UserRepo& r : settings->user_repos) (r.id == repo_id ? removed : kept).push_back(std::move(r));
  if (removed.empty()) return std::unexpected(repo_not_found_error(repo_id));
  settings->user_repos = std::move(kept);
  // Saved before the marks are forgotten. In the reverse order, a failed save would leave the
  // repository subscribed but enabled again. If forgetting fails, the error is returned although
  // the subscription is already gone.
  if (auto saved = save_vpm_settings(backend.home, *settings); !saved) {
    return std::unexpected(repo_write_failed_error(step_reason(kStepSaveIsolatedSettings, saved.error())));
  }
  // The removed entries share one id, so after the first pass clears the mark, the later ones find
  // nothing and write nothing. The lock taken above covers these calls.
  for (const UserRepo& r : removed) {
    if (!r.id) continue;
    if (auto forgot = forget_disabled_repo(backend.home, *r.id); !forgot) return forgot;
  }
  return {};
}

std::expected<std::vector<RepoInfoV02>, VpmError> vpm_repository_states(const VpmBackend& backend) {
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(listing_step_error(kStepLoadSettings, settings.error()));
  auto ids = read_repo_state(backend.home);
  if (!ids) return std::unexpected(listing_step_error(kStepReadState, ids.error()));
  std::vector<RepoInfoV02> out;
  for (const UserRepo& r : settings->user_repos) {
    const RepoInfoV01 info = repo_info_from_setting(backend.home, r);
    // A repository without an id always shows as enabled, in line with load_effective_settings,
    // which never filters it.
    out.push_back(RepoInfoV02{info.repo_id, info.name, info.url, info.local_path, info.cached,
                              !(info.repo_id && ids->contains(*info.repo_id))});
  }
  return out;
}

RepoInfoV01 repo_info_from_setting(const VpmHome& home, const UserRepo& repo) {
  std::optional<std::string> url = repo.url;
  if (url) {
    // An address that does not parse keeps its text from the settings, so the record still shows
    // what was entered.
    if (const auto parsed = support::url::parse(*url)) url = parsed->serialize();
  }
  // The path text may lose bytes that are not UTF-8, so the cache check is given the original
  // path.
  return RepoInfoV01{repo.id, repo.name, std::move(url), support::to_utf8_lossy(repo.local_path),
                     repo_cache_readable(home, repo.local_path)};
}

bool repo_cache_readable(const fs::path& path) { return repo_cache_readable(VpmHome(), path); }

bool repo_cache_readable(const VpmHome& home, const fs::path& path) {
  const auto text = home.read_file(path, kRepoCacheLimit);
  if (!text) return false;
  const auto doc = support::json::parse(*text);
  // Only the outermost type is checked, so a file whose "packages" is an array counts as readable
  // here although read_repo_cache_document refuses it.
  return doc && doc->is_object();
}

}  // namespace qor::pm::vpm
