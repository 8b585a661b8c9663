/*
 * Runs the bounded file readers against files planted on disk. The first two tests use
 * read_untrusted_file, which opens and reads in one call; the last two hold an UntrustedFile
 * themselves, so that they can change the file between open and read_all, or pick offsets with
 * read_at. Table cases within a test share one path, so each case replaces what the one before it
 * left there.
 */
#include "support/fs/untrusted_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/hostile_files.h"
#include "tests/support/socket_at.h"
#include "tests/support/temp_dir.h"

namespace qor::support::untrusted_file_test {
namespace {

namespace fs = std::filesystem;
using Kind = UntrustedReadError::Kind;
using test_support::HostileFile;
using test_support::TempDir;

TEST(UntrustedFile, RefusesWhatIsNotASmallRegularFileOfItsOwn) {
  TempDir dir;
  const fs::path file = dir / "doc.json";
  const struct {
    HostileFile kind;
    Kind want;
  } cases[] = {
      {HostileFile::fifo, Kind::not_regular},
      {HostileFile::dev_zero_link, Kind::link},
      {HostileFile::oversized, Kind::too_large},
      {HostileFile::link_to_file, Kind::link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The 1025 is one above the limit of 1024 used for the read below.
    test_support::plant_hostile_file(file, c.kind, "{}", 1025);
    const auto read = read_untrusted_file(RootName::named(file), 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.want);
    // The space before the path and the colon after it pin the path's place between the operation
    // and the error text.
    EXPECT_NE(read.error().message.find(" " + file.string() + ": "), std::string::npos) << read.error().message;
  }

  // A folder, a device reached directly, and a socket.
  fs::remove(file);
  // The last case left a link at this path; the remove above takes away the link itself, which
  // frees the name for a folder.
  fs::create_directory(file);
  EXPECT_EQ(read_untrusted_file(RootName::named(file), 1024).error().error_number, EISDIR);
  // Named directly, the device is no link, so O_NOFOLLOW lets it open and the fstat check has to
  // refuse it.
  EXPECT_EQ(read_untrusted_file(RootName::named("/dev/zero"), 1024).error().kind, Kind::not_regular);
  const fs::path socket_path = dir / "s";
  const int s = test_support::bind_socket_at(socket_path);
  ASSERT_GE(s, 0) << socket_path;
  EXPECT_EQ(read_untrusted_file(RootName::named(socket_path), 1024).error().error_number, ENXIO);  // a socket cannot be opened
  ::close(s);

  // Missing, and a path through a file.
  EXPECT_EQ(read_untrusted_file(RootName::named(dir / "missing"), 1024).error().kind, Kind::not_found);
  dir.write("plain", "x");
  // Here the open fails with ENOTDIR rather than ENOENT, because "plain" is a regular file; both
  // map to the same kind.
  EXPECT_EQ(read_untrusted_file(RootName::named(dir / "plain" / "below"), 1024).error().kind, Kind::not_found);
}

TEST(UntrustedFile, ReadsUpToTheLimit) {
  TempDir dir;
  // The limit is inclusive: 4096 bytes pass a limit of 4096 and 4097 do not, and a limit of zero
  // still accepts an empty file.
  const struct {
    const char* name;
    std::size_t size, limit;
    bool ok;
  } cases[] = {
      {"empty", 0, 0, true},      {"exactly the limit", 4096, 4096, true},   {"one past", 4097, 4096, false},
      {"many pieces", 200000, 200000, true}, {"limit zero, one byte", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write("f", std::string(c.size, 'a'));
    const auto read = read_untrusted_file(RootName::named(file), c.limit);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*read, std::string(c.size, 'a'));
    else EXPECT_EQ(read.error().message, "read " + file.string() + ": larger than " + std::to_string(c.limit) + " bytes");
  }
}

// The opening size only sizes the reads: a file that grew or shrank since is
// read as it now is, and the limit still holds.
TEST(UntrustedFile, ReadsAFileThatChangedSinceItWasOpened) {
  TempDir dir;
  // In the "shrank" case the opening size of 5000 is above the limit of 100, yet the read
  // succeeds, because only the 3 bytes now there count.
  const struct {
    const char* name;
    std::size_t before, after, limit;
    bool ok;
  } cases[] = {
      {"grew by one", 10, 11, 100, true},
      {"grew by many pieces", 10, 300000, 400000, true},
      {"grew past the limit", 10, 5000, 4096, false},
      {"shrank", 5000, 3, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("g", std::string(c.before, 'a'));
    auto file = UntrustedFile::open(RootName::named(path));
    ASSERT_TRUE(file.has_value());
    // The new bytes must land in the file already open: a replacement renamed over the path would
    // leave the descriptor on the old 'a' bytes.
    test_support::write_file(path, std::string(c.after, 'b'));
    const auto read = file->read_all(c.limit);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*read, std::string(c.after, 'b'));
    }
  }
}

TEST(UntrustedFile, ReadsARangeFromAnOffset) {
  TempDir dir;
  const auto file = UntrustedFile::open(RootName::named(dir.write("log", "0123456789")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  EXPECT_EQ(file->read_at(2, 3), "234");
  EXPECT_EQ(file->read_at(8, 100), "89");
  EXPECT_EQ(file->read_at(10, 100), "");
  // This offset does not fit a signed file offset, and must give an empty result just as an offset
  // at the end does.
  EXPECT_EQ(file->read_at(UINT64_MAX, 100), "");
}

}  // namespace
}  // namespace qor::support::untrusted_file_test
