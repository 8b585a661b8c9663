#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "acquisition/warehouse/warehouse_test_util.h"
#include "tests/support/zip_craft.h"
#include "acquisition/warehouse/zip_intake.h"
#include "bdl-store/archive_members.h"

// Whole-file-system flushes made anywhere in this test program, counted in
// place of being made. An expansion waits for what it wrote and nothing
// else: it makes none.
namespace qor::acquisition::zip_intake_test {
std::atomic<int> whole_file_system_flushes{0};
}  // namespace qor::acquisition::zip_intake_test

extern "C" int syncfs(int) noexcept {
  ++qor::acquisition::zip_intake_test::whole_file_system_flushes;
  return 0;
}
extern "C" void sync() noexcept { ++qor::acquisition::zip_intake_test::whole_file_system_flushes; }

namespace qor::acquisition::zip_intake_test {
namespace {

using test_support::CraftedEntry;
using test_support::craft_zip;
using testing::WarehouseFixture;

TEST(ZipNames, NormalizeEntryPathFollowsThePathRules) {
  const std::string long_name(2048, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> expected;  // none: zip_unsafe_path
  } cases[] = {
      {"dir\\x.txt", "dir/x.txt"}, {"docs/", "docs"},   {"a//b", {}},       {"/a", {}},
      {"a/./b", {}},               {"a/../b", {}},      {"C:/a", {}},       {"a:b", {}},
      {"name.", {}},               {"name ", {}},       {long_name + "a", {}}, {long_name + "/", long_name},
      {"aux.txt", {}},             {"Con", {}},         {"com1.dat", {}},   {"LPT9", {}},
      {"CONOUT$", {}},             {"COM\u00B9", {}},   {"COM0", "COM0"},   {"console.txt", "console.txt"},
      {".gitignore", ".gitignore"}, {"", {}},           {"a\x01" "b", {}},  {"a\u0085b", {}},
      {"q?.txt", {}},              {"x/y/z.txt", "x/y/z.txt"}, {"a//", {}},
  };
  for (const auto& c : cases) {
    auto got = normalize_entry_path(c.name);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), "zip_unsafe_path");
    }
  }
}

TEST(ZipNames, ZipExtensionAndNameDecoding) {
  for (auto [path, zip] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"a.zip", true}, {"A.ZIP", true}, {"sub\\b.Zip", true}, {"a.zipx", false}, {"zip", false},
           {".zip", false}, {"a.tar.gz", false}, {"..", false}}) {
    EXPECT_EQ(is_zip_extension(path), zip) << path;
  }
  EXPECT_EQ(decode_entry_name("Ünïcode/a.txt"), "Ünïcode/a.txt");
  EXPECT_EQ(decode_entry_name("\x83\x65\x83\x58\x83\x67.txt"), "テスト.txt");  // CP932
  EXPECT_EQ(decode_entry_name("a\x81"), "a\u00FC");                           // not CP932 either: CP437
}

struct Expander : WarehouseFixture {
  bdl::ArtifactCopy copy;
  ExpansionProgress progress;
  std::filesystem::path target() const {
    return std::filesystem::path(copy.stored_path).parent_path() / "expanded" / copy.copy_id;
  }
  std::filesystem::path expansion() const { return std::filesystem::path(copy.stored_path).parent_path() / "expanded"; }
  ExpansionReport expand(const std::string& bytes, CancelPoll cancelled = nullptr) {
    copy = store_copy("pack.zip", bytes);
    return again(std::move(cancelled));
  }
  ExpansionReport again(CancelPoll cancelled = nullptr) {
    return expand_archive(*store, support::RootName::named(root), copy, "2026-02-03T04:05:06.007Z", cancelled,
                          progress);
  }
};

