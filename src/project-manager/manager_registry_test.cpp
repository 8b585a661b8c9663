/*
 * Runs the registry reader against database files written into a scratch folder. It covers the
 * mutex name, the cases that give an empty list, the order and filtering of documents, the error
 * wrapping and the waiting on a held mutex. Each test owns a RegistryHome, whose mutex folder lies
 * inside its scratch folder, so tests neither block each other nor meet a mutex of the real
 * system. The last test goes through the vpm backend instead of calling the reader directly.
 */
#include "project-manager/manager_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "project-manager/litedb_test_util.h"
#include "project-manager/vpm/registered_projects.h"
#include "project-manager/vpm/vpm_test_util.h"
#include "tests/support/source_texts.h"

namespace qor::pm::manager_registry_test {
namespace {

using namespace std::chrono_literals;
using namespace litedb::test_util;
using vpm::testing::Scratch;
using vpm::testing::write_file;

// One test's Creator Companion folder with its own mutex folder. `scratch` must stay declared
// before `options`, since members are initialised in that order and the mutex folder is derived
// from it.
struct RegistryHome {
  Scratch scratch;
  ManagerRegistryOptions options{
      platform::named_mutex_folder_at(support::testing::SourceTexts::configured((scratch / "mutexes").string())), 5s};
  std::filesystem::path home() const { return scratch / "VRChatCreatorCompanion"; }
  std::filesystem::path file() const { return home() / "vcc.liteDb"; }
  void write(const std::string& bytes) const { write_file(file(), bytes); }
  // Uses the same path text the reader builds from folder and file name; a different spelling
  // would digest to another mutex, and the held-mutex tests would no longer block the reader.
  std::string mutex_name() const { return manager_registry_mutex_name(file().string()); }
};

// Puts "_id" in front of the given fields, so each test spells out only the fields it is about.
std::string project_doc(std::int32_t id, std::vector<BsonField> fields) {
  fields.insert(fields.begin(), bson_int32("_id", id));
  return bson_document(fields);
}

// Checks the whole error, not just the reason, because every failure of the reader must look the
// same to callers except for that text.
void expect_load_failed(const vpm::VpmError& error, std::string_view reason) {
  EXPECT_EQ(error.code, "qor.vpm.project_load_failed");
  EXPECT_EQ(error.category, orchestrator::ErrorCategory::external_failure);
  EXPECT_EQ(error.message_key, "errors.vpm.projectLoadFailed");
  EXPECT_EQ(error.correlation_id, "corr-vpm-lib");
  EXPECT_EQ(vpm::testing::param(error, "reason"), reason);
}

// The fixed digest guards the exact recipe. A change to the lower-casing, the encoding or the text
// around the digest would still give a valid name, but one that no other program locks.
TEST(ManagerRegistry, MutexNameDigestsTheLowerCasedPath) {
  const std::string expected = "Global\\f94a7c577ec67960d162e870869fd64082310ddc.Mutex";
  EXPECT_EQ(manager_registry_mutex_name("C:\\Users\\a\\AppData\\Local\\VRChatCreatorCompanion\\vcc.liteDb"), expected);
  EXPECT_EQ(manager_registry_mutex_name("c:\\users\\a\\appdata\\local\\vrchatcreatorcompanion\\vcc.litedb"), expected);
  // Full case mapping: "İ" lower-cases to "i̇", not to "i".
  EXPECT_NE(manager_registry_mutex_name("/home/İ/vcc.liteDb"), manager_registry_mutex_name("/home/i/vcc.liteDb"));
  // Letters outside ASCII must fold too; an ASCII-only lower-casing would keep these two names
  // apart.
  EXPECT_EQ(manager_registry_mutex_name("/home/Ä/vcc.liteDb"), manager_registry_mutex_name("/home/ä/vcc.liteDb"));
}

// The accepted name holds each kind of allowed character. The last case shows that a backslash is
// allowed only as part of the prefix.
TEST(ManagerRegistry, MutexNamesAreChecked) {
  EXPECT_TRUE(check_registry_mutex_name("Global\\ab-C.9_x.Mutex"));
  EXPECT_EQ(check_registry_mutex_name("Local\\abc").error(), "Global Mutex is only supported");
  EXPECT_EQ(check_registry_mutex_name("Global\\a b").error(), "Invalid character in mutex name");
  EXPECT_EQ(check_registry_mutex_name("Global\\a\\b").error(), "Invalid character in mutex name");
}

// Three states count as "nothing registered": no file, an empty file, and a database that lacks
// the collection. The document in "settings" has a string "Path", so it would show up if the
// reader ignored collection names.
TEST(ManagerRegistry, NoRegistryFileGivesNoProjects) {
  RegistryHome h;
  auto none = read_manager_project_registry(h.home(), h.options);
  ASSERT_TRUE(none) << vpm::testing::param(none.error(), "reason");
  EXPECT_TRUE(none->empty());
  // Nor does an empty file, which LiteDB takes for a new database.
  h.write("");
  auto fresh = read_manager_project_registry(h.home(), h.options);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  // A file there without a "projects" collection is no failure either.
  h.write(write_litedb_file({{"settings", {project_doc(1, {bson_string("Path", "x")})}}}));
  auto empty = read_manager_project_registry(h.home(), h.options);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Of six documents only 1, 5 and 6 survive: the others hold a number, no "Path" at all, or null.
// With reverse_placement set the result must still follow the documents' order.
TEST(ManagerRegistry, ProjectsInDocumentOrderWithoutStringPaths) {
  RegistryHome h;
  h.write(write_litedb_file({{"projects",
                              {project_doc(1, {bson_string("Path", "C:\\Avatars\\Alpha")}),
                               project_doc(2, {bson_int32("Path", 5)}),
                               project_doc(3, {bson_string("Name", "no path")}),
                               project_doc(4, {bson_null("Path")}),
                               project_doc(5, {bson_string("Path", "D:\\Work\\Beta\\")}),
                               project_doc(6, {bson_string("Path", "/")})},
                              8000,
                              /*reverse_placement=*/true}}));
  auto projects = read_manager_project_registry(h.home(), h.options);
  ASSERT_TRUE(projects) << vpm::testing::param(projects.error(), "reason");
  EXPECT_EQ(*projects, (std::vector<ManagerProjectEntry>{
                           {"C:\\Avatars\\Alpha", "Alpha"}, {"D:\\Work\\Beta\\", "Beta"}, {"/", ""}}));
}

// Covers two stages, a file that reads well but does not parse, and a file that cannot be read at
// all.
TEST(ManagerRegistry, FailuresAreProjectLoadErrors) {
  RegistryHome h;
  h.write("{\"projects\": []}");
  auto not_litedb = read_manager_project_registry(h.home(), h.options);
  ASSERT_FALSE(not_litedb);
  expect_load_failed(not_litedb.error(), "opening the manager project registry: not a LiteDB file");

  // A read that fails for another reason than absence (a link loop).
  std::filesystem::remove(h.file());
  // The name has to be free before the link can be made, and the link's relative target is the
  // link itself. Opening it gives ELOOP, which is number 40 on Linux.
  ASSERT_EQ(::symlink("vcc.liteDb", h.file().c_str()), 0);
  auto looping = read_manager_project_registry(h.home(), h.options);
  ASSERT_FALSE(looping);
  expect_load_failed(looping.error(),
                     "opening the manager project registry: Too many levels of symbolic links (os error 40)");
}

// The reader must wait for the holder and then succeed, not fail at once or read past the mutex.
TEST(ManagerRegistry, HeldMutexDelaysTheRead) {
  RegistryHome h;
  h.write(write_litedb_file({{"projects", {project_doc(1, {bson_string("Path", "/p/proj/")})}}}));
  auto held = platform::NamedMutex::acquire(h.mutex_name(), 0ms, h.options.mutex_folder);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(200ms);
    // Set before the mutex is let go, so a reader that got the mutex afterwards is certain to see
    // true.
    released = true;
    // Assigning an error destroys the held mutex object, and that is what releases it.
    held = std::unexpected(platform::NamedMutexError{});
  });
  auto projects = read_manager_project_registry(h.home(), h.options);
  // Loaded before the join; after it the flag would be true even if the reader had never waited.
  const bool after_release = released.load();
  holder.join();
  ASSERT_TRUE(projects);
  EXPECT_TRUE(after_release);
  EXPECT_EQ(*projects, (std::vector<ManagerProjectEntry>{{"/p/proj/", "proj"}}));
}

// The holder never lets go within the test, so the read can end only through its own limit, cut
// here from 5 s to 100 ms to keep the test short.
TEST(ManagerRegistry, HungHolderEndsInTheBoundedWaitError) {
  RegistryHome h;
  h.write(write_litedb_file({{"projects", {}}}));
  auto held = platform::NamedMutex::acquire(h.mutex_name(), 0ms, h.options.mutex_folder);
  ASSERT_TRUE(held);
  h.options.mutex_wait = 100ms;
  auto timed_out = read_manager_project_registry(h.home(), h.options);
  ASSERT_FALSE(timed_out);
  expect_load_failed(timed_out.error(),
                     "opening the manager project registry: timed out waiting for the manager registry mutex");
}

// The backend is opened once and the file is then replaced. The second call reports the new
// content, which shows that the list is read from disk on each call and that the reader's error
// arrives unchanged.
TEST(ManagerRegistry, VpmBackendPassesTheRegistryOfItsHomeThrough) {
  RegistryHome h;
  h.write(write_litedb_file({{"projects", {project_doc(1, {bson_string("Path", "C:\\Avatars\\Alpha")})}}}));
  auto backend = vpm::vpm_backend_open(named(h.home()));
  ASSERT_TRUE(backend);
  auto projects = vpm::vpm_list_registered_projects(*backend, h.options);
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<ManagerProjectEntry>{{"C:\\Avatars\\Alpha", "Alpha"}}));

  h.write("not a database");
  auto failed = vpm::vpm_list_registered_projects(*backend, h.options);
  ASSERT_FALSE(failed);
  expect_load_failed(failed.error(), "opening the manager project registry: not a LiteDB file");
}

}  // namespace
}  // namespace qor::pm
