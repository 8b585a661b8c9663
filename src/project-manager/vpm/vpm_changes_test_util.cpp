/*
 * Builds a package repository on disk and serves its archives from one loopback server shared by
 * the whole suite, while each test gets its own home and project folders. The rows and the archive
 * digests are the source of the repository listing, which is written out again after each served
 * archive. The project works the same way: the in-memory dependencies and locked packages are the
 * source of the manifest, and each change rewrites that file whole. SetUp needs the suite's
 * server, and fills the rows before it serves the archives.
 */
#include "project-manager/vpm/vpm_changes_test_util.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "project-manager/vpm/package_install.h"
#include "support/digest.h"

namespace qor::pm::vpm::testing {
namespace {

using support::json::Value;
using test_support::TestEntry;

// Root folder of server_, which is built from its path, so it is created before the server and
// released after it.
std::unique_ptr<Scratch> server_dir;

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

std::unique_ptr<test_support::LoopbackServer> ChangesFixture::server_;

// The time covers the call to `start` itself as well as the child's run, and the steady clock
// keeps it unaffected by changes to the system time.
long timed_child_run_us(const std::function<pid_t()>& start) {
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = start();
  // A failed fork answers -1. Passing 0 or -1 on to waitpid would wait for some other child
  // instead of this one.
  if (child <= 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code, so it counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
}

std::string tree_hash(const fs::path& root) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link still counts as present. The word
  // returned here can't equal a real digest, which is hex.
  if (!fs::exists(fs::symlink_status(root, ec))) return "missing";
  std::vector<std::string> lines;
  // By default this iterator lists links to folders without descending into them.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string line = fs::relative(it->path(), root).string() + " ";
    if (fs::is_symlink(status)) {
      line += "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      line += "folder";
    } else {
      // Only the bytes count for a file, so a changed timestamp or permission leaves the hash as
      // it was.
      line += "file " + support::sha256_hex(read_file(it->path()));
    }
    lines.push_back(std::move(line));
  }
  // Directory iteration order is unspecified, so without sorting two equal trees could hash
  // differently.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return support::sha256_hex(all);
}

void ChangesFixture::SetUpTestSuite() {
  server_dir = std::make_unique<Scratch>();
  server_ = std::make_unique<test_support::LoopbackServer>(server_dir->path());
}

void ChangesFixture::TearDownTestSuite() {
  server_.reset();
  server_dir.reset();
}

void ChangesFixture::SetUp() {
  ASSERT_TRUE(server_->ok());
  server_->export_environment();
  backend_ = vpm_backend_open(named(home_.path())).value();
  // The versions are picked so that ranges have a choice: ^1.0.0 of com.b admits 1.2.0 but not
  // 2.0.0, and ~1.0 of com.c admits 1.0.5 but not 1.1.0. com.new mixes legacy paths that
  // legacy_project creates with missing ones, ones that leave the project, an absolute one, and a
  // folder listed as a file.
  rows_ = {
      {"com.a", "1.0.0", R"({"com.b":"^1.0.0"})"},
      {"com.b", "1.0.0"},
      {"com.b", "1.2.0", R"({"com.c":"~1.0"})"},
      {"com.b", "2.0.0"},
      {"com.c", "1.0.0"},
      {"com.c", "1.0.5"},
      {"com.c", "1.1.0"},
      {"com.new", "2.0.0", "{}",
       R"("legacyPackages":["com.old","com.never"],)"
       R"("legacyFolders":{"Assets/OldSdk":"1f","Assets\\linked\\sub":"","../outside":"","Assets/none":""},)"
       R"("legacyFiles":["Assets/old.txt","../x","/x","../../x","Assets/missing.txt","Assets/OldSdk"])"},
      {"com.old", "1.0.0"},
      {"com.orphan", "1.0.0"},
      {"com.pre", "1.0.0"},
      {"com.pre", "1.1.0-beta.1"},
      {"com.needspre", "1.0.0", R"({"com.pre":">=1.1.0-beta.0"})"},
      {"com.needsplain", "1.0.0", R"({"com.pre":">=1.0.0"})"},
      {"com.onlypre", "1.0.0-beta.1"},
      {"com.missingdep", "1.0.0", R"({"com.nothere":"^1.0.0"})"},
  };
  for (const Row& r : rows_) {
    // The archive's package.json repeats name, version and dependencies but not `extra`, so the
    // legacy members of com.new appear only in the listing.
    serve_archive(r.id, r.version,
                  {{"package.json", R"({"name":")" + r.id + R"(","version":")" + r.version +
                                        R"(","vpmDependencies":)" + r.deps + "}"},
                   {"Runtime/" + r.id + ".cs", "// " + r.id + " " + r.version + "\n"}});
  }
  write_file(dir_ / "local/package.json", R"({"name":"com.local","version":"0.5.0"})");
  write_file(dir_ / "local/Runtime/Local.cs", "// local\n");
  write_settings();
  reset_project();
}

