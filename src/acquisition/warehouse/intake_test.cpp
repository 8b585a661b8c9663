#include "acquisition/warehouse/intake.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "acquisition/warehouse/held_writes.h"
#include "acquisition/warehouse/warehouse_test_util.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/zip_craft.h"
#include "bdl-store/warehouse.h"
#include "support/digest.h"
#include "support/fs/beneath_root.h"

namespace qor::acquisition::intake_test {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(WarehouseIntake, AllowListTable) {
  DeliveryIntakeConfig config;
  const std::uint64_t max = 8'589'934'592;
  struct Case {
    std::optional<std::string> name;
    std::string path;
    std::uint64_t size;
    std::optional<std::string> reason;
  } cases[] = {
      {"a.unitypackage", "x", 1, {}},
      {"b.ZIP", "x", 1, {}},
      {"model.FBX", "x", 1, "extension \".fbx\" is not in the allowed list"},
      {"d", "x", 1, "file name carries no extension to allow-list"},
      {".zip", "x", 1, "file name carries no extension to allow-list"},
      {"e.", "x", 1, "extension \".\" is not in the allowed list"},
      {{}, "/some/where/f.zip", 1, {}},
      {"g.zip", "x", max, {}},
      {"g.zip", "x", max + 1, "size 8589934593 exceeds the allowed maximum 8589934592"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_allow_list(config, c.name, c.path, c.size), c.reason) << c.path;
}

struct Intake : testing::WarehouseFixture {
  WarehouseIntakeContext context() {
    WarehouseIntakeContext c{support::RootName::named(root), {}};
    c.config.store = store.get();
    return c;
  }
  std::expected<WarehouseImportReport, WarehouseImportError> run(const fs::path& source, bool command, bool paths,
                                                                  CancelPoll cancelled = nullptr) {
    return intake_warehouse_source(context(), support::RootName::named(source), command, paths, cancelled, nullptr);
  }
};

TEST(WarehouseIntake, FormsDifferInRulesCopiesAndExpansion) {
  Intake in;
  const fs::path src = in.dir / "Pack";
  write_file(src / "a.unitypackage", "a");
  write_file(src / "b.ZIP", test_support::craft_zip({{"x.txt", "x"}}));
  write_file(src / "c.txt", "c");
  write_file(src / "d", "d");
  write_file(src / "sub" / "x.zip", "not a zip");
  write_file(src / "sub.txt", "s");
  write_file(src / "B.txt", "B");
  fs::create_symlink(src / "c.txt", src / "link.txt");

  auto warehouse = in.run(src, false, false);
  ASSERT_TRUE(warehouse.has_value()) << warehouse.error().text;
  std::vector<std::string> imported;
  for (const auto& i : warehouse->imported) imported.push_back(i.relative_path);
  EXPECT_EQ(imported, (std::vector<std::string>{"a.unitypackage", "b.ZIP", "sub\\x.zip"}));
  EXPECT_TRUE(warehouse->expansions.empty());
  EXPECT_EQ(warehouse->entry.display_name, "Pack");
  EXPECT_EQ(warehouse->skipped.size(), 5u);

  auto command = in.run(src / "", true, false);
  ASSERT_TRUE(command.has_value()) << command.error().text;
  imported.clear();
  for (const auto& i : command->imported) imported.push_back(i.relative_path);
  // Byte order: "B.txt" before "a…", "sub.txt" before "sub\x.zip".
  EXPECT_EQ(imported, (std::vector<std::string>{"B.txt", "a.unitypackage", "b.ZIP", "c.txt", "d", "sub.txt",
                                                "sub\\x.zip"}));
  ASSERT_EQ(command->skipped.size(), 1u);
  EXPECT_EQ(command->skipped[0].relative_path, "link.txt");
  EXPECT_EQ(command->skipped[0].reason, "links/reparse points are not copied");
  EXPECT_FALSE(command->skipped[0].size_bytes);
  ASSERT_EQ(command->expansions.size(), 2u);
  EXPECT_EQ(command->expansions[0].state, ExpansionState::expanded);
  EXPECT_EQ(command->expansions[1].error_code, "qor.library.zip_invalid");
  const fs::path item = in.root / command->entry.folder_name;
  EXPECT_EQ(testing::read_file(item / "sub" / "x.zip"), "not a zip");
  for (const auto& e : fs::recursive_directory_iterator(item)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qor-import-")) << e.path();
  }
}

TEST(WarehouseIntake, SourceChecks) {
  Intake in;
  write_file(in.dir / "one" / "Avatar.UNITYPACKAGE", "pkg");
  auto single = in.run(in.dir / "one" / "Avatar.UNITYPACKAGE", true, true);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->entry.display_name, "Avatar.UNITYPACKAGE");
  ASSERT_EQ(single->imported.size(), 1u);
  EXPECT_EQ(single->imported[0].relative_path, "Avatar.UNITYPACKAGE");

