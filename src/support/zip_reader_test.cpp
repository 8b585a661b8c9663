/*
 * Builds small archives in temporary folders, opens and expands them, and compares the files on
 * disk, the messages and the fault kinds with what is expected. The name rules are also tested on
 * their own, without an archive. Refusal tests look at the output folder as well as the error,
 * because an archive refused by the checks must leave nothing behind. The oversized stream runs in
 * a forked child, since the limits set there would otherwise stay with the test process. Expansion
 * goes mostly through expand_into, which needs its folder to exist already.
 */
#include "support/zip_reader.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_craft.h"

namespace qor::support::zip::zip_reader_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::TestEntry;
using test_support::write_zip;

// Every path below `root`, "/" after folders.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  // Directory iteration has no fixed order, so the list is sorted to compare with a literal one.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZipEntryComponents, NamesAsTheChecksTakeThem) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // empty: refused
  };
  // Accepted names show both separators, the dropped trailing "/" and the dropped "." components.
  // Of the refused ones, "c:x" has no separator after its colon, "a/../b" would stay inside the
  // folder but is refused all the same, and "./" has nothing left once its "." is dropped.
  const std::vector<Case> cases = {
      {"a", {"a"}},
      {"a/b.txt", {"a", "b.txt"}},
      {"a\\b.txt", {"a", "b.txt"}},
      {"dir/", {"dir"}},
      {"./a/./b", {"a", "b"}},
      {"../x", {}},
      {"/x", {}},
      {"\\x", {}},
      {"C:\\x", {}},
      {"c:x", {}},
      {"\\\\server\\share\\x", {}},
      {"a\\..\\..\\x", {}},
      {"a/../b", {}},
      {"a//b", {}},
      {"", {}},
      {"./", {}},
  };
  for (const Case& c : cases) {
    auto parts = zip_entry_components(c.name);
    if (c.parts.empty()) {
      EXPECT_FALSE(parts) << c.name;
    } else {
      ASSERT_TRUE(parts) << c.name << ": " << parts.error();
      EXPECT_EQ(*parts, c.parts) << c.name;
    }
  }
}

// expand_zip into the folder `out`, opened as the callers open theirs.
std::expected<void, ZipError> expand_into(const ZipReader& reader, const fs::path& out, const ExpandLimits& limits = {}) {
  // A folder that cannot be opened comes back as a `write` fault, so it is not mistaken for a
  // refused archive or a passed limit.
  auto folder = BeneathDir::open_root(RootName::named(out));
  if (!folder) return std::unexpected(ZipError{folder.error().message, ZipFault::write});
  return expand_zip(reader, *folder, limits);
}

TEST(ZipReader, ExpandsStoredAndDeflatedEntriesWithFolders) {
  TempDir dir;
  // More than three times the 65536-byte buffer of ZipReader::read, so the file is put together
  // from at least four pieces.
  const std::string big(200000, 'z');
  // The numbers are the method, 0 stored and 8 Deflate, and then the Unix mode. One name uses "\"
  // and has to end up below the same Runtime folder that the entry before it names.
  write_zip((dir / "a.zip").string(), {{"package.json", "{\"name\":\"p\"}", 0},
                                       {"Runtime/", "", 0, 040755},
                                       {"Runtime\\Big.cs", big, 8},
                                       {"Editor/Deep/x.txt", "x", 8}});
  auto reader = ZipReader::open(RootName::named(dir / "a.zip"));
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), 4u);
  EXPECT_TRUE(reader->entries()[1].directory);
  EXPECT_EQ(reader->entries()[2].method, kMethodDeflate);
  fs::create_directory(dir / "out");
  ASSERT_TRUE(expand_into(*reader, dir / "out"));
  // Six paths from four entries: Editor/ and Editor/Deep/ have no entry of their own and are made
  // for x.txt. Upper case sorts before lower case, which puts package.json last.
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"Editor/", "Editor/Deep/", "Editor/Deep/x.txt", "Runtime/",
                                                          "Runtime/Big.cs", "package.json"}));
  EXPECT_EQ(test_support::read_file(dir / "out" / "Runtime" / "Big.cs"), big);
  EXPECT_EQ(test_support::read_file(dir / "out" / "package.json"), "{\"name\":\"p\"}");
}