// The pointer leads into rows_ and holds only until that vector changes; null means the repository
// has no such version.
const ChangesFixture::Row* ChangesFixture::row(const std::string& id, const std::string& version) const {
  for (const Row& r : rows_) {
    if (r.id == id && r.version == version) return &r;
  }
  return nullptr;
}

void ChangesFixture::write_listing() {
  Value doc = Value::object();
  doc["id"] = "com.r";
  doc["name"] = "Fixture packages";
  doc["packages"] = Value::object();
  for (const Row& r : rows_) {
    // The JSON is pasted together without escaping, so ids, versions, `deps` and `extra` must
    // already be valid in place.
    std::string text = R"({"name":")" + r.id + R"(","version":")" + r.version + R"(","vpmDependencies":)" + r.deps +
                       R"(,"url":"https://downloads.qor.test/files/)" + r.id + "-" + r.version + R"(.zip")";
    // A row whose archive has not been served yet is listed without zipSHA256.
    if (const auto it = archive_digest_.find(r.id + "@" + r.version); it != archive_digest_.end()) {
      text += R"(,"zipSHA256":")" + it->second + '"';
    }
    text += (r.extra.empty() ? "" : "," + r.extra) + "}";
    doc["packages"][r.id]["versions"][r.version] = support::json::parse(text).value();
  }
  const std::string listing = support::json::write_compact(doc);
  // Both copies hold the same text, so local and remote subscriptions describe the same packages.
  write_file(dir_ / "r/repo.json", listing);
  write_file(server_->files() / "remote.json", listing);
}

// The file name must match the listing's url, as in com.a-1.0.0.zip. Serving a version again
// replaces archive and digest, but a version without a row in rows_ is served without being
// listed.
void ChangesFixture::serve_archive(const std::string& id, const std::string& version,
                                   const std::vector<TestEntry>& entries, bool wrong_digest) {
  const std::string bytes = test_support::zip_bytes(entries);
  write_file(server_->files() / (id + "-" + version + ".zip"), bytes);
  archive_digest_[id + "@" + version] = wrong_digest ? support::sha256_hex("something else") : support::sha256_hex(bytes);
  write_listing();
}

// `folders_member` is a whole JSON member, key included, not just its value. A later call without
// it brings the default folder back.
void ChangesFixture::write_settings(const std::string& folders_member) {
  const std::string repo = remote_ ? R"({"localPath":")" + (home_ / "Repos/remote.json").string() +
                                         R"(","url":"https://www.qor.test/files/remote.json","id":"com.r","name":"R"})"
                                   : R"({"localPath":")" + (dir_ / "r/repo.json").string() +
                                         R"(","id":"com.r","name":"R"})";
  const std::string folders =
      folders_member.empty() ? R"("userPackageFolders":[")" + (dir_ / "local").string() + R"("])" : folders_member;
  write_file(home_ / "settings.json",
             R"({"userRepos":[)" + repo + "]," + folders + R"(,"hideOfficialRepo":true,"hideCuratedRepo":true})");
}

void ChangesFixture::use_remote_repo() {
  // Kept as state, so later write_settings calls stay on the remote repository.
  remote_ = true;
  write_settings();
}