  fs::create_symlink(in.dir / "one", in.dir / "linked");
  auto link = in.run(in.dir / "linked", true, true);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text, "warehouse import failed: intake requires an ordinary file or folder");

  // The root itself, a folder inside it, and a folder holding it, in every
  // mode (command form, paths mode): refused before any item is made.
  fs::create_directories(in.root / "inner");
  struct SourceCase {
    fs::path source;
    bool command_form, paths_mode;
  };
  const SourceCase refused[] = {
      {in.root, true, false},         {in.root / "inner", true, false}, {in.root / "inner", false, false},
      {in.dir, true, true},           {in.dir, true, false},            {in.dir, false, false},
      {in.root / "inner", true, true}, {in.root / "..", false, false},
  };
  for (const auto& c : refused) {
    auto r = in.run(c.source, c.command_form, c.paths_mode);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error().kind, WarehouseImportError::Kind::inside_root) << c.source;
  }
  EXPECT_EQ(bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage)->size(), 1u);  // the single file
  EXPECT_EQ(std::distance(fs::directory_iterator(in.root), fs::directory_iterator()), 2);  // its folder and inner/
  auto root_only = in.run("/", true, false);
  ASSERT_FALSE(root_only.has_value());
  EXPECT_EQ(root_only.error().kind, WarehouseImportError::Kind::no_name);

  auto cancelled = in.run(in.dir / "one", true, false, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, WarehouseImportError::Kind::cancelled);
}