TEST(ZipExpansion, ExpandsFilesRecordsMembersAndCountsCandidates) {
  Expander e;
  auto report = e.expand(craft_zip({{"docs/", ""},
                                    {"docs/readme.txt", "read me"},
                                    {"Model.UnityPackage", "pkg", 0},
                                    {"x/y/z.txt", std::string(100000, 'z')},
                                    {"a/", ""},
                                    {"A/b.txt", "b", 8, 0, 0100644}}));
  EXPECT_EQ(report.state, ExpansionState::expanded);
  EXPECT_EQ(report.files, 4u);
  EXPECT_EQ(report.unitypackage_candidates, 1u);
  EXPECT_FALSE(report.error_code);
  EXPECT_EQ(WarehouseFixture::tree(e.target()),
            (std::vector<std::string>{"A/", "A/b.txt", "Model.UnityPackage", "a/", "docs/", "docs/readme.txt", "x/",
                                      "x/y/", "x/y/z.txt"}));
  EXPECT_EQ(testing::read_file(e.target() / "docs/readme.txt"), "read me");
  auto members = bdl::list_archive_members(*e.store, e.copy.copy_id);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[2].member_path, "docs/readme.txt");
  EXPECT_EQ((*members)[2].stored_path, (e.target() / "docs/readme.txt").string());
  auto copies = bdl::list_artifact_copies(*e.store, e.copy.warehouse_item_id);
  ASSERT_TRUE(copies.has_value());
  EXPECT_EQ(copies->size(), 5u);

  // Untouched, the expansion is done again and the old folder goes.
  auto second = e.again();
  EXPECT_EQ(second.state, ExpansionState::expanded);
  EXPECT_EQ(WarehouseFixture::tree(e.expansion()).size(), 10u);  // the copy's folder and its nine paths

  // A user's edit, addition or link stops a third expansion; nothing moves.
  testing::write_file(e.target() / "docs/readme.txt", "edited");
  auto third = e.again();
  EXPECT_EQ(third.state, ExpansionState::failed);
  EXPECT_EQ(third.error_code, "qor.library.expansion_content_changed");
  EXPECT_EQ(testing::read_file(e.target() / "docs/readme.txt"), "edited");
  testing::write_file(e.target() / "docs/readme.txt", "read me");
  std::filesystem::remove(e.target() / "x/y/z.txt");  // a deleted member is no obstacle
  EXPECT_EQ(e.again().state, ExpansionState::expanded);
  std::filesystem::create_symlink("/etc/hostname", e.target() / "link");
  EXPECT_EQ(e.again().error_code, "qor.library.expansion_content_changed");
}

TEST(ZipExpansion, EmptyArchiveExpandsToAnEmptyFolder) {
  Expander e;
  auto report = e.expand(craft_zip({}));
  EXPECT_EQ(report.state, ExpansionState::expanded);
  EXPECT_EQ(report.files, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(e.target()));
}