// Only the address mapping changes: both hosts now lead to port 1 on loopback, while the server
// itself keeps running for the suite.
void ChangesFixture::take_server_down() { ::setenv("QOR_TEST_CONNECT_TO", "www.qor.test:443:127.0.0.1:1,downloads.qor.test:443:127.0.0.1:1", 1); }

void ChangesFixture::reset_project() {
  std::error_code ec;
  fs::remove_all(project(), ec);
  // Deleting the project removes the link in Assets but not its target, so the outside folder and
  // file are cleared separately.
  fs::remove_all(dir_ / "outside", ec);
  fs::remove(dir_ / "x", ec);
  fs::create_directories(project() / "Packages");
  deps_.clear();
  locked_.clear();
  write_manifest();
}

// Starts from a fresh manifest, so whatever else was written to the file since is lost.
void ChangesFixture::write_manifest() {
  VpmManifest m;
  m.dependencies = deps_;
  m.locked = locked_;
  m.raw = Value::object();
  m.raw["keep"] = "me";
  write_file(project() / "Packages/vpm-manifest.json", support::json::write_pretty(manifest_document(m)));
}

// Writes only package.json, without Runtime files. A version missing from the rows is installed
// with no dependencies.
void ChangesFixture::installed(const std::string& id, const std::string& version, bool top_level) {
  const Row* r = row(id, version);
  const std::string deps = r != nullptr ? r->deps : "{}";
  write_file(project() / "Packages" / id / "package.json",
             R"({"name":")" + id + R"(","version":")" + version + R"(","vpmDependencies":)" + deps + "}");
  LockedPackage lock{id, version, {}};
  const Value parsed = support::json::parse(deps).value();
  for (const auto& [k, v] : parsed.items()) lock.dependencies.emplace_back(k, v.get<std::string>());
  // Keeps one lock per id, so installing com.b 1.0.0 and then 1.2.0 leaves only 1.2.0 locked.
  std::erase_if(locked_, [&](const LockedPackage& p) { return p.id == id; });
  locked_.push_back(std::move(lock));
  // Passing false leaves an earlier top-level entry in place, with its old version.
  if (top_level) {
    std::erase_if(deps_, [&](const auto& d) { return d.first == id; });
    deps_.emplace_back(id, version);
  }
  write_manifest();
}

void ChangesFixture::install_a_chain() {
  installed("com.a", "1.0.0", true);
  installed("com.b", "1.2.0", false);
  installed("com.c", "1.0.5", false);
}

void ChangesFixture::legacy_project() {
  installed("com.old", "1.0.0", true);
  write_file(project() / "Assets/OldSdk/a.cs", "old sdk");
  write_file(project() / "Assets/old.txt", "old");
  write_file(project() / "Assets/keep.txt", "keep");
  write_file(dir_ / "outside/sub/file.txt", "outside");
  // From the project folder this is ../x, one of the paths com.new lists.
  write_file(dir_ / "x", "outside x");
  // Assets must exist by now. This overload throws if the link is already there, so call
  // reset_project before setting up a second time.
  fs::create_symlink(dir_ / "outside", project() / "Assets/linked");
}

std::string ChangesFixture::summary(const std::expected<ChangePreviewV1, VpmError>& r) {
  if (!r) {
    // The first non-empty parameter wins; an error with none of the three, such as one carrying
    // only repoId, shows just its code.
    for (const char* p : {"version", "package", "reason"}) {
      if (const std::string v = param(r.error(), p); !v.empty()) return r.error().code + " " + v;
    }
    return r.error().code;
  }
  std::vector<std::string> parts;
  for (const ChangeItemV1& item : r->items) {
    parts.push_back(item.kind == ChangeKind::install ? "+" + item.package_id + "@" + item.version.value_or("-")
                                                     : "-" + item.package_id + "(" + item.reason.value_or("-") + ")");
  }
  for (const std::string& c : r->conflicts) parts.push_back("!" + c);
  if (!r->remove_legacy_files.empty()) parts.push_back("files[" + join(r->remove_legacy_files) + "]");
  if (!r->remove_legacy_folders.empty()) parts.push_back("folders[" + join(r->remove_legacy_folders) + "]");
  if (r->destructive) parts.push_back("destructive");
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace qor::pm::vpm::testing