// What the walk saw is what is copied: each case replaces an entry after
// the walk and before the copies (the intake held at its point), and the
// copies never carry what a link leads to, nor wait on a FIFO.
TEST(WarehouseIntake, EntriesReplacedAfterTheWalkAreNeverReadThroughALink) {
  enum class Swap { file_for_link, file_for_fifo, file_for_hard_link, folder_for_link, single_for_link };
  struct Case {
    const char* label;
    Swap swap;
    bool paths_mode;
    // The outcome: imported relative paths, the skipped one, or the failure text.
    std::vector<std::string> imported;
    std::string skipped;
    std::string failure;
  } cases[] = {
      {"a file replaced by a link to a secret", Swap::file_for_link, false, {"keep.txt", "sub\\x.txt"}, "a.txt", ""},
      {"a file replaced by a FIFO", Swap::file_for_fifo, false, {"keep.txt", "sub\\x.txt"}, "a.txt", ""},
      // A hard link is the file itself under another name: an ordinary file,
      // copied with its own bytes.
      {"a file replaced by a hard link", Swap::file_for_hard_link, false, {"a.txt", "keep.txt", "sub\\x.txt"}, "", ""},
      {"a folder on the way replaced by a link", Swap::folder_for_link, false, {"a.txt", "keep.txt"}, "sub\\x.txt", ""},
      {"a single-file source replaced by a link", Swap::single_for_link, true, {}, "",
       "warehouse import failed: intake requires an ordinary file or folder"},
  };
  // One case at a time, so that a failed assertion ends only its own case.
  const auto check = [](const Case& c) {
    SCOPED_TRACE(c.label);
    Intake in;
    const fs::path src = in.dir / "Pack";
    const fs::path outside = in.dir / "outside";
    write_file(src / "a.txt", "a");
    write_file(src / "keep.txt", "keep");
    write_file(src / "sub" / "x.txt", "x");
    write_file(outside / "secret", "SECRET");
    write_file(outside / "x.txt", "SECRET");
    write_file(outside / "a.txt", "SECRET");
    write_file(outside / "keep.txt", "SECRET");
    write_file(outside / "sub" / "x.txt", "SECRET");
    const fs::path holds = in.dir / "holds";
    ASSERT_EQ(::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1), 0);
    test_support::FifoHold hold(holds / "warehouse-intake-walked");
    const bool single = c.swap == Swap::single_for_link;
    const fs::path source = single ? src / "a.txt" : src;
    std::optional<std::expected<WarehouseImportReport, WarehouseImportError>> result;
    std::thread intake([&] { result = in.run(source, true, c.paths_mode); });
    const bool reached = hold.reached();
    EXPECT_TRUE(reached);
    if (reached) {
      switch (c.swap) {
        case Swap::file_for_link:
          fs::remove(src / "a.txt");
          fs::create_symlink(outside / "secret", src / "a.txt");
          break;
        case Swap::file_for_fifo:
          fs::remove(src / "a.txt");
          EXPECT_EQ(::mkfifo((src / "a.txt").c_str(), 0600), 0);
          break;
        case Swap::file_for_hard_link:
          fs::remove(src / "a.txt");
          fs::create_hard_link(outside / "secret", src / "a.txt");
          break;
        case Swap::folder_for_link:
          fs::rename(src / "sub", in.dir / "sub-was");
          fs::create_directory_symlink(outside, src / "sub");
          break;
        case Swap::single_for_link:
          fs::remove(src / "a.txt");
          fs::create_symlink(outside / "secret", src / "a.txt");
          break;
      }
    }
    hold.release();
    intake.join();
    ::unsetenv("QOR_TEST_HOLD_FOLDER");
    ASSERT_TRUE(result.has_value());
    if (!c.failure.empty()) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().text, c.failure);
    } else {
      ASSERT_TRUE(result->has_value()) << result->error().text;
      std::vector<std::string> imported;
      for (const auto& i : (*result)->imported) imported.push_back(i.relative_path);
      EXPECT_EQ(imported, c.imported);
      if (c.skipped.empty()) {
        EXPECT_TRUE((*result)->skipped.empty());
      } else {
        ASSERT_EQ((*result)->skipped.size(), 1u);
        EXPECT_EQ((*result)->skipped[0].relative_path, c.skipped);
        EXPECT_EQ((*result)->skipped[0].reason, "links/reparse points are not copied");
        EXPECT_FALSE((*result)->skipped[0].size_bytes);
      }
    }
    // Only the hard link, an ordinary file of the source, brings the bytes
    // it holds; nothing reached through a link does.
    for (const auto& e : fs::recursive_directory_iterator(in.root)) {
      if (!e.is_regular_file()) continue;
      const bool hard_link = c.swap == Swap::file_for_hard_link && e.path().filename() == "a.txt";
      EXPECT_EQ(testing::read_file(e.path()) == "SECRET", hard_link) << e.path();
    }
  };
  for (const Case& c : cases) check(c);
}

