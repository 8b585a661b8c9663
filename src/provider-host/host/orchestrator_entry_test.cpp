/*
 * Exercises the drive listing, the editors-root setting, the environment service and the sampling
 * loop by calling their functions directly, without starting the program. The service tests run
 * against the task store that HostFixture holds, so one of them can damage that journal on disk
 * and watch the start fail. The sampling tests replace the machine's counters with StillSources
 * and its standard streams with pipes. They ignore SIGPIPE themselves because orchestrator_main,
 * which normally does so, is not called here. Who owns which pipe end matters in both, since the
 * loop's input watcher is a detached thread.
 */
#include "provider-host/host/orchestrator_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/faces/environment_service.h"
#include "provider-host/host/host_test_util.h"
#include "support/sqlite/sqlite.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::host::orchestrator_entry_test {
namespace {

namespace oc = orchestrator;
using namespace std::chrono_literals;

// Bit 0 is A, so C is 4, D is 8 and the two together make the mask 12. Takes upper-case letters: a
// lower-case one would shift by 32 or more.
constexpr std::uint32_t bit(char letter) { return 1u << (letter - 'A'); }

TEST(OrchestratorEntry, DriveListingLines) {
  struct Case {
    std::uint32_t mask;
    std::string line;
  };
  // A drive text ends in one backslash, and JSON escapes it, hence the two in these raw strings.
  const Case cases[] = {
      {bit('C') | bit('D'), R"({"schemaVersion":"0.1","drives":["C:\\","D:\\"]})"},
      {bit('A') | bit('Z'), R"({"schemaVersion":"0.1","drives":["A:\\","Z:\\"]})"},
      // Bits past Z are not drives.
      {bit('C') | (1u << 26) | (1u << 31), R"({"schemaVersion":"0.1","drives":["C:\\"]})"},
      {0, R"({"schemaVersion":"0.1","drives":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_listing_line(drive_texts_from_mask(c.mask)), c.line) << c.mask;
}

TEST(OrchestratorEntry, EditorsRootVariableReplacesTheHubFolderWhenSetAtAll) {
  EnvironmentLocations defaults;
  defaults.hub_editors_folder = "/opt/hub/Editor";
  defaults.vcc_settings_files = {"/data/local/VRChatCreatorCompanion/settings.json", "/data/roaming/settings.json"};
  struct Case {
    std::optional<std::string> value;
    std::string folder;
  };
  // Unset keeps the default folder, while a variable set to the empty text still replaces it.
  // Treating empty as unset would fail the second case.
  const Case cases[] = {{std::nullopt, "/opt/hub/Editor"}, {"", ""}, {"/srv/editors", "/srv/editors"}};
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The lookup gives the same answer whatever name it is asked for, so the list of names is what
    // proves that no other variable is consulted.
    auto settings = orchestrator_environment_settings(defaults, [&](std::string_view name) {
      asked.emplace_back(name);
      return c.value;
    });
    EXPECT_EQ(settings.locations.hub_editors_folder, c.folder) << c.value.value_or("<unset>");
    EXPECT_EQ(settings.locations.vcc_settings_files, defaults.vcc_settings_files);
    EXPECT_EQ(settings.settings_candidates, defaults.vcc_settings_files);
    EXPECT_EQ(asked, std::vector<std::string>{"QOR_UNITY_EDITORS_ROOT"});
  }
}

TEST(OrchestratorEntry, EnvironmentServiceRestoresTheJournalIntoItsOwnRuntime) {
  testing::HostFixture f;
  // Leaves an unfinished task in the journal before the service exists, as a host that stopped
  // midway would.
  testing::add_task(*f.state.task_store, "env-1", "corr-1", {oc::TaskState::preparing});
  EnvironmentSettings settings;
  settings.locations.hub_editors_folder = "/e";
  // 1700000000123 milliseconds after the epoch is 2023-11-14T22:13:20.123Z, the capture time
  // expected at the end.
  auto clock = std::make_shared<support::ManualClock>(support::SystemTime(std::chrono::milliseconds(1700000000123)));
  auto service = new_environment_service(f.state.task_store, settings, clock);
  ASSERT_TRUE(service) << service.error().message();
  auto runtime = (*service)->task_runtime();
  ASSERT_NE(runtime, nullptr);
  // Asks the service's runtime, not the store: the task is found there because building the
  // service loaded it from the journal.
  auto restored = oc::get_task(*runtime, "env-1");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, oc::TaskState::preparing);
  // Restoring keeps the stored state but marks the task as asked to stop.
  EXPECT_TRUE(restored->stop_requested);
  EXPECT_EQ((*service)->settings().locations.hub_editors_folder, "/e");
  EXPECT_EQ((*service)->play_settings().locations.hub_editors_folder, "/e");

  // The observation: our own VPM client, the settings' locations, and a
  // registry even when the settings hold none.
  const auto& facade = (*service)->facade();
  EXPECT_EQ(facade.vpm_library, "qor-vpm-lib");
  EXPECT_EQ(facade.vpm_library_version, QOR_VERSION);
  EXPECT_EQ(facade.locations.hub_editors_folder, "/e");
  ASSERT_NE(facade.locations.registry, nullptr);
  ASSERT_NE(facade.process_runner, nullptr);
  ASSERT_NE(facade.vcc_settings_reader, nullptr);

  // All 23 items, stamped by the service's clock.
  auto snapshot = (*service)->capture_environment_snapshot();
  ASSERT_TRUE(snapshot.items.is_array());
  ASSERT_EQ(snapshot.items.size(), 23u);
  EXPECT_EQ(snapshot.items[0]["checkId"], "steam");
  // The root "/e" shows that the configured editors folder reached the check itself, not just the
  // settings.
  EXPECT_EQ(snapshot.items[19], support::json::parse(R"({"schemaVersion":1,"checkId":"unity_editors","zone":"create",)"
                                                     R"("presence":"not_detected","errorCode":null,"facts":{"root":"/e"}})")
                                    .value());
  EXPECT_EQ(snapshot.items[22]["checkId"], "disk_space");
  EXPECT_EQ(snapshot.captured_at, "2023-11-14T22:13:20.123Z");
}

TEST(OrchestratorEntry, EnvironmentServiceFailsWithTheJournal) {
  testing::HostFixture f;
  {
    // A second connection to the journal file removes the table behind the open store. The block
    // closes that connection and the folder before the service is built.
    const std::filesystem::path journal = f.state.task_store->path();
    auto folder = support::BeneathDir::open_root(support::RootName::named(journal.parent_path()));
    ASSERT_TRUE(folder);
    auto db = support::sqlite::Database::open(*folder, journal.filename().string());
    ASSERT_TRUE(db);
    // With foreign keys on, SQLite deletes a table's rows before dropping it, and rows that refer
    // to them could make the drop fail.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF; DROP TABLE tasks"));
  }
  auto service = new_environment_service(f.state.task_store, EnvironmentSettings{});
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().message().find("tasks"), std::string::npos) << service.error().message();
}