TEST(ZipExpansion, RefusedArchivesLeaveNoFilesAndRecordTheFailure) {
  std::vector<CraftedEntry> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), "", 0});
  // 10,000 entries pass the count; the encrypted last one then stops the plan.
  std::vector<CraftedEntry> ten_thousand(many.begin(), many.end() - 1);
  ten_thousand.back().flags = 1;
  const std::uint32_t big = 4294967294u;  // two of these and 4 bytes make exactly 8 GiB
  struct Case {
    std::string what;
    std::string bytes;
    std::string code;
  } cases[] = {
      {"10,001 entries", craft_zip(many), "zip_limit_exceeded"},
      {"10,000 entries", craft_zip(ten_thousand), "zip_encrypted"},
      {"8 GiB + 1 declared",
       craft_zip({{"a", "", 0, 0, {}, big}, {"b", "", 0, 0, {}, big}, {"c", "", 0, 0, {}, 5}}),
       "zip_limit_exceeded"},
      // Exactly 8 GiB passes the plan; the short data then fails the write.
      {"8 GiB declared", craft_zip({{"a", "", 0, 0, {}, big}, {"b", "", 0, 0, {}, big}, {"c", "", 0, 0, {}, 4}}),
       "zip_invalid"},
      {"case collision", craft_zip({{"Readme.txt", "a"}, {"README.TXT", "b"}}), "zip_path_collision"},
      {"file above a file", craft_zip({{"a", "a"}, {"a/b.txt", "b"}}), "zip_path_collision"},
      {"encrypted last entry", craft_zip({{"a.txt", "a"}, {"b.txt", "b", 8, 1}}), "zip_encrypted"},
      {"symbolic link", craft_zip({{"a.txt", "a"}, {"l", "target", 0, 0, 0120777}}), "zip_unsafe_path"},
      {"unsafe name", craft_zip({{"../evil.txt", "x"}}), "zip_unsafe_path"},
      {"bzip2 method", craft_zip({{"a.txt", "a"}, {"b.txt", "b", 12}}), "zip_unsupported"},
      {"bad CRC", craft_zip({{"a.txt", "hello", 8, 0, {}, {}, 1234}}), "zip_invalid"},
      {"data shorter than declared", craft_zip({{"a.txt", "hello", 0, 0, {}, 9}}), "zip_invalid"},
      {"not an archive", "plain bytes", "zip_invalid"},
      {"name holding a NUL byte", craft_zip({{std::string("a\0b.txt", 7), "x"}}), "zip_unsafe_path"},
  };
  for (const auto& c : cases) {
    Expander e;
    auto report = e.expand(c.bytes);
    EXPECT_EQ(report.state, ExpansionState::failed) << c.what;
    EXPECT_EQ(report.error_code, "qor.library." + c.code) << c.what;
    EXPECT_EQ(report.files, 0u);
    EXPECT_EQ(WarehouseFixture::tree(e.expansion()), std::vector<std::string>{}) << c.what;
  }
}

// Where entry `index`'s header starts in a crafted archive whose data holds
// no signature: the local header (`signature` "PK\3\4") or the central one
// ("PK\1\2").
std::size_t header_at(const std::string& bytes, std::string_view signature, int index) {
  std::size_t at = bytes.find(signature);
  for (int i = 0; i < index; ++i) at = bytes.find(signature, at + 1);
  return at;
}

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Appends each (value, width in bytes) field, little-endian.
void append_fields(std::string& bytes, std::initializer_list<std::pair<std::uint64_t, int>> fields) {
  for (const auto& [value, width] : fields) {
    bytes.append(static_cast<std::size_t>(width), '\0');
    put_le(bytes, bytes.size() - static_cast<std::size_t>(width), value, width);
  }
}