// The store keeps paths as UTF-8 text: a file whose path is no UTF-8 would
// merge with its neighbour into one U+FFFD name. The source is refused
// before the item exists, in every form; a link with such a name is only
// skipped, as every link is.
TEST(WarehouseIntake, NamesThatAreNoUtf8RefuseTheSourceBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    const char* shown;
  } cases[] = {
      {"two names apart by a byte", {"\xfe.txt", "\xff.txt"}, "\xef\xbf\xbd.txt"},
      {"a folder's name", {"ok.txt", "\xfe/a.zip"}, "\xef\xbf\xbd\\a.zip"},
  };
  for (const Case& c : cases) {
    for (const bool command_form : {true, false}) {
      Intake in;
      const fs::path src = in.dir / "Pack";
      for (const auto& f : c.files) write_file(src / f, "x");
      auto r = in.run(src, command_form, false);
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().kind, WarehouseImportError::Kind::io) << c.label;
      EXPECT_EQ(r.error().text, std::string("warehouse import failed: file name is not valid UTF-8, so it cannot be "
                                            "recorded: ") + c.shown)
          << c.label;
      EXPECT_TRUE(bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage)->empty())
          << c.label;
      EXPECT_TRUE(!fs::exists(in.root) || fs::is_empty(in.root)) << c.label;
    }
  }
  Intake in;
  write_file(in.dir / "Pack" / "a.txt", "a");
  fs::create_symlink(in.dir / "Pack" / "a.txt", in.dir / "Pack" / "\xfe");
  auto linked = in.run(in.dir / "Pack", true, false);
  ASSERT_TRUE(linked.has_value()) << linked.error().text;
  ASSERT_EQ(linked->skipped.size(), 1u);
  EXPECT_EQ(linked->skipped[0].reason, "links/reparse points are not copied");
  EXPECT_EQ(linked->imported.size(), 1u);
}


// The copies of each batch made durable before the store names them: a wait
// for each file's data, then the folders whose entries changed (each one
// where one fsync commits only what it is given; the folder last renamed
// into where it commits everything before it), and only then the record,
// which waits for several batches. A wait that fails still records the
// batches checked before it and leaves its own batch unrecorded, with no
// temporary file left, in both forms.
TEST(WarehouseIntake, ABatchIsRecordedOnlyAfterItsFilesAndNamesAreFlushed) {
  struct Case {
    const char* label;
    bool ordered;
    bool command_form;
  } cases[] = {
      {"fsync each, command form", false, true},
      {"fsync each, warehouse form", false, false},
      {"one commit, command form", true, true},
      {"one commit, warehouse form", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Intake in;
    const fs::path src = in.dir / "Pack";
    std::vector<std::string> names;
    for (int folder = 0; folder < 2; ++folder) {
      for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%03d.unitypackage", folder, i);
        write_file(src / name, name);
        std::string relative = name;
        std::ranges::replace(relative, '/', '\\');
        names.push_back(relative);
      }
    }
    intake_ordered_journal = c.ordered;
    // Batches of 512 files whatever this machine's descriptor limit.
    const testing::SeamSetting share(DescriptorShare::size_for_tests, std::optional<std::size_t>(1024));
    std::vector<std::string> waits;
    std::size_t copies_at_first_wait_of_second_batch = 1;
    intake_flush_fault = [&](std::string_view what) {
      if (what == "file " + names[512]) {
        copies_at_first_wait_of_second_batch =
            bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage)->front().artifacts.size();
      }
      waits.emplace_back(what);
      return false;
    };
    auto report = in.run(src, c.command_form, false);
    ASSERT_TRUE(report.has_value()) << report.error().text;
    EXPECT_EQ(report->imported.size(), 600u);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 512; ++i) expected.push_back("file " + names[i]);
    if (c.ordered) {
      expected.push_back("folder d1");
    } else {
      for (const char* f : {"folder d0", "folder d1", "folder ", "warehouse root"}) expected.push_back(f);
    }
    for (std::size_t i = 512; i < 600; ++i) expected.push_back("file " + names[i]);
    expected.push_back("folder d1");
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(copies_at_first_wait_of_second_batch, 0u);

    // A failing wait in the second batch: the first, checked but not yet
    // recorded, is recorded all the same.
    Intake failing;
    for (const auto& n : names) {
      std::string path = n;
      std::ranges::replace(path, '\\', '/');
      write_file(failing.dir / "Pack" / path, n);
    }
    intake_flush_fault = [&](std::string_view what) { return what == "file " + names[560]; };
    auto failed = failing.run(failing.dir / "Pack", c.command_form, false);
    intake_flush_fault = nullptr;
    intake_ordered_journal.reset();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, WarehouseImportError::Kind::io);
    auto items = bdl::list_warehouse_items(*failing.store, bdl::ArtifactMode::use_original_unitypackage);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    ASSERT_EQ(items->front().artifacts.size(), 512u);
    EXPECT_EQ(items->front().artifacts.back().relative_path, names[511]);
    std::vector<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(failing.root / items->front().folder_name)) {
      if (e.is_regular_file()) on_disk.push_back(e.path().filename().string());
    }
    for (const auto& f : on_disk) EXPECT_FALSE(f.starts_with(".qor-import-")) << f;
    // The command form renames a copy onto its name only once it is on
    // disk; the warehouse form writes at the name, which stays unrecorded.
    EXPECT_EQ(on_disk.size(), c.command_form ? 512u : 600u);
  }
}

