// The package cache and the drift check over a real BDL store and generated
// archives.

#include "provider-host/wyk_production_adapter/package_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/recipe_materials.h"
#include "provider-host/wyk_production_adapter/zip64_test_util.h"
#include "support/digest.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/zip_craft.h"

namespace qor::host::package_cache_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ProductionSource;
using testing::LibraryFixture;
using test_support::TempDir;

// Keeps the assertions below short; the text itself comes from the shared test helper.
std::string detail_of(const orchestrator::AppErrorV1& error) { return testing::error_detail(error); }

// The copy id is fixed, so two calls with the same entry give the same source id even after the
// archive was rewritten. The entry serves both as the displayed name and, in the last member, as
// the name looked up inside the archive.
ProductionSource embedded(const fs::path& archive, const std::string& entry) {
  return {embedded_source_id("cpy-1", entry), "whi-1", "Item", entry, {}, archive, entry};
}

// The data folder "wyk-production" in `dir`, and `dir` itself as the
// warehouse that holds the archives.
ProductionTrees trees_in(const TempDir& dir) {
  // The data folder lies inside the warehouse here. It is only named, not created, which the
  // standalone test relies on when it expects the folder to be absent.
  return {support::RootName::named(dir.path() / "wyk-production"), support::RootName::named(dir.path())};
}

// Directory iteration has no fixed order, hence the sort. The iterator throws when the folder does
// not exist, so a caller that expects an empty list also proves that the folder was created.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(PackageCache, StandaloneIsUsedWhereItLies) {
  TempDir dir;
  const fs::path package = dir.write("Body.unitypackage", "pkg");
  // The empty last member, the archive entry, is what makes this input a standalone package.
  const ProductionSource input{"cpy-1", "whi-1", "Item", "Body.unitypackage", {}, package, std::nullopt};
  auto path = materialize_source_package(trees_in(dir), input);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, package);
  // The standalone case must leave no trace: not even the data folder comes into being.
  EXPECT_FALSE(fs::exists(dir.path() / "wyk-production"));
}