// A one-entry stored archive in the ZIP64 form: both headers give the sizes
// (and the central one the local header's offset) as 0xFFFFFFFF, with the
// real values in their ZIP64 extra fields, and a ZIP64 end record, found
// through its locator, gives the directory.
std::string zip64_archive(const std::string& name, const std::string& data) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const std::uint64_t wide = 0xFFFFFFFF;
  const std::uint64_t size = data.size();
  std::string out;
  // Local header: version 4.5, no flags, stored, a date; the sizes in the extra field.
  append_fields(out, {{0x04034b50, 4}, {45, 2}, {0, 2}, {0, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {wide, 4}, {wide, 4},
                      {name.size(), 2}, {20, 2}});
  out += name;
  append_fields(out, {{1, 2}, {16, 2}, {size, 8}, {size, 8}});
  out += data;
  const std::size_t directory = out.size();
  // Central header: the sizes and the local header's offset in the extra field.
  append_fields(out, {{0x02014b50, 4}, {45, 2}, {45, 2}, {0, 2}, {0, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {wide, 4},
                      {wide, 4}, {name.size(), 2}, {28, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 4}, {wide, 4}});
  out += name;
  append_fields(out, {{1, 2}, {24, 2}, {size, 8}, {size, 8}, {0, 8}});
  const std::size_t end64 = out.size();
  append_fields(out, {{0x06064b50, 4}, {44, 8}, {45, 2}, {45, 2}, {0, 4}, {0, 4}, {1, 8}, {1, 8},
                      {end64 - directory, 8}, {directory, 8}});
  append_fields(out, {{0x07064b50, 4}, {0, 4}, {end64, 8}, {1, 4}});
  append_fields(out, {{0x06054b50, 4}, {0, 2}, {0, 2}, {0xFFFF, 2}, {0xFFFF, 2}, {wide, 4}, {wide, 4}, {0, 2}});
  return out;
}

TEST(ZipExpansion, Zip64ArchiveIsFoundThroughItsExtraFields) {
  Expander e;
  auto report = e.expand(zip64_archive("docs/wide.txt", "sixty-four"));
  EXPECT_EQ(report.state, ExpansionState::expanded) << report.error_code.value_or("");
  EXPECT_EQ(report.files, 1u);
  EXPECT_EQ(testing::read_file(e.target() / "docs/wide.txt"), "sixty-four");
}

// A local header that disagrees with the central directory refuses the
// archive while planning: the sound first entry is never written.
TEST(ZipExpansion, BrokenLocalHeaderIsRefusedBeforeAnyFileIsWritten) {
  const std::string sound = craft_zip({{"a.txt", "first", 0}, {"b.txt", "second", 0}});
  const std::size_t local = header_at(sound, "PK\3\4", 1);
  const std::size_t central = header_at(sound, "PK\1\2", 1);
  struct Case {
    std::string what;
    std::size_t at;  // where in the sound archive
    std::uint32_t value;
    int width;
  } cases[] = {
      {"local signature", local + 2, 0x0807, 2},
      {"local name bytes", local + 30, 'c', 1},
      {"local name length", local + 26, 6, 2},
      {"local method", local + 8, 8, 2},
      {"local header alone marked encrypted", local + 6, 1, 2},
      {"local header beyond the archive", central + 42, 0x7FFFFFF0, 4},
      {"data running into the central directory", central + 20, 64, 4},
  };
  for (const auto& c : cases) {
    Expander e;
    std::string bytes = sound;
    put_le(bytes, c.at, c.value, c.width);
    std::vector<std::uint64_t> progress;
    e.progress = [&](std::uint64_t files, std::uint64_t) { progress.push_back(files); };
    auto report = e.expand(bytes);
    EXPECT_EQ(report.state, ExpansionState::failed) << c.what;
    EXPECT_EQ(report.error_code, "qor.library.zip_invalid") << c.what;
    EXPECT_EQ(progress, std::vector<std::uint64_t>{}) << c.what;
    EXPECT_EQ(WarehouseFixture::tree(e.expansion()), std::vector<std::string>{}) << c.what;
  }
  Expander e;
  std::vector<std::uint64_t> progress;
  e.progress = [&](std::uint64_t files, std::uint64_t) { progress.push_back(files); };
  EXPECT_EQ(e.expand(sound).state, ExpansionState::expanded);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 2}));
}