// The copies recorded, each with the digest of the bytes at its stored path.
std::vector<std::string> recorded_true_copies(const Intake& in) {
  auto items = bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage);
  EXPECT_TRUE(items.has_value());
  std::vector<std::string> recorded;
  for (const auto& item : *items) {
    auto copies = bdl::list_artifact_copies(*in.store, item.warehouse_item_id);
    EXPECT_TRUE(copies.has_value());
    for (const auto& copy : *copies) {
      recorded.push_back(copy.relative_path);
      EXPECT_EQ(support::sha256_prefixed(testing::read_file(copy.stored_path)), copy.artifact_sha256)
          << copy.stored_path;
    }
  }
  return recorded;
}

// What the store records is what stands at the name. While a batch waits
// for its files' data, another program puts a file of the same size in
// place of b's: over its temporary name, or over its copy at its own name
// (the warehouse form), where the batch then renames or checks by name; or,
// once b's batch was checked and while it waits for its record, over its
// copy, as the next batch is written. The store records a and nothing of b
// or after it, and the intake fails as a copy whose check failed. A copy
// written with no name has nothing to put in place of: a file planted at
// its destination's name is replaced, as a rename onto the name replaces
// it, and every copy is recorded.
TEST(WarehouseIntake, AFilePutInPlaceOfAWrittenCopyIsNeverRecorded) {
  enum class Plant { over_temporary, over_copy, at_destination, after_check };
  struct Case {
    const char* label;
    bool command_form;
    bool unnamed;
    Plant plant;
  } cases[] = {
      {"temporary names, one renamed over", true, false, Plant::over_temporary},
      {"warehouse form, a copy renamed over", false, false, Plant::over_copy},
      {"no names, one planted at the destination", true, true, Plant::at_destination},
      {"no names, a checked copy renamed over", true, true, Plant::after_check},
      {"warehouse form, a checked copy renamed over", false, false, Plant::after_check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Intake in;
    const fs::path src = in.dir / "Pack";
    const bool later = c.plant == Plant::after_check;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
      if (later || name[0] <= 'c') write_file(src / (std::string(name) + ".unitypackage"), std::string(4, name[0]));
    }
    intake_unnamed_files = c.unnamed;
    // Two descriptors for the first file (its own, its folder's), one for
    // each after it: batches of a, b, c and of d, e, f.
    const testing::SeamSetting share(DescriptorShare::size_for_tests,
                                     later ? std::optional<std::size_t>(4) : DescriptorShare::size_for_tests);
    bool planted = false;
    intake_flush_fault = [&](std::string_view what) {
      if (what != (later ? "file d.unitypackage" : "file b.unitypackage")) return false;
      const fs::path item = in.root / bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage)
                                          ->front()
                                          .folder_name;
      write_file(in.dir / "planted", "XXXX");
      if (later) {
        EXPECT_EQ(testing::read_file(item / "b.unitypackage"), "bbbb");
        fs::rename(in.dir / "planted", item / "b.unitypackage");
        planted = true;
        return false;
      }
      for (const auto& e : fs::directory_iterator(item)) {
        const bool temporary = e.path().filename().string().starts_with(".qor-import-");
        EXPECT_EQ(temporary, c.plant == Plant::over_temporary) << e.path();
        if (c.plant != Plant::at_destination && testing::read_file(e.path()) == "bbbb") {
          fs::rename(in.dir / "planted", e.path());
          planted = true;
        }
      }
      if (c.plant == Plant::at_destination) {
        fs::rename(in.dir / "planted", item / "b.unitypackage");
        planted = true;
      }
      return false;
    };
    auto report = in.run(src, c.command_form, false);
    intake_flush_fault = nullptr;
    intake_unnamed_files.reset();
    EXPECT_TRUE(planted);
    const bool replaced = c.plant == Plant::at_destination;
    if (replaced) {
      ASSERT_TRUE(report.has_value()) << report.error().text;
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().kind, WarehouseImportError::Kind::size_mismatch);
      EXPECT_EQ(report.error().text, "copied b.unitypackage is 4 bytes, source reported 4");
    }
    auto items = bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(recorded_true_copies(in), (replaced ? std::vector<std::string>{"a.unitypackage", "b.unitypackage", "c.unitypackage"}
                                 : std::vector<std::string>{"a.unitypackage"}));
    for (const auto& e : fs::directory_iterator(in.root / items->front().folder_name)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".qor-import-")) << e.path();
    }
  }
}