TEST(PackageCache, EmbeddedPackagesGetNamesOfSourceAndContent) {
  TempDir dir;
  const fs::path data = dir.path() / "wyk-production";
  const fs::path archive = dir.path() / "Pack.zip";
  test_support::write_zip(archive.string(), {{"A.unitypackage", "aaa"}, {"B.unitypackage", "bbb"}});
  auto a = materialize_source_package(trees_in(dir), embedded(archive, "A.unitypackage"));
  // Both entries come from one archive, so the second half of their cache names is equal and only
  // the hash of the source id keeps them apart.
  auto b = materialize_source_package(trees_in(dir), embedded(archive, "B.unitypackage"));
  ASSERT_TRUE(a.has_value()) << detail_of(a.error());
  ASSERT_TRUE(b.has_value()) << detail_of(b.error());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(TempDir::read(*a), "aaa");
  EXPECT_EQ(TempDir::read(*b), "bbb");
  // Taken before the archive is rewritten below, as the expected name depends on the first
  // content.
  const std::string archive_sha = *support::sha256_file_hex(archive);
  // The part after the dash hashes the 64-digit text of the archive's digest, not the archive's
  // bytes a second time.
  EXPECT_EQ(*a, data / "package-cache" /
                    (support::sha256_hex(embedded_source_id("cpy-1", "A.unitypackage")) + "-" +
                     support::sha256_hex(archive_sha).substr(0, 24) + ".unitypackage"));

  // Same path and same entry, so the source id stays and only the archive digest changes; the new
  // name must come from that alone.
  test_support::write_zip(archive.string(), {{"A.unitypackage", "new"}});
  auto again = materialize_source_package(trees_in(dir), embedded(archive, "A.unitypackage"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *a);
  EXPECT_EQ(TempDir::read(*again), "new");
  // A and B of the first archive plus A of the second. The earlier extraction stays beside the new
  // one, and a leftover temporary file would make the count four.
  EXPECT_EQ(folder_names(data / "package-cache").size(), 3u);

  // The archive opens and hashes well but lacks the entry, which makes the source invalid; an
  // archive that cannot be read at all, as in the next case, is unreadable instead.
  auto missing = materialize_source_package(trees_in(dir), embedded(archive, "Gone.unitypackage"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "qor.wyk_production.source_invalid");
  auto unreadable = materialize_source_package(trees_in(dir), embedded(dir.path() / "none.zip", "A.unitypackage"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "qor.wyk_production.source_unreadable");
  EXPECT_TRUE(detail_of(unreadable.error()).starts_with("Read selected ZIP: "));
}

TEST(PackageCache, IntakeLimit) {
  TempDir dir;
  const fs::path data = dir.path() / "wyk-production";
  // Only the directory claims the size: the limit passes, the short data then fails the copy.
  const fs::path at_limit = dir.write("at.zip", testing::zip64_declared_entry("Big.unitypackage", "x", PACKAGE_INTAKE_LIMIT));
  // source_invalid rather than source_too_large proves that a declared size equal to the limit is
  // accepted: 8589934592 bytes pass the check, and the copy then fails because a single byte is
  // stored.
  auto passes = materialize_source_package(trees_in(dir), embedded(at_limit, "Big.unitypackage"));
  ASSERT_FALSE(passes.has_value());
  EXPECT_EQ(passes.error().code, "qor.wyk_production.source_invalid") << detail_of(passes.error());
  // One byte more in the declaration is enough to be refused by size, although the stored data is
  // just as short as before.
  const fs::path over = dir.write("over.zip", testing::zip64_declared_entry("Big.unitypackage", "x", PACKAGE_INTAKE_LIMIT + 1));
  auto refused = materialize_source_package(trees_in(dir), embedded(over, "Big.unitypackage"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "qor.wyk_production.source_too_large");
  EXPECT_EQ(detail_of(refused.error()),
            "One embedded UnityPackage exceeds the 8 GiB intake limit. Extract it and import it separately.");

  // A stream longer than its claim stops one byte past the limit, leaving no temporary file.
  const fs::path lying = dir.write("lying.zip", test_support::craft_zip({{"L.unitypackage", std::string(100, 'z'), 8,
                                                                          0x0800, std::nullopt, 10u, std::nullopt}}));
  // With a limit of 10 the claimed 10 bytes pass the check of the declaration, so only the count
  // kept while streaming can stop the 100 bytes, at the eleventh.
  auto streamed = materialize_source_package(trees_in(dir), embedded(lying, "L.unitypackage"), 10);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().code, "qor.wyk_production.source_too_large");
  EXPECT_EQ(detail_of(streamed.error()), "Embedded package exceeds the intake limit.");
  // The at-limit case above failed during its copy into the same folder, so this covers the
  // clean-up of both failures.
  EXPECT_TRUE(folder_names(data / "package-cache").empty());
}

TEST(PackageCache, DriftCheck) {
  LibraryFixture lib;
  const std::string item = lib.item("Body");
  const auto standalone = lib.copy(item, "Body.unitypackage", "body");
  const auto archive = lib.copy(item, "Pack.zip", test_support::zip_bytes({{"Hair.unitypackage", "hair"}}));
  const std::string hair_id = embedded_source_id(archive.copy_id, "Hair.unitypackage");
  // The digest is that of the package's own bytes. For an embedded source that means the extracted
  // entry, not the archive around it.
  orchestrator::PreparedSource body{standalone.copy_id, {}, "Body.unitypackage", "Body", support::sha256_hex("body"), {}};
  orchestrator::PreparedSource hair{hair_id, {}, "Hair.unitypackage", "Body", support::sha256_hex("hair"), {}};
  EXPECT_TRUE(check_source_drift(*lib.store, lib.trees(), {body, hair}).has_value());

  // Rewriting the stored file in place keeps the copy id and with it hair_id, so the source is
  // still offered and only its content differs.
  test_support::write_zip(archive.stored_path, {{"Hair.unitypackage", "changed"}});
  auto drift = check_source_drift(*lib.store, lib.trees(), {body, hair});
  ASSERT_FALSE(drift.has_value());
  EXPECT_EQ(drift.error().code, "qor.wyk_production.source_drift");
  // The message names the item, not the package: the changed one is Hair.unitypackage, yet both
  // packages belong to the item "Body".
  EXPECT_EQ(detail_of(drift.error()), "Body changed after preparation. Prepare the inputs again.");

  // A source gone is reported first, in the run's order, even with others changed.
  orchestrator::PreparedSource gone{"cpy-gone", {}, "Gone.unitypackage", "Gone", support::sha256_hex("g"), {}};
  // The archive still holds the changed bytes, so checking hair first would have given
  // source_drift.
  auto missing = check_source_drift(*lib.store, lib.trees(), {gone, hair});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "qor.wyk_production.source_missing");
  EXPECT_EQ(detail_of(missing.error()), "Selected local input is no longer present.");
}

// A package's digest is read below the tree that holds it: a link on the
// way to it is refused wherever it leads, a file in neither tree is no
// package of the line's.
TEST(PackageCache, ADigestIsReadBelowTheTreeThatHoldsThePackage) {
  TempDir dir;
  // Data folder and warehouse are siblings here, which leaves room for a folder that belongs to
  // neither.
  const ProductionTrees trees{support::RootName::named(dir.path() / "data"),
                              support::RootName::named(dir.path() / "warehouse")};
  const std::string bytes = "package bytes";
  dir.write("warehouse/Item/p.unitypackage", bytes);
  dir.write("data/package-cache/c.unitypackage", bytes);
  dir.write("outside/Item/p.unitypackage", "the user's bytes");
  // The link leads to a folder with a file of the same name, so following it would succeed and
  // yield a digest of the outside bytes instead of an error.
  fs::create_directory_symlink(dir.path() / "outside/Item", dir.path() / "warehouse/Linked");
  // The linked path lies below the warehouse by its spelling, so it passes the choice of tree and
  // fails with ELOOP at the link. The outside path matches no tree and gets EINVAL.
  const struct {
    fs::path file;
    int error_number;  // 0: read
  } cases[] = {
      {dir.path() / "warehouse/Item/p.unitypackage", 0},
      {dir.path() / "data/package-cache/c.unitypackage", 0},
      {dir.path() / "warehouse/Linked/p.unitypackage", ELOOP},
      {dir.path() / "outside/Item/p.unitypackage", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto digest = package_sha256(trees, c.file);
    // A successful read counts as 0, so one comparison covers both outcomes and reports the actual
    // error number when they differ.
    EXPECT_EQ(digest ? 0 : digest.error().error_number, c.error_number);
    if (digest) {
      EXPECT_EQ(*digest, support::sha256_hex(bytes));
    }
  }
}

// Drops the value type of a result, so that routes returning different types fit the one function
// signature in the table of cases.
template <typename T>
std::optional<orchestrator::AppErrorV1> error_of(const std::expected<T, orchestrator::AppErrorV1>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each route that reads a package's digest reads it below its tree. The
// listing has judged the stored files; at the hold after it, each is put
// back as a link to the same bytes outside the warehouse. The route's own
// read refuses it (the embedded archive's at "Read selected ZIP") rather than
// hashing through the link and taking the package as unchanged.
TEST(PackageCache, EveryRouteReadsThePackageBelowItsTree) {
  LibraryFixture lib;
  const std::string item = lib.item("Body");
  const std::string zip = test_support::zip_bytes({{"Hair.unitypackage", "hair"}});
  const auto standalone = lib.copy(item, "Body.unitypackage", "body");
  const auto archive = lib.copy(item, "Pack.zip", zip);
  const std::string hair_id = embedded_source_id(archive.copy_id, "Hair.unitypackage");
  // The genuine content of each stored file, kept so that every case can start from regular files
  // again.
  const std::vector<std::pair<fs::path, std::string>> stored = {{standalone.stored_path, "body"},
                                                                {archive.stored_path, zip}};
  const orchestrator::PreparedSource body{standalone.copy_id, {}, "Body.unitypackage", "Body",
                                          support::sha256_hex("body"), {}};
  const orchestrator::PreparedSource hair{hair_id, {}, "Hair.unitypackage", "Body", support::sha256_hex("hair"), {}};
  // An empty detail_starts matches any text; for those routes only the error code is checked.
  const struct {
    const char* route;
    std::function<std::optional<orchestrator::AppErrorV1>()> run;
    std::string_view detail_starts;
  } cases[] = {
      {"drift check, standalone", [&] { return error_of(check_source_drift(*lib.store, lib.trees(), {body})); }, ""},
      {"drift check, embedded", [&] { return error_of(check_source_drift(*lib.store, lib.trees(), {hair})); },
       "Read selected ZIP: "},
      {"source digest, standalone",
       [&] { return error_of(local_source_sha256(*lib.store, lib.trees(), standalone.copy_id)); }, ""},
      {"source digest, embedded", [&] { return error_of(local_source_sha256(*lib.store, lib.trees(), hair_id)); },
       "Read selected ZIP: "},
  };
  const fs::path holds = lib.dir.path() / "holds";
  // The environment belongs to the whole process, so it is set before any route thread starts and
  // removed after the last one has been joined.
  ASSERT_EQ(::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    for (const auto& [path, bytes] : stored) {
      // From the second case on, the path is a link left by the case before. Removing it deletes
      // the link itself; writing without that would go through the link into the outside file.
      fs::remove(path);
      lib.dir.write(path.lexically_relative(lib.dir.path()).string(), bytes);
    }
    std::optional<orchestrator::AppErrorV1> error;
    {
      // The hold is set up before the thread starts, so the route cannot run past the point before
      // there is something to stop it.
      test_support::FifoHold hold(holds / "local-inputs-listed");
      std::thread route([&] { error = c.run(); });
      const bool reached = hold.reached();
      // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends
      // the process. When the hold was not reached only the swap is skipped; release and join
      // still run.
      EXPECT_TRUE(reached);
      if (reached) {
        for (const auto& [path, bytes] : stored) {
          const fs::path outside = lib.dir.write("outside/" + path.filename().string(), bytes);
          fs::remove(path);
          fs::create_symlink(outside, path);
        }
      }
      hold.release();
      // The thread writes `error` by reference, so it may be read only after the join.
      route.join();
    }
    if (!error) {
      ADD_FAILURE() << "the route took the package";
      continue;
    }
    EXPECT_EQ(error->code, "qor.wyk_production.source_unreadable") << detail_of(*error);
    EXPECT_TRUE(detail_of(*error).starts_with(c.detail_starts)) << detail_of(*error);
  }
  ::unsetenv("QOR_TEST_HOLD_FOLDER");
  // Both embedded routes must fail while reading the archive, before the cache folder is made.
  EXPECT_FALSE(fs::exists(lib.data() / "package-cache"));
}

}  // namespace
}  // namespace qor::host::package_cache_test
