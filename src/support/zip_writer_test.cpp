#include "support/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/zip_reader.h"
#include "tests/support/temp_dir.h"

namespace qor::support::zip::zip_writer_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_file;

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A writer of the new file `file`, its folder opened as the root.
std::expected<ZipWriter, ZipWriteError> create_at(const fs::path& file, int level) {
  auto folder = BeneathDir::open_root(RootName::named(file.parent_path()));
  if (!folder) return std::unexpected(ZipWriteError{folder.error().error_number, folder.error().message});
  return ZipWriter::create(*folder, file.filename().string(), level);
}

void write_archive(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  auto writer = create_at(file, 6);
  ASSERT_TRUE(writer) << writer.error().message;
  for (const auto& [name, content] : entries) {
    ASSERT_TRUE(writer->begin_entry(name));
    // In pieces, to show that the split does not change the bytes.
    for (std::size_t at = 0; at < content.size(); at += 70000)
      ASSERT_TRUE(writer->write(std::string_view(content).substr(at, 70000)));
  }
  auto finished = writer->finish();
  ASSERT_TRUE(finished) << finished.error().message;
}

TEST(ZipWriter, ArchiveReadsBackInOrderWithFixedStamps) {
  TempDir dir;
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"package.json", "{}"}, {"Editor/z.cs", ""}, {"Runtime/big.bin", big}, {"Runtime/名前.txt", "n"}};
  write_archive(dir / "a.zip", entries);
  auto reader = ZipReader::open(RootName::named(dir / "a.zip"));
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = reader->entries()[i];
    EXPECT_EQ(e.name, entries[i].first);
    EXPECT_EQ(e.method, kMethodDeflate);
    EXPECT_EQ(e.unix_mode, 0100644u);
    EXPECT_EQ(e.size, entries[i].second.size());
    std::string content;
    ASSERT_TRUE(reader->read(e, [&](std::string_view b) {
      content += b;
      return true;
    }));
    EXPECT_EQ(content, entries[i].second);
  }
  const std::string bytes = read_file(dir / "a.zip");
  // First local header: version 20, no flags (ASCII name), Deflate, time 0,
  // date 1980-01-01, the CRC of "{}" filled in place, no extra field.
  EXPECT_EQ(bytes.substr(0, 14), std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00\x21\x00", 14));
  EXPECT_EQ(le32(bytes, 14), crc32(0, reinterpret_cast<const Bytef*>("{}"), 2));
  EXPECT_EQ(bytes.substr(28, 2), std::string("\x00\x00", 2));
  // The non-ASCII name carries the UTF-8 flag; the archive ends with the
  // end record and no comment.
  EXPECT_NE(bytes.find(std::string("PK\x03\x04\x14\x00\x00\x08", 8)), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), "PK\x05\x06");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x00\x00", 2));

  write_archive(dir / "b.zip", entries);
  EXPECT_EQ(read_file(dir / "b.zip"), bytes);
}

// Entries deflated apart, held in memory or spilled to an unnamed file once
// their stream outgrows the memory bound, are added with the bytes the
// streamed form writes; a spill leaves no file behind.
TEST(ZipWriter, EntriesDeflatedApartInMemoryOrSpilled) {
  TempDir dir;
  fs::create_directories(dir / "spill");
  auto spill = BeneathDir::open_root(RootName::named(dir / "spill"));
  ASSERT_TRUE(spill);
  std::string big(300000, '\0');
  std::uint32_t seed = 7;
  for (char& c : big) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>((seed >> 24) % 7);
  }
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"package.json", "{}"}, {"Editor/z.cs", ""}, {"Runtime/big.bin", big}};
  write_archive(dir / "streamed.zip", entries);
  for (const std::size_t memory_bytes : {std::size_t{1} << 20, std::size_t{30000}, std::size_t{0}}) {
    fs::remove(dir / "apart.zip");
    auto writer = create_at(dir / "apart.zip", 6);
    ASSERT_TRUE(writer) << writer.error().message;
    for (const auto& [name, content] : entries) {
      auto compressor = EntryCompressor::create(name, 6, *spill, memory_bytes);
      ASSERT_TRUE(compressor) << compressor.error().message;
      for (std::size_t at = 0; at < content.size(); at += 70000)
        ASSERT_TRUE(compressor->write(std::string_view(content).substr(at, 70000)));
      auto entry = std::move(*compressor).finish();
      ASSERT_TRUE(entry) << entry.error().message;
      EXPECT_EQ(entry->spill.get() >= 0, entry->compressed > memory_bytes) << name << " " << memory_bytes;
      EXPECT_EQ(entry->data.size(), entry->spill.get() >= 0 ? 0 : entry->compressed);
      ASSERT_TRUE(writer->add_deflated(*entry));
    }
    ASSERT_TRUE(writer->finish());
    EXPECT_TRUE(read_file(dir / "apart.zip") == read_file(dir / "streamed.zip")) << memory_bytes;
  }
  EXPECT_TRUE(fs::is_empty(dir / "spill"));
}

TEST(ZipWriter, EmptyArchiveAndMisuse) {
  TempDir dir;
  write_archive(dir / "empty.zip", {});
  EXPECT_EQ(read_file(dir / "empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));

  auto writer = create_at(dir / "m.zip", 6);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->write("data before any entry"));
  ASSERT_TRUE(writer->begin_entry("a"));
  EXPECT_FALSE(writer->begin_entry(""));
  EXPECT_FALSE(writer->finish());  // refused for good after a failure

  EXPECT_FALSE(create_at(dir / "x.zip", 10));
  EXPECT_FALSE(create_at(dir / "missing/x.zip", 6));
}

// The archive is a new file: whatever already holds its name (a link, a
// file, a hard link to a file elsewhere) refuses the writer and keeps its
// bytes; nothing is written through it.
TEST(ZipWriter, WhatHoldsTheNameIsNeverWrittenThrough) {
  TempDir dir;
  test_support::write_file(dir / "mine.txt", "the user's own bytes");
  fs::create_symlink(dir / "target.zip", dir / "link.zip");
  fs::create_hard_link(dir / "mine.txt", dir / "hard.zip");
  fs::copy_file(dir / "mine.txt", dir / "plain.zip");
  for (const char* name : {"link.zip", "hard.zip", "plain.zip"}) {
    SCOPED_TRACE(name);
    auto writer = create_at(dir / name, 6);
    if (writer) {
      (void)writer->begin_entry("a");
      (void)writer->write("archive bytes");
      (void)writer->finish();
    }
    EXPECT_FALSE(writer);
    if (!writer) {
      EXPECT_EQ(writer.error().error_number, EEXIST);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "target.zip"));
  EXPECT_EQ(read_file(dir / "mine.txt"), "the user's own bytes");
  EXPECT_EQ(read_file(dir / "plain.zip"), "the user's own bytes");
}

}  // namespace
}  // namespace qor::support::zip::zip_writer_test