// Under a low descriptor limit, one intake of files each in a folder of its
// own, and three such intakes at once, hold their written files and folders
// within the limit: each succeeds with every copy recorded.
TEST(WarehouseIntake, ImportsStayWithinTheDescriptorLimitAloneAndSideBySide) {
  constexpr int kFiles = 160;
  for (const int intakes : {1, 3}) {
    SCOPED_TRACE(std::to_string(intakes) + " at once");
    Intake in;
    std::vector<fs::path> sources;
    for (int s = 0; s < intakes; ++s) {
      sources.push_back(in.dir / ("Pack" + std::to_string(s)));
      for (int i = 0; i < kFiles; ++i) {
        write_file(sources.back() / ("d" + std::to_string(i)) / "f.unitypackage", std::to_string(i));
      }
    }
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = 192;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::expected<WarehouseImportReport, WarehouseImportError>> reports(
        sources.size(), std::unexpected(WarehouseImportError{}));
    {
      std::vector<std::jthread> running;
      for (std::size_t s = 0; s < sources.size(); ++s) {
        running.emplace_back([&, s] { reports[s] = in.run(sources[s], true, false); });
      }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    for (const auto& report : reports) {
      ASSERT_TRUE(report.has_value()) << report.error().text;
      EXPECT_EQ(report->imported.size(), std::size_t{kFiles});
    }
    EXPECT_EQ(recorded_true_copies(in).size(), sources.size() * kFiles);
  }
}

// A source nested 2,000 folders deep, its path below the source three times
// PATH_MAX, is imported at a descriptor limit of 256, as `cp -a` copies it:
// the walk holds one folder of the way open, and comes back to a folder for
// its next one by its names. Each copy stands at its path in the item folder.
TEST(WarehouseIntake, ASourceNestedThousandsDeepIsImportedAtALowLimit) {
  Intake in;
  auto top = support::BeneathDir::open_root(support::RootName::named(in.dir));
  ASSERT_TRUE(top);
  // Trees this deep are removed below their open roots, however the test
  // ends: a removal by path cannot reach them.
  struct RemoveDeepTrees {
    const support::BeneathDir& top;
    ~RemoveDeepTrees() {
      EXPECT_TRUE(top.remove_tree("Pack"));
      EXPECT_TRUE(top.remove_tree("warehouse"));
    }
  } remove_deep_trees{*top};
  std::string way = "Pack", relative;
  std::vector<std::string> expected;  // relative paths, in the store's form
  const auto put = [&](const std::string& folder, const std::string& store_form, const std::string& name) {
    ASSERT_TRUE(top->make_folders(folder));
    ASSERT_TRUE(top->write_file(folder + "/" + name, store_form, 0644, false));
    expected.push_back(store_form.empty() ? name : store_form + "\\" + name);
  };
  for (int depth = 1; depth <= 2000; ++depth) {
    way += "/level";
    relative += relative.empty() ? "level" : "\\level";
    if (depth == 1 || depth == 2000) put(way, relative, "f.bin");
    // A second folder beside the way on: the walk comes back for it.
    if (depth == 1000) put(way + "/side", relative + "\\side", "g.bin");
  }
  ASSERT_GT(way.size(), std::size_t{PATH_MAX} * 2);
  std::ranges::sort(expected);
  std::expected<WarehouseImportReport, WarehouseImportError> report = std::unexpected(WarehouseImportError{});
  {
    const test_support::SoftDescriptorLimit limit(256);
    ASSERT_TRUE(limit.ok());
    report = in.run(in.dir / "Pack", true, false);
  }
  ASSERT_TRUE(report.has_value()) << report.error().text;
  std::vector<std::string> imported;
  for (const auto& i : report->imported) imported.push_back(i.relative_path);
  EXPECT_EQ(imported, expected);
  EXPECT_TRUE(report->skipped.empty());
  auto item = support::BeneathDir::open_root(support::RootName::named(in.root / report->entry.folder_name));
  ASSERT_TRUE(item);
  for (const std::string& copy : expected) {
    std::string path = copy;
    std::ranges::replace(path, '\\', '/');
    auto file = item->open_for_reading(path);
    ASSERT_TRUE(file) << file.error().message;
    std::string bytes(copy.size() + 1, '\0');
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(file->get(), bytes.data(), bytes.size()))));
    EXPECT_EQ(bytes, copy.substr(0, copy.rfind('\\')));
  }
}