// A sampler source with one fixed adapter and processor reading.
class StillSources : public pm::ResourceSources {
 public:
  class Query : public pm::CounterQuery {
   public:
    bool collect() override { return true; }
    std::vector<pm::CounterItem> engine_items() override { return {}; }
    std::vector<pm::CounterItem> memory_items() override { return {}; }
    // This reading becomes "cpuUsagePercent":12.5 in the expected sample line.
    pm::CounterValue processor() override { return {true, true, 12.5}; }
  };
  std::unique_ptr<pm::CounterQuery> open_counter_query() override { return std::make_unique<Query>(); }
  // With no adapters the sample's "gpus" is the empty array.
  std::vector<pm::GpuAdapter> enumerate_gpu_adapters() override { return {}; }
};

// Owns both ends, 0 for reading and 1 for writing. An end set to -1 is closed already or belongs
// to someone else, and the destructor leaves it alone.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int i) {
    ::close(fds[i]);
    // Without this the destructor would close the number again, by then perhaps another open file.
    fds[i] = -1;
  }
};

TEST(OrchestratorEntry, ObservationStopsAfterOneByteOfInput) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out;
  std::FILE* sink = ::fdopen(out.fds[1], "w");
  ASSERT_NE(sink, nullptr);
  out.fds[1] = -1;  // owned by the stream now
  StillSources sources;
  std::expected<void, std::string> result;
  // The call blocks until input arrives, so it needs a thread of its own while the test writes to
  // the pipe.
  std::thread observer([&] { result = observe_system_resources(sources, in.fds[0], sink, 20ms); });
  // Two bytes, so that the test can tell a watcher that takes one from a watcher that drains the
  // pipe.
  ASSERT_EQ(::write(in.fds[1], "xy", 2), 2);
  // The watcher raises the stop flag after its read has returned, so past this join it no longer
  // competes for the input.
  observer.join();
  // Closes the write end too. If the stop came before the first sample the pipe is empty, and the
  // read below then returns 0 instead of blocking.
  std::fclose(sink);
  EXPECT_TRUE(result);
  std::string text(4096, '\0');
  const auto n = ::read(out.fds[0], text.data(), text.size());
  ASSERT_GE(n, 0);
  text.resize(static_cast<std::size_t>(n));
  // Whatever was written are whole sample lines.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    // A line here is 34 characters, so the first line feed is at 34 and the second line starts at
    // 35.
    EXPECT_EQ(text.substr(at, text.find('\n', at) - at), R"({"cpuUsagePercent":12.5,"gpus":[]})");
  }
  // One byte read, the rest left for whoever reads next.
  char rest = 0;
  EXPECT_EQ(::read(in.fds[0], &rest, 1), 1);
  EXPECT_EQ(rest, 'y');
}

TEST(OrchestratorEntry, ObservationEndsWithTheErrorOfAClosedOutput) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out;
  std::FILE* sink = ::fdopen(out.fds[1], "w");
  ASSERT_NE(sink, nullptr);
  out.fds[1] = -1;
  // With no reader left, the first flush fails with EPIPE, which is error 32 on Linux.
  out.close_end(0);
  StillSources sources;
  // Nothing arrives before the write fails, so the input watcher outlives the
  // observation and cannot be joined: the read end is its own from here on,
  // never closed under its read, and the end of input below ends it.
  const int watched = in.fds[0];
  in.fds[0] = -1;
  // Can run on the test's own thread, because the failed write ends the loop without any input.
  auto result = observe_system_resources(sources, watched, sink, 20ms);
  std::fclose(sink);
  in.close_end(1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace qor::host
