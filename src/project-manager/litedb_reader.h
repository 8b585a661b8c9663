#pragma once
// A read-only reader of LiteDB version 5 data files (file format 8), enough to
// list the documents of a collection: the header page and its collection
// list, collection pages with their index definitions, the "_id" index walked
// in key order (the order LiteDB itself lists a collection in), and data
// blocks with their extend chains, decoded as BSON.
//
// Only the data file is read: pages a writer keeps in its separate log file
// until a checkpoint are not seen. Encrypted files, other format versions
// and anything that does not hold together fail as malformed. Nothing here
// writes; every read is bounds-checked and nesting is limited. One listing
// reads each index node and each data block at most once (an index that
// names a document twice, or chains that meet, fail as malformed) and
// gathers no more document bytes than the file holds, so a hostile file
// fails quickly instead of looping, overrunning or multiplying its size.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::pm::litedb {

inline constexpr std::size_t PAGE_SIZE = 8192;
inline constexpr std::string_view HEADER_INFO = "** This is a LiteDB file **";
inline constexpr std::uint8_t FILE_VERSION = 8;

// One BSON value as LiteDB stores it in documents.
struct BsonValue {
  enum class Type : std::uint8_t {
    min_value,
    null,
    int32,
    int64,
    double_value,
    decimal,
    string,
    document,
    array,
    binary,
    object_id,
    guid,
    boolean,
    date_time,
    max_value,
  };
  // Declared here and defined where the type is complete: `members` holds
  // pairs of this type, which some standard libraries cannot instantiate
  // while the class is still being defined.
  BsonValue();
  BsonValue(const BsonValue&);
  BsonValue(BsonValue&&) noexcept;
  BsonValue& operator=(const BsonValue&);
  BsonValue& operator=(BsonValue&&) noexcept;
  ~BsonValue();

  Type type = Type::null;
  std::int64_t integer = 0;  // int32, int64; date_time as milliseconds since 1970
  double number = 0;         // double_value
  bool flag = false;         // boolean
  // string: UTF-8 text (ill-formed sequences replaced by U+FFFD, as LiteDB
  // decodes them); binary: the bytes; object_id (12), guid (16) and decimal
  // (16): the stored bytes.
  std::string bytes;
  // document: members in stored order; array: elements with their stored names.
  std::vector<std::pair<std::string, BsonValue>> members;

  // document: the value of the member named `name` without regard to ASCII
  // letter case, the last such member when several are (LiteDB's documents
  // compare names that way and keep the last value); null when none or when
  // this is no document.
  const BsonValue* find(std::string_view name) const;
};

class LiteDbFile {
 public:
  // Checks the header page (signature, file version 8) and reads the
  // collection list. Errors are texts: "not a LiteDB file", "unsupported
  // LiteDB file version N", "malformed LiteDB file: …".
  static std::expected<LiteDbFile, std::string> parse(std::string bytes);

  // The collection names in stored order.
  std::vector<std::string> collection_names() const;

  // The documents of `collection` (matched without regard to ASCII letter
  // case) in the key order of its "_id" index; empty when there is no such
  // collection. A broken page, index or block chain fails the whole call.
  std::expected<std::vector<BsonValue>, std::string> documents(std::string_view collection) const;

 private:
  LiteDbFile() = default;
  std::string bytes_;  // the whole file; a whole number of pages, at least one
  std::vector<std::pair<std::string, std::uint32_t>> collections_;  // name, collection page id
};

}  // namespace qor::pm::litedb
