/*
 * Builds small data files in memory with write_litedb_file, reads them back through
 * LiteDbFile::parse and documents(), and compares decoded values or exact error texts. Well-formed
 * files check key order, value types and name matching; damaged ones start from a good file with
 * bytes overwritten at fixed offsets. Those offsets repeat the layout the writer produces, so a
 * change to its header size, node layout or page order has to be carried over here. parse() looks
 * only at the header page and collection list, so damage in later pages shows up as an error from
 * documents().
 */
#include "project-manager/litedb_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "project-manager/litedb_test_util.h"

namespace qor::pm::litedb::litedb_reader_test {
namespace {

using namespace test_util;
using Type = BsonValue::Type;

std::string text_of(const BsonValue& document, std::string_view name) {
  const auto* v = document.find(name);
  return v && v->type == Type::string ? v->bytes : "<none>";
}

TEST(LiteDbReader, ListsDocumentsInKeyOrderWhateverTheirPlacement) {
  // With its "_id" and framing the encoded document takes 20025 bytes, which a limit of 8000 cuts
  // into chunks of 8000, 8000 and 4025.
  const std::string big(20000, 'x');  // three blocks on three data pages
  const std::string guid = "0123456789abcdef";
  // The trailing 8000 and true are max_block_data and reverse_placement. Blocks and index nodes of
  // "projects" are laid down from the last document to the first, so a reader going by page or
  // slot order would list "third" before "first".
  const std::string file = write_litedb_file({
      {"other", {bson_document({bson_int32("_id", 1), bson_string("Path", "elsewhere")})}},
      {"projects",
       {bson_document({bson_int32("_id", 1), bson_string("Path", "first"), bson_double("d", 1.5), bson_null("n"),
                       bson_bool("b", true), bson_date("t", -1000), bson_guid("g", guid),
                       bson_subdocument("sub", {bson_string("k", "v")}),
                       bson_array("arr", {bson_int32("0", 7), bson_string("1", "s")})}),
        bson_document({bson_int32("_id", 2), bson_string("Path", big)}),
        bson_document({bson_int32("_id", 3), bson_string("Path", "third")})},
       8000,
       true},
  });
  auto db = LiteDbFile::parse(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->collection_names(), (std::vector<std::string>{"other", "projects"}));

  auto docs = db->documents("Projects");  // collection names ignore letter case
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ(text_of((*docs)[0], "path"), "first");  // so do member names
  EXPECT_EQ(text_of((*docs)[1], "Path"), big);
  EXPECT_EQ(text_of((*docs)[2], "Path"), "third");

  // Refers into docs, which must outlive it. The find() results below are dereferenced directly,
  // so a member lost in decoding would crash the test instead of failing one check.
  const BsonValue& first = (*docs)[0];
  EXPECT_EQ(first.find("_id")->type, Type::int32);
  EXPECT_EQ(first.find("_id")->integer, 1);
  EXPECT_EQ(first.find("d")->number, 1.5);
  EXPECT_EQ(first.find("n")->type, Type::null);
  EXPECT_TRUE(first.find("b")->flag);
  EXPECT_EQ(first.find("t")->type, Type::date_time);
  // A time before 1970 must keep its sign through decoding.
  EXPECT_EQ(first.find("t")->integer, -1000);
  EXPECT_EQ(first.find("g")->type, Type::guid);
  EXPECT_EQ(first.find("g")->bytes, guid);
  EXPECT_EQ(text_of(*first.find("sub"), "k"), "v");
  const BsonValue& arr = *first.find("arr");
  ASSERT_EQ(arr.type, Type::array);
  ASSERT_EQ(arr.members.size(), 2u);
  EXPECT_EQ(arr.members[0].second.integer, 7);
  EXPECT_EQ(arr.members[1].second.bytes, "s");
  EXPECT_EQ(first.find("missing"), nullptr);

  // An unknown collection is a success with no documents, not an error.
  auto none = db->documents("absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LiteDbReader, EmptyCollectionAndDuplicateNames) {
  // "empty" gets an index whose head links straight to its tail. The document in "projects" has no
  // "_id" member; it is still listed, because the writer makes the index keys itself, counting
  // from 1.
  const std::string file = write_litedb_file(
      {{"projects", {bson_document({bson_string("Path", "a"), bson_string("PATH", "b")})}}, {"empty", {}}});
  auto db = LiteDbFile::parse(file);
  ASSERT_TRUE(db) << db.error();
  auto empty = db->documents("empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  auto docs = db->documents("projects");
  ASSERT_TRUE(docs);
  // The last of two members whose names differ only in case wins, as LiteDB keeps it.
  EXPECT_EQ(text_of(docs->front(), "Path"), "b");
}

// Overwrites four bytes in place; the caller keeps at + 4 within the file, as nothing here checks
// it.
void put_u32(std::string& file, std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); }

TEST(LiteDbReader, MalformedFilesFailWithAReason) {
  // One collection "c" with one document: page 1 collection, page 2 data,
  // page 3 index (head in slot 0 at 32, tail in slot 1 at 65, the node in
  // slot 2 at 98; each node: slot, levels, data block, next node, then the
  // prev and next of each level).
  const std::string good =
      write_litedb_file({{"c", {bson_document({bson_int32("_id", 1), bson_string("Path", "p")})}}});
  // Page ids are positions in the file, so page 2 starts at byte 16384 and page 3 at 24576.
  const std::size_t data = 2 * PAGE_SIZE;
  const std::size_t index = 3 * PAGE_SIZE;
  const struct {
    const char* name;
    std::function<void(std::string&)> mutate;
    std::string error;
  } cases[] = {
      {"json text", [](std::string& f) { f = "{\"projects\": []}"; }, "not a LiteDB file"},
      {"empty", [](std::string& f) { f.clear(); }, "not a LiteDB file"},
      {"signature", [](std::string& f) { f[40] = 'X'; }, "not a LiteDB file"},
      {"version 7", [](std::string& f) { f[59] = 7; }, "unsupported LiteDB file version 7"},
      {"torn page", [](std::string& f) { f += "abc"; }, "malformed LiteDB file: its length is not a whole number of pages"},
      {"collection page past end", [](std::string& f) { f.resize(PAGE_SIZE); },
       "malformed LiteDB file: page 1 lies past the end of the file"},
      {"data block on an index page", [&](std::string& f) { put_u32(f, index + 98 + 2, 3); },
       "malformed LiteDB file: page 3 is not of the expected type"},
      {"head links to itself", [&](std::string& f) {
         // Slot and levels take 2 bytes, the data block and next node addresses 5 each, and level
         // 0's prev another 5, so its next address starts at 17: page id there, slot at 21. Page
         // 3, slot 0 is the head itself.
         put_u32(f, index + 32 + 17, 3);
         f[index + 32 + 21] = 0;
       },
       "malformed LiteDB file: the _id index loops"},
      {"block links to itself", [&](std::string& f) {
         // A block starts with a one-byte extension mark, then its successor's page id at 1 and
         // slot at 5, then the document bytes at 6. Page 2, slot 0 is this very block.
         put_u32(f, data + 32 + 1, 2);
         f[data + 32 + 5] = 0;
       },
       "malformed LiteDB file: a data block chain loops"},
      {"first block marked as extension", [&](std::string& f) { f[data + 32] = 1; },
       "malformed LiteDB file: a data block chain is out of order"},
      {"slot past the page's highest", [&](std::string& f) { f[data + 30] = static_cast<char>(0xFF); },
       "malformed LiteDB file: a reference names an unused slot"},
      {"document length overrun", [&](std::string& f) { put_u32(f, data + 32 + 6, 5000); },
       "malformed LiteDB file: a document's length does not fit"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so no mutation leaks into the next.
    std::string file = good;
    c.mutate(file);
    auto db = LiteDbFile::parse(file);
    // Takes the error from whichever step fails first. A file that is wrongly accepted yields "<no
    // error>", which then mismatches under the case's name.
    const std::string error = db ? (db->documents("c") ? std::string("<no error>") : db->documents("c").error()) : db.error();
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// A listing reads every document once: an index that names a document
// again, or chains that meet, is corrupt, however many nodes repeat it.
TEST(LiteDbReader, DocumentsReachedTwiceFailAsMalformed) {
  const std::string small = bson_document({bson_int32("_id", 1), bson_string("Path", "a")});
  const std::string big = bson_document({bson_int32("_id", 2), bson_string("Path", std::string(12000, 'b'))});

  FixtureCollection twice{"c", {small}};
  // Two index nodes, with keys 1 and 2, both point at document 0.
  twice.node_documents = {0, 0};

  // Data page 2 holds small's block in slot 0 and big's extension in slot
  // 1 (its first block fills page 3). Small's chain is made to run on into
  // big's extension.
  std::string meeting = write_litedb_file({{"c", {small, big}}});
  // Small's block sits at offset 32 of page 2, and its empty successor address is replaced by page
  // 2, slot 1.
  put_u32(meeting, 2 * PAGE_SIZE + 32 + 1, 2);
  meeting[2 * PAGE_SIZE + 32 + 5] = 1;

  // Ten thousand index nodes over one document of 324 KB: read once, the
  // second node fails.
  FixtureCollection many{"c", {bson_document({bson_int32("_id", 1), bson_string("Path", std::string(324000, 'p'))})}};
  // Following the chain for each node would gather 10000 times 324 KB, over 3 GB, from a file of
  // less than 1 MB.
  many.node_documents.assign(10000, 0);

  const struct {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"one document named twice", write_litedb_file({twice}), "malformed LiteDB file: the _id index names a document twice"},
      {"chains meet", meeting, "malformed LiteDB file: a data block belongs to two documents"},
      {"ten thousand nodes, one chain", write_litedb_file({many}),
       "malformed LiteDB file: the _id index names a document twice"},
  };
  for (const auto& c : cases) {
    auto db = LiteDbFile::parse(c.file);
    // The damage lies beyond the header page, so parse() has to succeed and the error has to come
    // from documents().
    ASSERT_TRUE(db) << c.name << ": " << db.error();
    auto docs = db->documents("c");
    ASSERT_FALSE(docs) << c.name;
    EXPECT_EQ(docs.error(), c.error) << c.name;
  }
}

// The payload contains NUL bytes, hence the explicit length of 4. Code 0x0B appears in decimal in
// the message, and only documents() reports it, since parse() decodes no documents.
TEST(LiteDbReader, UnsupportedBsonTypeFails) {
  const std::string file =
      write_litedb_file({{"c", {bson_document({bson_raw(0x0B, "re", std::string("a\0i\0", 4))})}}});
  auto db = LiteDbFile::parse(file);
  ASSERT_TRUE(db);
  auto docs = db->documents("c");
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error(), "malformed LiteDB file: unsupported BSON type 11");
}

}  // namespace
}  // namespace qor::pm::litedb
