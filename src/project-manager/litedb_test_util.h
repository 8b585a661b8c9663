#pragma once
// A writer of small LiteDB v5 data files for tests, laid out as LiteDB lays
// them out: header page, then per collection a collection page with its "_id"
// index, index pages and data pages. Index nodes link the documents in the
// order given (their key order); the physical placement can be reversed to
// show that readers follow the links, and documents can be split into extend
// chains across pages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::pm::litedb::test_util {

// BSON building: one element (type code, name, encoded value).
struct BsonField {
  std::uint8_t type = 0;
  std::string name;
  std::string payload;
};
BsonField bson_string(std::string name, std::string_view text);
BsonField bson_int32(std::string name, std::int32_t value);
BsonField bson_double(std::string name, double value);
BsonField bson_null(std::string name);
BsonField bson_bool(std::string name, bool value);
BsonField bson_date(std::string name, std::int64_t millis);
BsonField bson_guid(std::string name, std::string_view sixteen_bytes);
BsonField bson_object_id(std::string name, std::string_view twelve_bytes);
BsonField bson_subdocument(std::string name, const std::vector<BsonField>& fields);
BsonField bson_array(std::string name, const std::vector<BsonField>& elements);  // names "0", "1", … given by caller
// A raw element (any type code and payload), for unsupported types.
BsonField bson_raw(std::uint8_t type, std::string name, std::string payload);
// The document's bytes.
std::string bson_document(const std::vector<BsonField>& fields);

struct FixtureCollection {
  std::string name;
  std::vector<std::string> documents;  // BSON documents, in key order
  std::size_t max_block_data = 8000;   // larger documents continue in extend blocks
  bool reverse_placement = false;      // place nodes and blocks in reverse of key order
  // The document each "_id" index node names, in key order (positions in
  // `documents`); empty: one node per document.
  std::vector<std::size_t> node_documents;
};

// The file's bytes.
std::string write_litedb_file(const std::vector<FixtureCollection>& collections);

}  // namespace qor::pm::litedb::test_util