TEST(ZipExpansion, CancelledWhileWritingLeavesNoTemporaryFolder) {
  Expander e;
  std::atomic<int> polls = 0;
  // The planning pass polls once per entry; cancel in the writing pass.
  auto report = e.expand(craft_zip({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}),
                         [&] { return ++polls > 5; });
  EXPECT_EQ(report.state, ExpansionState::cancelled);
  EXPECT_EQ(report.error_code, "qor.library.cancelled");
  EXPECT_EQ(WarehouseFixture::tree(e.expansion()), std::vector<std::string>{});
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The swap at the end of an expansion failing at each of its steps: the
// earlier expansion is put back when it can be; when putting it back fails,
// it is left in the old folder and the expansion reports that recovery is
// needed. The store keeps the earlier members throughout.
TEST(ZipExpansion, FailedSwapRestoresTheEarlierExpansionOrSaysSo) {
  struct Case {
    bool earlier;                   // an earlier expansion is in place
    std::set<std::string> faults;   // the swap steps that fail
    std::string code;
    std::string folders;            // what the expansion folder holds afterwards
  } cases[] = {
      {true, {"set_aside"}, "expansion_io_failed", "target:earlier"},
      {true, {"swap_in"}, "expansion_io_failed", "target:earlier"},
      {true, {"swap_in", "restore"}, "expansion_recovery_required", "old:earlier"},
      {true, {"record"}, "expansion_store_failed", "target:earlier"},
      {true, {"record", "take_back"}, "expansion_recovery_required", "old:earlier target:new"},
      {true, {"record", "restore"}, "expansion_recovery_required", "old:earlier"},
      {false, {"swap_in"}, "expansion_io_failed", ""},
      {false, {"record"}, "expansion_store_failed", ""},
      {false, {"record", "take_back"}, "expansion_recovery_required", "target:new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " after " + *c.faults.begin() + (c.earlier ? " with an earlier expansion" : ""));
    Expander e;
    e.copy = e.store_copy("pack.zip", craft_zip({{"d/a.txt", "a"}, {"b.txt", "b"}}));
    ino_t earlier = 0;
    if (c.earlier) {
      ASSERT_EQ(e.again().state, ExpansionState::expanded);
      earlier = inode_of(e.target() / "d/a.txt");
    }
    const auto members = bdl::list_archive_members(*e.store, e.copy.copy_id);
    ASSERT_TRUE(members.has_value());
    expansion_swap_fault = [&](std::string_view step) { return c.faults.contains(std::string(step)); };
    const ExpansionReport report = e.again();
    expansion_swap_fault = nullptr;
    EXPECT_EQ(report.state, ExpansionState::failed);
    EXPECT_EQ(report.error_code, "qor.library." + c.code);
    std::vector<std::string> folders;
    if (std::filesystem::exists(e.expansion())) {
      for (const auto& entry : std::filesystem::directory_iterator(e.expansion())) {
        const std::string name = entry.path().filename().string();
        const std::string role = name == e.copy.copy_id                ? "target"
                                 : name.starts_with(".qor-expand-old-") ? "old"
                                                                        : "temp";
        const bool whole = WarehouseFixture::tree(entry.path()) == std::vector<std::string>{"b.txt", "d/", "d/a.txt"};
        folders.push_back(role + ":" + (!whole ? "partial" : inode_of(entry.path() / "d/a.txt") == earlier ? "earlier" : "new"));
      }
    }
    std::ranges::sort(folders);
    std::string joined;
    for (const auto& f : folders) joined += (joined.empty() ? "" : " ") + f;
    EXPECT_EQ(joined, c.folders);
    EXPECT_EQ(bdl::list_archive_members(*e.store, e.copy.copy_id).value(), *members);
  }
}

// Every member file the expansion wrote is waited for before the folder is
// swapped in, and the swap's names are fsync'ed before the store records the
// members. Where one fsync commits every earlier change in order, that one
// fsync after the swap makes the members durable; elsewhere every member and
// every folder made is fsync'ed before the swap. A wait that fails ends the
// expansion with nothing in place and nothing recorded. No wait is a flush
// of the whole file system, which would wait on every other program's writes.
TEST(ZipExpansion, WaitsForWhatItWroteBeforeTheSwapAndTheRecord) {
  const std::string archive = craft_zip({{"d/", ""}, {"d/e/a.txt", "a"}, {"b.txt", "b"}, {"x/c.txt", "c"}});
  const std::string members = "member d/e/a.txt|member b.txt|member x/c.txt";
  const std::string folders = "|folder x|folder d/e|folder d|folder ";
  struct Case {
    bool one_commit;
    std::string fault;  // the wait that fails; empty: none
    std::string asked;  // the seams' questions, in order
  } cases[] = {
      {true, "", members + "|swap_in|expansion folder|record"},
      {true, "member b.txt", "member d/e/a.txt|member b.txt"},
      {true, "expansion folder", members + "|swap_in|expansion folder|take_back"},
      {false, "", members + folders + "|swap_in|expansion folder|base folder|record"},
      {false, "member b.txt", "member d/e/a.txt|member b.txt"},
      {false, "folder d", members + "|folder x|folder d/e|folder d"},
      {false, "base folder", members + folders + "|swap_in|expansion folder|base folder|take_back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.one_commit ? "one commit, " : "fsync each, ") + (c.fault.empty() ? "no failure" : c.fault));
    Expander e;
    std::string asked;
    const auto ask = [&](std::string_view what) {
      asked += (asked.empty() ? "" : "|") + std::string(what);
      return what == c.fault;
    };
    expansion_ordered_journal = c.one_commit;
    expansion_flush_fault = ask;
    expansion_swap_fault = ask;
    const int flushes_before = whole_file_system_flushes;
    const ExpansionReport report = e.expand(archive);
    expansion_flush_fault = nullptr;
    expansion_swap_fault = nullptr;
    expansion_ordered_journal.reset();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(whole_file_system_flushes, flushes_before);
    if (c.fault.empty()) {
      EXPECT_EQ(report.state, ExpansionState::expanded);
      EXPECT_EQ(WarehouseFixture::tree(e.target()),
                (std::vector<std::string>{"b.txt", "d/", "d/e/", "d/e/a.txt", "x/", "x/c.txt"}));
      continue;
    }
    EXPECT_EQ(report.error_code, "qor.library.expansion_io_failed");
    EXPECT_EQ(WarehouseFixture::tree(e.expansion()), std::vector<std::string>{});
    EXPECT_EQ(bdl::list_archive_members(*e.store, e.copy.copy_id).value().size(), 0u);
  }

  // More members than are held open at once: each is still waited for, once,
  // in writing order, before the swap; a second expansion finds the
  // expansion folder in place and has no base folder to flush.
  std::vector<CraftedEntry> many;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    many.push_back({"m/f" + std::to_string(i), std::to_string(i)});
    expected += "member m/f" + std::to_string(i) + "|";
  }
  expected += "folder m|folder |set_aside|swap_in|expansion folder|record";
  Expander e;
  e.copy = e.store_copy("pack.zip", craft_zip(many));
  ASSERT_EQ(e.again().state, ExpansionState::expanded);
  std::string asked;
  const auto ask = [&](std::string_view what) {
    asked += (asked.empty() ? "" : "|") + std::string(what);
    return false;
  };
  expansion_ordered_journal = false;
  expansion_flush_fault = ask;
  expansion_swap_fault = ask;
  const int flushes_before = whole_file_system_flushes;
  const ExpansionReport report = e.again();
  expansion_flush_fault = nullptr;
  expansion_swap_fault = nullptr;
  expansion_ordered_journal.reset();
  EXPECT_EQ(report.files, 300u);
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(whole_file_system_flushes, flushes_before);
}

TEST(ZipExpansion, ChangedArchiveOrMissingCopyIsRefused) {
  Expander e;
  e.copy = e.store_copy("pack.zip", craft_zip({{"a.txt", "a"}}));
  testing::write_file(e.copy.stored_path, craft_zip({{"b.txt", "b"}}));
  auto changed = e.again();
  EXPECT_EQ(changed.error_code, "qor.library.expansion_content_changed");
  EXPECT_FALSE(std::filesystem::exists(e.expansion()));

  Expander gone;
  gone.copy = gone.store_copy("pack.zip", craft_zip({{"a\\b.txt", "x"}, {"a/B.TXT", "y"}}));
  ASSERT_TRUE(bdl::delete_artifact_copy(*gone.store, gone.copy.copy_id).has_value());
  EXPECT_EQ(gone.again().error_code, "qor.library.expansion_state_unconfirmed");
}

TEST(ZipExpansion, StoredPathOutsideTheRootIsUnsafe) {
  Expander e;
  e.copy = e.store_copy("pack.zip", craft_zip({{"a.txt", "a"}}));
  const auto outside = e.dir / "outside.zip";
  std::filesystem::copy_file(e.copy.stored_path, outside);
  e.copy.stored_path = outside.string();
  e.copy.relative_path = "outside.zip";
  EXPECT_EQ(e.again().error_code, "qor.library.zip_unsafe_path");
  std::filesystem::remove(std::filesystem::path(e.copy.stored_path));
  std::filesystem::create_symlink("/etc/hostname", outside);
  EXPECT_EQ(e.again().error_code, "qor.library.zip_unsafe_path");
}

}  // namespace
}  // namespace qor::acquisition