// What is recorded is where the copies stand: once files are written, the
// item folder (or the warehouse root) is renamed aside and a link to a
// folder of the user's put at its name. The copies land in the folder moved
// aside, nothing is recorded at the linked path, the intake fails, and
// nothing of the user's is read or changed.
TEST(WarehouseIntake, CopiesAreNeverRecordedWhereTheyDoNotStand) {
  struct Case {
    const char* label;
    bool command_form;
    bool move_root;
    const char* text;  // after "warehouse import failed: "
  } cases[] = {
      {"item folder, command form", true, false, "item folder {} no longer stands at its name"},
      {"item folder, warehouse form", false, false, "item folder {} no longer stands at its name"},
      {"warehouse root, command form", true, true, "the warehouse root no longer stands at its name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Intake in;
    const fs::path src = in.dir / "Pack";
    for (int i = 0; i < 5; ++i) write_file(src / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i) + ".unitypackage"), "x");
    const fs::path user = in.dir / "user";
    write_file(user / "mine.txt", "mine");
    const testing::SeamSetting share(DescriptorShare::size_for_tests, std::optional<std::size_t>(4));
    std::string folder_name;
    intake_flush_fault = [&](std::string_view what) {
      if (!folder_name.empty() || !what.starts_with("file ")) return false;
      folder_name =
          bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage)->front().folder_name;
      const fs::path moved = c.move_root ? in.root : in.root / folder_name;
      fs::rename(moved, in.dir / "aside");
      fs::create_directory_symlink(user, moved);
      return false;
    };
    auto report = in.run(src, c.command_form, false);
    intake_flush_fault = nullptr;
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind, WarehouseImportError::Kind::io);
    std::string text = c.text;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, folder_name);
    EXPECT_EQ(report.error().text, "warehouse import failed: " + text);
    EXPECT_TRUE(recorded_true_copies(in).empty());
    EXPECT_EQ(testing::WarehouseFixture::tree(user), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(testing::WarehouseFixture::tree(c.move_root ? in.dir / "aside" / folder_name : in.dir / "aside"),
              (std::vector<std::string>{"d0/", "d0/f0.unitypackage", "d0/f2.unitypackage", "d0/f4.unitypackage", "d1/",
                                        "d1/f1.unitypackage", "d1/f3.unitypackage"}));
  }
}

