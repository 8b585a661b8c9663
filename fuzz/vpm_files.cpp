// The VPM client's files as other programs leave them. The first byte picks
// the file that the rest of the input becomes, in a scratch VPM home and
// project: the project's Packages/vpm-manifest.json, an installed package's
// package.json, the project's ProjectVersion.txt, the home's settings.json,
// the official listing's cache, a user repository's listing, the
// repository state file, or a local package's package.json; then the
// readers that take it run: the project load, the settings load, the cache
// document and entity tag readers, the repository state reader, the local
// package check and the collection loaded from the caches. Every reader
// answers with a value or an error text, and saved settings read back.

#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "project-manager/vpm/local_packages.h"
#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/vpm_project.h"
#include "project-manager/vpm/vpm_settings.h"
#include "scratch_dir.h"

namespace qor::fuzz::vpm_files_target {

namespace vpm = qor::pm::vpm;
namespace fs = std::filesystem;

namespace {

void check_error(const std::string& e) { qor::fuzz::check(!e.empty(), "an error without a text"); }

}  // namespace

QOR_FUZZ_TARGET(vpm_files, data, size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte() % 8;
  const std::string_view text = in.rest();

  const fs::path work = qor::fuzz::scratch_dir() / "vpm";
  qor::fuzz::fresh_folder(work);
  const fs::path home = work / "home";
  const fs::path project = work / "project";
  const fs::path local = work / "local";
  const fs::path user_repo = work / "user-repo.json";
  fs::create_directories(project / "Packages");
  fs::create_directories(home);

  switch (pick) {
    case 0: qor::fuzz::write_file(project / "Packages/vpm-manifest.json", text); break;
    case 1: qor::fuzz::write_file(project / "Packages/com.example.tool/package.json", text); break;
    case 2: qor::fuzz::write_file(project / "ProjectSettings/ProjectVersion.txt", text); break;
    case 3: qor::fuzz::write_file(vpm::vpm_settings_path(home), text); break;
    case 4: qor::fuzz::write_file(vpm::official_cache_path(home), text); break;
    case 5: qor::fuzz::write_file(user_repo, text); break;
    case 6: qor::fuzz::write_file(vpm::repo_state_path(home), text); break;
    default: qor::fuzz::write_file(local / "package.json", text); break;
  }

  if (auto project_read = vpm::load_vpm_project(qor::support::RootName::named(project)); !project_read) check_error(project_read.error());

  auto settings = vpm::load_vpm_settings(qor::support::RootName::named(home));
  if (!settings) {
    check_error(settings.error());
    return 0;
  }
  // What was read is written whole; the written text reads again.
  const std::string saved = vpm::vpm_settings_text(*settings);
  qor::fuzz::write_file(vpm::vpm_settings_path(home), saved);
  auto again = vpm::load_vpm_settings(qor::support::RootName::named(home));
  if (!again) qor::fuzz::fail("saved settings do not read back", again.error() + "\n  " + saved);
  qor::fuzz::check(vpm::vpm_settings_text(*again) == saved, "saved settings read back to other settings", saved);

  if (auto cache = vpm::read_repo_cache_document(text); !cache) check_error(cache.error());
  (void)vpm::cached_etag(text);
  if (auto state = vpm::read_repo_state(qor::support::RootName::named(vpm::repo_state_path(home))); !state) check_error(state.error());
  if (auto manifest = vpm::check_local_package_manifest(text); !manifest) check_error(manifest.error());

  vpm::VpmSettings sources = *settings;
  vpm::UserRepo repo;
  repo.local_path = user_repo.string();
  sources.user_repos.push_back(repo);
  sources.user_package_folders.push_back(local.string());
  if (auto collection = vpm::load_package_collection_from_cache(sources, qor::support::RootName::named(home)); !collection)
    check_error(collection.error());
  return 0;
}

}  // namespace qor::fuzz::vpm_files_target
