/*
 * Reads the documents of a LiteDB file that is held in memory as one string. parse() checks the
 * header page and keeps each collection's name and page number; documents() finds that
 * collection's _id index, follows its lowest level from head to tail and joins each node's data
 * blocks into one BSON document. Links in the file are page and slot pairs, resolved through
 * page_at() and Page::item(), which check range, type and bounds first. Since links may loop or
 * share blocks, the walk remembers where it has been. Errors travel up as std::expected messages,
 * and the first one ends the call without a partial result.
 */
#include "project-manager/litedb_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "support/text.h"
#include "support/utf8.h"

namespace qor::pm::litedb {

namespace {

constexpr std::size_t kPageHeaderSize = 32;
// A slot entry is two 16-bit numbers, the item's length and then its position in the page.
constexpr std::size_t kSlotSize = 4;
constexpr std::size_t kHeaderInfoOffset = 32;
constexpr std::size_t kFileVersionOffset = 59;
constexpr std::size_t kCollectionsOffset = 192;
// 192 + 8000 = 8192, so the collection list reaches to the end of the header page.
constexpr std::size_t kCollectionsSize = 8000;
constexpr std::size_t kIndexesOffset = 96;
// Nested documents are read by recursion, so this limit also bounds the stack.
constexpr int kMaxNesting = 100;

// Compared with byte 4 of a page, so the values are part of the file format.
enum class PageType : std::uint8_t { empty = 0, header = 1, collection = 2, index = 3, data = 4 };

// The stored type codes of index keys (not BSON's codes).
constexpr std::uint8_t kKeyMaxValue = 14;

// The defaults, all bits set, mean "no address". The ordering lets addresses serve as keys in the
// walk's set and map.
struct PageAddress {
  std::uint32_t page = 0xFFFFFFFFu;
  std::uint8_t slot = 0xFF;
  // Both parts have to be unset. An unset page with a real slot is not empty and goes on to
  // page_at(), which checks it like any other.
  bool empty() const { return page == 0xFFFFFFFFu && slot == 0xFF; }
  auto operator<=>(const PageAddress&) const = default;
};

std::string malformed(std::string_view what) { return "malformed LiteDB file: " + std::string(what); }

// A bounds-checked forward cursor over bytes; every read fails instead of
// passing the end.
class Cursor {
 public:
  // Keeps a view only: the bytes have to outlive the cursor and the views that take() and
  // cstring() hand out.
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::expected<std::string_view, std::string> take(std::size_t n) {
    // Comparing with what remains, instead of adding n to the position, cannot overflow. A refused
    // read leaves the position where it was.
    if (n > remaining()) return std::unexpected(malformed("a value runs past its end"));
    const auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  template <class T>
  std::expected<T, std::string> number() {
    auto raw = take(sizeof(T));
    if (!raw) return std::unexpected(raw.error());
    T value;
    // Copied instead of cast, because values sit at any offset and may be unaligned.
    std::memcpy(&value, raw->data(), sizeof(T));  // the files are little-endian, as this host is
    return value;
  }
  std::expected<std::string_view, std::string> cstring() {
    const auto end = bytes_.find('\0', pos_);
    if (end == std::string_view::npos) return std::unexpected(malformed("a name has no terminating zero"));
    const auto out = bytes_.substr(pos_, end - pos_);
    // Steps over the zero, which is not part of the returned name.
    pos_ = end + 1;
    return out;
  }
  // Five bytes: a 32-bit page number, then the slot.
  std::expected<PageAddress, std::string> address() {
    auto page = number<std::uint32_t>();
    if (!page) return std::unexpected(page.error());
    auto slot = number<std::uint8_t>();
    if (!slot) return std::unexpected(slot.error());
    return PageAddress{*page, *slot};
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Declares `var` in the surrounding scope and returns from the function on error; afterwards the
// value is *var. It expands to several statements, so it needs a braced block and cannot be the
// body of a bare `if`.
#define QOR_TRY(var, expr)                              \
  auto var = (expr);                                    \
  if (!var) return std::unexpected(std::move(var.error()))

// Declared ahead because documents and their elements read each other.
std::expected<BsonValue, std::string> read_element_value(Cursor& in, std::uint8_t type, int depth);

// A BSON document or array: int32 length (itself and the closing zero
// included), elements, zero.
std::expected<BsonValue, std::string> read_document(Cursor& in, BsonValue::Type as, int depth) {
  if (depth > kMaxNesting) return std::unexpected(malformed("documents nest too deeply"));
  const std::size_t start = in.position();
  QOR_TRY(length, in.number<std::int32_t>());
  // Five is the empty document: four length bytes and the closing zero. The lower bound also stops
  // negative lengths before the cast. Four bytes are already read, hence the - 4.
  if (*length < 5 || static_cast<std::size_t>(*length) - 4 > in.remaining())
    return std::unexpected(malformed("a document's length does not fit"));
  // Position of the closing zero. For a length of 5 it is start + 4, where the cursor already
  // stands, so the loop does not run.
  const std::size_t end = start + static_cast<std::size_t>(*length) - 1;
  BsonValue value;
  value.type = as;
  while (in.position() < end) {
    QOR_TRY(type, in.number<std::uint8_t>());
    QOR_TRY(name, in.cstring());
    QOR_TRY(member, read_element_value(in, *type, depth + 1));
    // Repeated names are all kept, in file order; BsonValue::find() picks among them.
    value.members.emplace_back(std::string(*name), std::move(*member));
  }
  // An element may read on into the enclosing document's bytes, since the cursor is shared. This
  // comparison catches it.
  if (in.position() != end) return std::unexpected(malformed("a document's elements overrun its length"));
  QOR_TRY(terminator, in.number<std::uint8_t>());
  return value;
}

std::expected<BsonValue, std::string> read_element_value(Cursor& in, std::uint8_t type, int depth) {
  BsonValue v;
  switch (type) {
    case 0x01: {
      v.type = BsonValue::Type::double_value;
      QOR_TRY(d, in.number<double>());
      v.number = *d;
      return v;
    }
    case 0x02: {
      v.type = BsonValue::Type::string;
      QOR_TRY(length, in.number<std::int32_t>());
      // The stored length counts the closing zero: "abc" has length 4, read as 3 bytes and then 1.
      if (*length < 1) return std::unexpected(malformed("a string's length is below one"));
      QOR_TRY(text, in.take(static_cast<std::size_t>(*length) - 1));
      QOR_TRY(zero, in.take(1));
      v.bytes = support::to_utf8_lossy(*text);
      return v;
    }
    case 0x03:
      return read_document(in, BsonValue::Type::document, depth);
    // Arrays are stored like documents, so their members carry the stored names too.
    case 0x04:
      return read_document(in, BsonValue::Type::array, depth);
    case 0x05: {
      QOR_TRY(length, in.number<std::int32_t>());
      if (*length < 0) return std::unexpected(malformed("a binary value's length is negative"));
      // The subtype byte stands between the length and the data and is not counted in the length.
      QOR_TRY(subtype, in.number<std::uint8_t>());
      QOR_TRY(data, in.take(static_cast<std::size_t>(*length)));
      if (*subtype == 0x00)
        v.type = BsonValue::Type::binary;
      else if (*subtype == 0x04 && data->size() == 16)
        v.type = BsonValue::Type::guid;
      else
        return std::unexpected(malformed("unsupported binary subtype " + std::to_string(*subtype)));
      v.bytes = std::string(*data);
      return v;
    }
    case 0x07: {
      v.type = BsonValue::Type::object_id;
      QOR_TRY(data, in.take(12));
      v.bytes = std::string(*data);
      return v;
    }
    case 0x08: {
      v.type = BsonValue::Type::boolean;
      QOR_TRY(b, in.number<std::uint8_t>());
      v.flag = *b != 0;
      return v;
    }
    case 0x09: {
      v.type = BsonValue::Type::date_time;
      // Milliseconds since 1970, as BSON defines it, kept as the plain number.
      QOR_TRY(ms, in.number<std::int64_t>());
      // The range of .NET's DateTime, as LiteDB checks it.
      if (*ms < -62135596800000 || *ms > 253402300800000)
        return std::unexpected(malformed("a date lies outside the supported range"));
      v.integer = *ms;
      return v;
    }
    // Null, like the minimum and maximum values below, has no bytes after its name, so the cursor
    // stays put.
    case 0x0A:
      v.type = BsonValue::Type::null;
      return v;
    case 0x10: {
      v.type = BsonValue::Type::int32;
      QOR_TRY(i, in.number<std::int32_t>());
      v.integer = *i;
      return v;
    }
    case 0x12: {
      v.type = BsonValue::Type::int64;
      QOR_TRY(i, in.number<std::int64_t>());
      v.integer = *i;
      return v;
    }
    case 0x13: {
      v.type = BsonValue::Type::decimal;
      QOR_TRY(data, in.take(16));
      // The 16 bytes are kept raw, not converted to a number.
      v.bytes = std::string(*data);
      return v;
    }
    case 0xFF:
      v.type = BsonValue::Type::min_value;
      return v;
    case 0x7F:
      v.type = BsonValue::Type::max_value;
      return v;
    // An unknown type has to fail: without its size the start of the next element cannot be found.
    default:
      return std::unexpected(malformed("unsupported BSON type " + std::to_string(type)));
  }
}

// One page's header fields that the reader checks.
struct Page {
  std::string_view bytes;  // PAGE_SIZE bytes
  PageType type() const { return static_cast<PageType>(static_cast<std::uint8_t>(bytes[4])); }
  // 0xFF means that the page has no slots in use.
  std::uint8_t highest_index() const { return static_cast<std::uint8_t>(bytes[30]); }

  // The bytes of item `slot`, checked against the page's footer.
  std::expected<std::string_view, std::string> item(std::uint8_t slot) const {
    const std::uint8_t highest = highest_index();
    if (highest == 0xFF || slot > highest) return std::unexpected(malformed("a reference names an unused slot"));
    // The slot table grows backwards from the page's end. With a highest slot of 2 it takes 12
    // bytes, and slot 1 starts 8 bytes before the end.
    const std::size_t footer = (static_cast<std::size_t>(highest) + 1) * kSlotSize;
    const std::size_t at = PAGE_SIZE - (static_cast<std::size_t>(slot) + 1) * kSlotSize;
    std::uint16_t length = 0;
    std::uint16_t position = 0;
    std::memcpy(&length, bytes.data() + at, 2);
    std::memcpy(&position, bytes.data() + at + 2, 2);
    // An item has to lie wholly between the page header and the slot table. Length 0 marks a slot
    // without an item.
    if (length == 0 || position < kPageHeaderSize || position + static_cast<std::size_t>(length) > PAGE_SIZE - footer)
      return std::unexpected(malformed("a slot points outside its page"));
    return bytes.substr(position, length);
  }
};

std::expected<Page, std::string> page_at(std::string_view file, std::uint32_t id, PageType expected) {
  // Checked before the multiplication below, so the substr always yields a full page.
  if (static_cast<std::uint64_t>(id) >= file.size() / PAGE_SIZE)
    return std::unexpected(malformed("page " + std::to_string(id) + " lies past the end of the file"));
  Page page{file.substr(static_cast<std::size_t>(id) * PAGE_SIZE, PAGE_SIZE)};
  // Each caller names the type it needs, so a link into another kind of page fails here instead of
  // being misread.
  if (page.type() != expected)
    return std::unexpected(malformed("page " + std::to_string(id) + " is not of the expected type"));
  return page;
}

// Just the fields the walk uses; the other fields are read only to get past them.
struct IndexNode {
  PageAddress data_block;
  PageAddress next;  // level 0
  std::uint8_t key_type = 0;
};

std::expected<IndexNode, std::string> read_index_node(std::string_view file, PageAddress at) {
  QOR_TRY(page, page_at(file, at.page, PageType::index));
  QOR_TRY(item, page->item(at.slot));
  Cursor in(*item);
  QOR_TRY(slot, in.number<std::uint8_t>());
  QOR_TRY(levels, in.number<std::uint8_t>());
  // Has to precede the skip below, where levels - 1 would wrap around for 0.
  if (*levels == 0) return std::unexpected(malformed("an index node has no levels"));
  IndexNode node;
  QOR_TRY(data_block, in.address());
  QOR_TRY(next_node, in.address());
  QOR_TRY(prev0, in.address());
  QOR_TRY(next0, in.address());
  // Each level holds a previous and a next address of five bytes. A node with 3 levels has 20 more
  // bytes here, as level 0 is already read.
  QOR_TRY(upper_levels, in.take((static_cast<std::size_t>(*levels) - 1) * 10));
  // The key itself is not read; its type is enough to recognise the end marker.
  QOR_TRY(key_type, in.number<std::uint8_t>());
  node.data_block = *data_block;
  node.next = *next0;
  node.key_type = *key_type;
  return node;
}

// What one walk over a collection has read: every data block at most once,
// and no more bytes in all than the file holds. Slots of one page may
// overlap, so distinct blocks alone do not bound the bytes.
struct WalkState {
  std::map<PageAddress, std::size_t> block_owner;  // each block read, with the walk's number of its document
  std::size_t bytes_read = 0;                       // data gathered from blocks, at most the file's size
  std::size_t documents_read = 0;                   // documents whose chains were read
};

// The document whose first block is at `first`: the blocks' data joined
// along their chain.
std::expected<BsonValue, std::string> read_document_at(std::string_view file, PageAddress first, WalkState& walk) {
  // Tested ahead of the loop so that two index nodes with one document get their own message. Any
  // block read earlier counts, not just first blocks.
  if (walk.block_owner.contains(first)) return std::unexpected(malformed("the _id index names a document twice"));
  const std::size_t document = walk.documents_read++;
  std::string data;
  PageAddress at = first;
  // The first block has to be marked 0 and each later one non-zero, so a link into the middle of
  // another chain is refused.
  bool extend_expected = false;
  while (!at.empty()) {
    // try_emplace leaves an existing entry alone, so `owner` still names the document that read
    // the block first and tells a loop from a shared block.
    if (const auto [owner, added] = walk.block_owner.try_emplace(at, document); !added)
      return std::unexpected(malformed(owner->second == document ? "a data block chain loops"
                                                                 : "a data block belongs to two documents"));
    QOR_TRY(page, page_at(file, at.page, PageType::data));
    QOR_TRY(item, page->item(at.slot));
    Cursor in(*item);
    QOR_TRY(extend, in.number<std::uint8_t>());
    if ((*extend != 0) != extend_expected) return std::unexpected(malformed("a data block chain is out of order"));
    QOR_TRY(next, in.address());
    QOR_TRY(rest, in.take(in.remaining()));
    // Counted over the whole walk, not per document, and tested before the data is appended, so
    // memory stays bounded by the file's size.
    walk.bytes_read += rest->size();
    if (walk.bytes_read > file.size()) return std::unexpected(malformed("its documents hold more bytes than the file"));
    data += *rest;
    at = *next;
    extend_expected = true;
  }
  Cursor doc(data);
  // The values copy what they keep out of `data`, which ends with this function.
  return read_document(doc, BsonValue::Type::document, 0);
}

// Used for collection names and document fields alike, so "Users" finds "users".
bool names_match(std::string_view a, std::string_view b) { return support::equals_ignore_ascii_case(a, b); }

}  // namespace

// The special members are defined here, where BsonValue is complete, because its members hold
// values of the same type.
BsonValue::BsonValue() = default;
BsonValue::BsonValue(const BsonValue&) = default;
BsonValue::BsonValue(BsonValue&&) noexcept = default;
BsonValue& BsonValue::operator=(const BsonValue&) = default;
BsonValue& BsonValue::operator=(BsonValue&&) noexcept = default;
BsonValue::~BsonValue() = default;

// Null for anything but a document, arrays included. The pointer leads into this value and lasts
// only while its members are unchanged.
const BsonValue* BsonValue::find(std::string_view name) const {
  if (type != Type::document) return nullptr;
  const BsonValue* found = nullptr;
  for (const auto& [key, value] : members)
    if (names_match(key, name)) found = &value;
  return found;
}

std::expected<LiteDbFile, std::string> LiteDbFile::parse(std::string bytes) {
  // The size test comes first, since the checks below read at fixed offsets in the first page.
  // Signature and version precede the structural checks, so a file of another version is reported
  // as such and not as malformed.
  if (bytes.size() < PAGE_SIZE || bytes.substr(kHeaderInfoOffset, HEADER_INFO.size()) != HEADER_INFO)
    return std::unexpected(std::string("not a LiteDB file"));
  const auto version = static_cast<std::uint8_t>(bytes[kFileVersionOffset]);
  if (version != FILE_VERSION) return std::unexpected("unsupported LiteDB file version " + std::to_string(version));
  if (bytes.size() % PAGE_SIZE != 0) return std::unexpected(malformed("its length is not a whole number of pages"));
  if (static_cast<PageType>(static_cast<std::uint8_t>(bytes[4])) != PageType::header)
    return std::unexpected(malformed("the first page is not the header page"));

  LiteDbFile file;
  Cursor in(std::string_view(bytes).substr(kCollectionsOffset, kCollectionsSize));
  QOR_TRY(collections, read_document(in, BsonValue::Type::document, 0));
  for (auto& [name, value] : collections->members) {
    // The page number is not checked here; documents() does that when it opens the page.
    if (value.type != BsonValue::Type::int32) return std::unexpected(malformed("a collection entry is no page number"));
    file.collections_.emplace_back(name, static_cast<std::uint32_t>(value.integer));
  }
  // Moved last, because the cursor above views `bytes`. The names and numbers stored before are
  // copies.
  file.bytes_ = std::move(bytes);
  return file;
}

std::vector<std::string> LiteDbFile::collection_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : collections_) names.push_back(name);
  return names;
}

std::expected<std::vector<BsonValue>, std::string> LiteDbFile::documents(std::string_view collection) const {
  std::vector<BsonValue> out;
  const auto entry = std::find_if(collections_.begin(), collections_.end(),
                                  [&](const auto& c) { return names_match(c.first, collection); });
  // An unknown collection is no error and gives an empty list.
  if (entry == collections_.end()) return out;
  const std::string_view file = bytes_;

  QOR_TRY(page, page_at(file, entry->second, PageType::collection));
  Cursor in(page->bytes.substr(kIndexesOffset));
  // The index records vary in length because of their two names, so each is read in full to reach
  // the next.
  QOR_TRY(count, in.number<std::uint8_t>());
  std::optional<std::pair<PageAddress, PageAddress>> primary;  // head, tail
  for (std::uint8_t i = 0; i < *count; ++i) {
    QOR_TRY(slot, in.number<std::uint8_t>());
    QOR_TRY(index_type, in.number<std::uint8_t>());
    QOR_TRY(name, in.cstring());
    QOR_TRY(expression, in.cstring());
    QOR_TRY(unique, in.number<std::uint8_t>());
    QOR_TRY(head, in.address());
    QOR_TRY(tail, in.address());
    QOR_TRY(reserved, in.number<std::uint8_t>());
    QOR_TRY(free_list, in.number<std::uint32_t>());
    // The name is compared exactly here, unlike collection names.
    if (*name == "_id") primary = std::pair{*head, *tail};
  }
  if (!primary) return std::unexpected(malformed("collection \"" + entry->first + "\" has no _id index"));

  // The head counts as seen, so a link back to it is reported as a loop.
  std::set<PageAddress> seen{primary->first};
  WalkState walk;
  QOR_TRY(head, read_index_node(file, primary->first));
  // Head and tail are markers without documents, so reading starts at the node after the head.
  PageAddress at = head->next;
  while (at != primary->second) {
    if (at.empty()) return std::unexpected(malformed("the _id index ends before its tail"));
    if (!seen.insert(at).second) return std::unexpected(malformed("the _id index loops"));
    QOR_TRY(node, read_index_node(file, at));
    // A node with the maximum key ends the walk as well, even when its address is not the tail's.
    if (node->key_type == kKeyMaxValue) break;
    QOR_TRY(document, read_document_at(file, node->data_block, walk));
    out.push_back(std::move(*document));
    at = node->next;
  }
  return out;
}

#undef QOR_TRY

}  // namespace qor::pm::litedb