// Many cases start with a harmless ok.txt. An expansion that checked entries while writing would
// leave that file behind, and the test for an empty folder would fail.
TEST(ZipReader, RefusesHostileArchivesBeforeWritingAnything) {
  struct Case {
    const char* label;
    std::vector<TestEntry> entries;
    const char* message_part;
  };
  // The mode 0120777 marks a symbolic link, with the target as its data. "a/b" and "a\b" differ as
  // stored, so libzip opens that archive and the clash shows up only after normalising. The last
  // two cases hold the same pair of paths in both orders, which different tests in
  // check_zip_entries catch.
  const std::vector<Case> cases = {
      {"parent", {{"ok.txt", "1"}, {"../x", "evil"}}, "\"..\" in name"},
      {"absolute", {{"ok.txt", "1"}, {"/x", "evil"}}, "absolute name"},
      {"drive", {{"ok.txt", "1"}, {"C:\\x", "evil"}}, "drive letter"},
      {"backslash parent", {{"ok.txt", "1"}, {"a\\..\\..\\x", "evil"}}, "\"..\" in name"},
      {"link", {{"ok.txt", "1"}, {"l", "/etc/passwd", 0, 0120777}}, "link entries"},
      {"method", {{"ok.txt", "1"}, {"b.bin", "data", 12}}, "compression method 12"},
      {"duplicate", {{"a.txt", "1"}, {"a.txt", "2"}}, "already exists"},  // libzip refuses it on opening
      {"duplicate after backslash", {{"a/b", "1"}, {"a\\b", "2"}}, "duplicate entry a/b"},
      {"below a file", {{"a", "1"}, {"a/b", "2"}}, "below the file entry a"},
      {"file over folder", {{"a/b", "1"}, {"a", "2"}}, "duplicate entry a"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_zip((dir / "h.zip").string(), c.entries);
    fs::create_directory(dir / "out");
    auto reader = ZipReader::open(RootName::named(dir / "h.zip"));
    // Folds a failed open and a failed expansion into one result, as the repeated name is refused
    // on opening and others only by the entry checks.
    auto expanded = reader ? expand_into(*reader, dir / "out") : std::expected<void, ZipError>(std::unexpected(reader.error()));
    ASSERT_FALSE(expanded) << c.label;
    EXPECT_NE(expanded.error().message.find(c.message_part), std::string::npos)
        << c.label << ": " << expanded.error().message;
    EXPECT_TRUE(fs::is_empty(dir / "out")) << c.label;
    // This is where "../x" and "a\..\..\x" would land if they were followed from the output
    // folder.
    EXPECT_FALSE(fs::exists(dir / "x")) << c.label;
  }
}

// Kept on request, repeated names are listed in their places and each is
// read by its own index; the entry checks still refuse them.
TEST(ZipReader, RepeatedNamesOpenOnlyWhenKept) {
  TempDir dir;
  dir.write("twice.zip", test_support::craft_zip({{.name = "a.txt", .data = "first"},
                                                   {.name = "b.txt", .data = "other"},
                                                   {.name = "a.txt", .data = "second!"}}));
  // The same file is opened both ways, so the option alone makes the difference.
  ASSERT_FALSE(ZipReader::open(RootName::named(dir / "twice.zip")));
  auto reader = ZipReader::open(RootName::named(dir / "twice.zip"), {.repeated_names = true});
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<std::string> seen;
  // The two a.txt entries hold different data; a lookup by name instead of by index would return
  // the same text for both.
  for (const ZipEntry& e : reader->entries()) {
    std::string data;
    ASSERT_TRUE(reader->read(e, [&](std::string_view bytes) {
      data += bytes;
      return true;
    }));
    seen.push_back(e.name + "=" + data);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt=first", "b.txt=other", "a.txt=second!"}));
  const auto checked = check_zip_entries(*reader);
  ASSERT_FALSE(checked);
  // The first a.txt is the name as stored, the second the normalised path.
  EXPECT_EQ(checked.error().message, "a.txt: duplicate entry a.txt");
  // Other damage still keeps the archive shut.
  dir.write("not.zip", "this is no archive");
  EXPECT_FALSE(ZipReader::open(RootName::named(dir / "not.zip"), {.repeated_names = true}));
}

TEST(ZipReader, ReportsDamageAsErrors) {
  TempDir dir;
  std::string bytes = test_support::zip_bytes({{"a.txt", "hello world", 0}});
  // The local header takes 30 bytes and the name "a.txt" 5, so with no extra field between them
  // data byte 2 is at offset 37. Flipping its lowest bit turns the first "l" of "hello" into "m"
  // and leaves the length as it was.
  bytes[30 + 5 + 2] ^= 0x01;  // a data byte of the stored entry: the CRC no longer matches
  dir.write("crc.zip", bytes);
  auto reader = ZipReader::open(RootName::named(dir / "crc.zip"));
  // Opening succeeds because the directory and headers are intact; the wrong checksum comes to
  // light when the data is read during the expansion.
  ASSERT_TRUE(reader) << reader.error().message;
  fs::create_directory(dir / "out");
  EXPECT_FALSE(expand_into(*reader, dir / "out"));

  dir.write("not.zip", "this is no archive");
  auto bad = ZipReader::open(RootName::named(dir / "not.zip"));
  ASSERT_FALSE(bad);
  // The label stands in front of the reason, so the message has to contain the file name followed
  // by a colon.
  EXPECT_NE(bad.error().message.find("not.zip: "), std::string::npos);
  EXPECT_FALSE(ZipReader::open(RootName::named(dir / "missing.zip")));
}

// A Deflate stream that inflates far past the size its headers declare is
// cut off one byte past that size, and its partial file is removed. The
// child's file-size limit proves the bound: an unbounded copy fails on the
// limit (SIGXFSZ ignored, so write fails) instead of on the size check.
TEST(ZipReader, OverlongStreamStopsOneBytePastItsDeclaredSize) {
  TempDir dir;
  // big.bin holds 8 MiB of zeros but declares 8 bytes. The limit checks see only the declared
  // figure and let the archive through, which leaves the stop to ZipReader::read.
  dir.write("bomb.zip", test_support::craft_zip({{.name = "ok.txt", .data = "fine"},
                                                  {.name = "big.bin",
                                                   .data = std::string(std::size_t{8} << 20, '\0'),
                                                   .declared_size = 8}}));
  fs::create_directory(dir / "out");
  // The file-size limit and the ignored signal apply to a whole process, so they are set in a
  // child and end with it.
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // Nine bytes are the declared 8 plus one; ok.txt with its 4 bytes fits as well.
    const rlimit limit{9, 9};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto reader = ZipReader::open(RootName::named(dir / "bomb.zip"));
    // Exit code 2 means the archive did not open, 1 an unexpected result, 0 the size mismatch
    // looked for. _exit ends the child without running destructors, so the temporary folder stays
    // for the parent to inspect.
    if (!reader) ::_exit(2);
    const auto r = expand_into(*reader, dir / "out");
    ::_exit(!r && r.error().fault == ZipFault::size_mismatch ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // False when a signal ended the child, in which case there is no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The whole entry before it stays; the refused one is gone.
  EXPECT_EQ(tree(dir / "out"), std::vector<std::string>{"ok.txt"});
}

TEST(ZipReader, ExpansionLimitsRefuseBeforeWriting) {
  TempDir dir;
  // Two files of 3145728 bytes and one of a single byte declare 6291457 bytes together; the limits
  // below are chosen around that sum.
  const std::string zeros(std::size_t{3} << 20, '\0');  // deflates to a few KiB
  dir.write("z.zip", test_support::zip_bytes({{"a.bin", zeros}, {"b.bin", zeros}, {"c.txt", "c"}}));
  auto reader = ZipReader::open(RootName::named(dir / "z.zip"));
  ASSERT_TRUE(reader) << reader.error().message;
  struct Case {
    const char* label;
    ExpandLimits limits;
    const char* message_part;  // "" when the archive passes
  };
  // A total limit of 6 MiB is one byte too small, and one byte more is just enough. The ratio
  // cases differ in the floor alone: 1 MiB lies below the declared total, so the ratio counts,
  // while 8 MiB lies above it and the same ratio no longer matters.
  const Case cases[] = {
      {"defaults", {}, ""},
      {"total", {.total_bytes = (std::uint64_t{6} << 20)}, "more than 6291456 bytes"},
      {"total exactly", {.total_bytes = (std::uint64_t{6} << 20) + 1}, ""},
      {"entries", {.entries = 2}, "3 entries, more than 2"},
      {"ratio above its floor", {.ratio = 100, .ratio_floor = 1 << 20}, "more than 100 times its size"},
      {"ratio below its floor", {.ratio = 100, .ratio_floor = 8 << 20}, ""},
  };
  for (const Case& c : cases) {
    // A folder per case, because the cases that pass leave files that would spoil the emptiness
    // test of the next.
    const fs::path out = dir / (std::string("out-") + c.label);
    fs::create_directory(out);
    const auto r = expand_into(*reader, out, c.limits);
    if (*c.message_part == '\0') {
      EXPECT_TRUE(r) << c.label << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().fault, ZipFault::too_large) << c.label;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.label << ": " << r.error().message;
    EXPECT_TRUE(fs::is_empty(out)) << c.label;
  }
}

TEST(ZipReader, OpensRegularFilesOnlyNeverThroughALink) {
  TempDir dir;
  write_zip((dir / "a.zip").string(), {{"a.txt", "a"}});
  // The link leads to a well-formed archive, so a refusal can only come from the link itself.
  fs::create_symlink(dir / "a.zip", dir / "link.zip");
  EXPECT_FALSE(ZipReader::open(RootName::named(dir / "link.zip")));
  fs::create_directory(dir / "folder.zip");
  EXPECT_FALSE(ZipReader::open(RootName::named(dir / "folder.zip")));
  ::mkfifo((dir / "fifo.zip").c_str(), 0600);
  // An ordinary blocking open of a FIFO for reading waits until a writer appears, so this would
  // hang rather than fail.
  EXPECT_FALSE(ZipReader::open(RootName::named(dir / "fifo.zip")));  // answers at once: no wait for a writer
}

// The opened folder is where the entries go, whatever its name leads to
// afterwards: with the folder moved away and a link to the user's folder
// put at its name, nothing lands in the user's folder. Names as long as
// the system allows expand under their own bytes.
TEST(ZipReader, ExpandsBelowTheOpenedFolderWhateverItsNameBecomes) {
  TempDir dir;
  const std::string longest(255, 'n');
  // Eighty characters of three bytes each and ".mat" make a name of 244 bytes, close to the
  // 255-byte limit that `longest` meets exactly. The limit counts bytes, not characters.
  const std::string cjk = "Assets/" + [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xe6\x9d\x90";
    return s;
  }() + ".mat";
  write_zip((dir / "a.zip").string(), {{"Deep/Down/x.txt", "x", 8}, {longest, "long", 0}, {cjk, "cjk", 8}});
  auto reader = ZipReader::open(RootName::named(dir / "a.zip"));
  ASSERT_TRUE(reader) << reader.error().message;
  fs::create_directories(dir / "staging");
  fs::create_directories(dir / "users");
  auto folder = BeneathDir::open_root(RootName::named(dir / "staging"));
  ASSERT_TRUE(folder);
  // The order matters: the folder is opened first, then renamed, then its old name is given to a
  // link. An expansion that went by path would now write into `users`, whereas the opened folder
  // is still the one called `moved`.
  fs::rename(dir / "staging", dir / "moved");
  fs::create_directory_symlink(dir / "users", dir / "staging");
  ASSERT_TRUE(expand_zip(*reader, *folder));
  // Checked besides the three files below, since right contents in `moved` would not rule out
  // further writes through the link.
  EXPECT_TRUE(fs::is_empty(dir / "users"));
  EXPECT_EQ(test_support::read_file(dir / "moved/Deep/Down/x.txt"), "x");
  EXPECT_EQ(test_support::read_file(dir / "moved" / longest), "long");
  EXPECT_EQ(test_support::read_file(dir / "moved" / cjk), "cjk");
}

}  // namespace
}  // namespace qor::support::zip