// Progress and expansions come in the order of one file at a time: each
// file's report once the store holds it, a ZIP's expansion before the next
// file, and a file copied in 16 MiB steps reporting those steps after every
// earlier file's report.
TEST(WarehouseIntake, ProgressComesInTheOrderOfOneFileAtATimeAfterEachRecord) {
  Intake in;
  const fs::path src = in.dir / "Pack";
  struct Expected {
    std::uint64_t files, bytes;
    bool recorded;  // a file's own report: its copy is in the store by then
  };
  std::vector<Expected> expected;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a/f%03d.bin", i);
    write_file(src / name, std::string(static_cast<std::size_t>(i + 1), 'a'));
    expected.push_back({static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(i + 1), true});
  }
  const std::string zip = test_support::craft_zip({{"x.txt", "xx"}, {"y.txt", "yyy"}});
  write_file(src / "b.zip", zip);
  expected.push_back({1, 2, false});
  expected.push_back({2, 5, false});
  expected.push_back({301, zip.size(), true});
  const std::size_t big = (std::size_t{1} << 24) + 1;
  write_file(src / "c.bin", std::string(big, 'c'));
  expected.push_back({301, std::uint64_t{1} << 24, false});
  expected.push_back({302, big, true});
  write_file(src / "d.bin", "d");
  expected.push_back({303, 1, true});

  std::vector<Expected> seen;
  ExpansionProgress progress = [&](std::uint64_t files, std::uint64_t bytes) {
    std::size_t originals = 0;
    auto items = bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage);
    for (const auto& a : items->front().artifacts) originals += a.relative_path.starts_with("expanded") ? 0 : 1;
    const std::size_t at = seen.size();
    seen.push_back({files, bytes, at < expected.size() && expected[at].recorded && originals >= files});
  };
  auto report =
      intake_warehouse_source(in.context(), support::RootName::named(src), true, false, nullptr, progress);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].files, expected[i].files) << i;
    EXPECT_EQ(seen[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(seen[i].recorded, expected[i].recorded) << i;
  }
  ASSERT_EQ(report->expansions.size(), 1u);
  EXPECT_EQ(report->expansions[0].state, ExpansionState::expanded);
}

// A cancellation between files ends the intake once the files copied before
// it are recorded: none is lost with the batch it was in.
TEST(WarehouseIntake, ACancellationStillRecordsTheFilesCopiedBeforeIt) {
  Intake in;
  const fs::path src = in.dir / "Pack";
  for (int i = 0; i < 10; ++i) write_file(src / ("f" + std::to_string(i) + ".bin"), std::to_string(i));
  int polls = 0;
  // One poll before anything, one per entry walked, then one before each
  // file (a file read whole in one read is asked nothing more).
  auto cancelled = in.run(src, true, false, [&] { return ++polls > 1 + 10 + 5; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, WarehouseImportError::Kind::cancelled);
  auto items = bdl::list_warehouse_items(*in.store, bdl::ArtifactMode::use_original_unitypackage);
  ASSERT_EQ(items->size(), 1u);
  std::vector<std::string> recorded;
  for (const auto& a : items->front().artifacts) recorded.push_back(a.relative_path);
  EXPECT_EQ(recorded, (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin", "f3.bin", "f4.bin"}));
  EXPECT_EQ(testing::WarehouseFixture::tree(in.root / items->front().folder_name), recorded);
}

}  // namespace
}  // namespace qor::acquisition
