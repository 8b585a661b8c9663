/*
 * Composes a complete data file in memory: the bson_ helpers encode fields, write_litedb_file cuts
 * documents into blocks and links them with index nodes, and PageBuilder turns collected items
 * into page bytes. A page's id equals its position in the page list and so its place in the file.
 * Blocks are placed before the index because each node carries the address of its document's first
 * block. The header page is completed last, when the page count and the collections' page ids are
 * known.
 */
#include "project-manager/litedb_test_util.h"

#include <cstring>
#include <map>

#include "project-manager/litedb_reader.h"

namespace qor::pm::litedb::test_util {

namespace {

// The width follows the argument's type, so callers cast first: a std::uint16_t gives two bytes, a
// std::int32_t four. The bytes are copied in host order, which is the file's order on
// little-endian machines.
template <class T>
std::string le(T value) {
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Five bytes, page id then slot: page 3, slot 0 is 03 00 00 00 00.
std::string address(std::uint32_t page, std::uint8_t slot) { return le(page) + le(slot); }
// Stands for "no address" and ends block chains and index links.
const std::string kEmptyAddress = address(0xFFFFFFFFu, 0xFF);

// One page under construction: items appended after the header, slots in
// the footer.
struct PageBuilder {
  // Pages are created with brace lists in the order id, type, collection page, items, so these
  // fields must keep their order.
  std::uint32_t id = 0;
  // write_litedb_file uses 1 for the header, 2 for collection pages, 3 for index pages and 4 for
  // data pages.
  std::uint8_t type = 0;
  std::uint32_t collection_page = 0xFFFFFFFFu;
  // An item's position here is its slot number, so items are only ever appended.
  std::vector<std::string> items;

  std::size_t used() const {
    std::size_t n = 0;
    for (const auto& i : items) n += i.size();
    return n;
  }
  // Counts the 32-byte header and a 4-byte footer entry per slot, the new one included. A block of
  // 8006 bytes fits an empty page, as 32 + 8006 + 4 = 8042, but a second one does not. The item
  // limit keeps slot numbers below 0xFF, the mark for none.
  bool fits(std::size_t bytes) const { return 32 + used() + bytes + (items.size() + 1) * 4 <= PAGE_SIZE && items.size() < 254; }
  // Does not check for room: data blocks ask fits() first, and index pages rely on their limit of
  // 250 nodes.
  std::uint8_t add(std::string item) {
    items.push_back(std::move(item));
    return static_cast<std::uint8_t>(items.size() - 1);
  }
  std::string bytes() const {
    std::string page(PAGE_SIZE, '\0');
    // Replaces as many bytes as it writes, so the page keeps its size as long as the range lies
    // inside it.
    auto put = [&](std::size_t at, const std::string& b) { page.replace(at, b.size(), b); };
    put(0, le(id));
    page[4] = static_cast<char>(type);
    put(5, le(0xFFFFFFFFu));
    put(9, le(0xFFFFFFFFu));
    page[13] = static_cast<char>(0xFF);
    put(14, le(std::uint32_t{1}));
    page[18] = 1;
    put(19, le(collection_page));
    page[23] = static_cast<char>(items.size());
    put(24, le(static_cast<std::uint16_t>(used())));
    put(26, le(std::uint16_t{0}));
    put(28, le(static_cast<std::uint16_t>(32 + used())));
    // Holds the highest slot in use. An empty page needs 0xFF explicitly, since it has no last
    // item.
    page[30] = static_cast<char>(items.empty() ? 0xFF : items.size() - 1);
    std::size_t position = 32;
    for (std::size_t slot = 0; slot < items.size(); ++slot) {
      put(position, items[slot]);
      // Items grow up from byte 32 while slot entries grow down from the end: slot 0's entry is at
      // 8188, slot 1's at 8184, each holding length, then position.
      const std::size_t at = PAGE_SIZE - (slot + 1) * 4;
      put(at, le(static_cast<std::uint16_t>(items[slot].size())));
      put(at + 2, le(static_cast<std::uint16_t>(position)));
      position += items[slot].size();
    }
    return page;
  }
};

BsonField field(std::uint8_t type, std::string name, std::string payload) { return {type, std::move(name), std::move(payload)}; }

// Only level 0 is linked; higher levels get empty addresses. A node takes 12 bytes, 10 more per
// level, then its key, so a two-level head with a one-byte key takes 33 and the next item starts
// at 65.
std::string index_node(std::uint8_t levels, const std::string& data_block, const std::string& prev,
                       const std::string& next, std::string key) {
  std::string node;
  node += '\0';  // the _id index's slot
  node += static_cast<char>(levels);
  node += data_block;
  node += kEmptyAddress;  // next node of the same document
  for (std::uint8_t level = 0; level < levels; ++level) {
    node += level == 0 ? prev : kEmptyAddress;
    node += level == 0 ? next : kEmptyAddress;
  }
  return node + key;
}

}  // namespace

BsonField bson_string(std::string name, std::string_view text) {
  // The stored length counts the closing NUL: "p" is written with length 2.
  return field(0x02, std::move(name), le(static_cast<std::int32_t>(text.size() + 1)) + std::string(text) + '\0');
}
BsonField bson_int32(std::string name, std::int32_t value) { return field(0x10, std::move(name), le(value)); }
BsonField bson_double(std::string name, double value) { return field(0x01, std::move(name), le(value)); }
BsonField bson_null(std::string name) { return field(0x0A, std::move(name), ""); }
BsonField bson_bool(std::string name, bool value) { return field(0x08, std::move(name), std::string(1, value ? 1 : 0)); }
BsonField bson_date(std::string name, std::int64_t millis) { return field(0x09, std::move(name), le(millis)); }
BsonField bson_guid(std::string name, std::string_view sixteen_bytes) {
  // The length is fixed at 16, so the caller must pass exactly 16 bytes.
  return field(0x05, std::move(name), le(std::int32_t{16}) + '\x04' + std::string(sixteen_bytes));
}
BsonField bson_object_id(std::string name, std::string_view twelve_bytes) {
  // No length is stored, so anything but 12 bytes would shift every element after it.
  return field(0x07, std::move(name), std::string(twelve_bytes));
}
BsonField bson_subdocument(std::string name, const std::vector<BsonField>& fields) {
  return field(0x03, std::move(name), bson_document(fields));
}
BsonField bson_array(std::string name, const std::vector<BsonField>& elements) {
  return field(0x04, std::move(name), bson_document(elements));
}
BsonField bson_raw(std::uint8_t type, std::string name, std::string payload) {
  return field(type, std::move(name), std::move(payload));
}

// The leading length covers itself and the closing NUL, hence the 5 extra bytes. A document
// holding just an int32 "_id" has a 9-byte body and a length of 14.
std::string bson_document(const std::vector<BsonField>& fields) {
  std::string body;
  for (const auto& f : fields) body += static_cast<char>(f.type) + f.name + '\0' + f.payload;
  return le(static_cast<std::int32_t>(body.size() + 5)) + body + '\0';
}

std::string write_litedb_file(const std::vector<FixtureCollection>& collections) {
  std::vector<PageBuilder> pages(1);
  pages[0].type = 1;
  std::vector<BsonField> names;
  // A collection page's content is not slotted: the index definitions go
  // straight to their place in the final pass.
  std::map<std::size_t, std::string> definitions;

  for (const auto& collection : collections) {
    // Taken before the page is appended, so the id matches the position. A first collection with
    // one small document gets page 1, its data page 2 and its index page 3.
    const auto collection_page = static_cast<std::uint32_t>(pages.size());
    names.push_back(bson_int32(collection.name, static_cast<std::int32_t>(collection_page)));
    pages.push_back({collection_page, 2, collection_page, {}});

    // Data blocks: each document's chunks, last chunk first so each block
    // knows its successor.
    auto new_page = [&](std::uint8_t type) {
      // Appending may move the vector's storage, so the code holds page positions rather than
      // references.
      pages.push_back({static_cast<std::uint32_t>(pages.size()), type, collection_page, {}});
      return pages.size() - 1;
    };
    std::size_t data_page = new_page(4);
    std::vector<std::string> first_blocks(collection.documents.size());
    std::vector<std::size_t> order(collection.documents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = collection.reverse_placement ? order.size() - 1 - i : i;
    for (const std::size_t doc : order) {
      const std::string& bytes = collection.documents[doc];
      std::vector<std::string> chunks;
      // max_block_data must be above zero for this loop to advance, and at most 8150 for a block
      // with its 6-byte prefix to fit an empty page.
      for (std::size_t at = 0; at < bytes.size(); at += collection.max_block_data)
        chunks.push_back(bytes.substr(at, collection.max_block_data));
      std::string next = kEmptyAddress;
      // Counts down to chunk 0 without the unsigned index wrapping below zero inside the body.
      for (std::size_t c = chunks.size(); c-- > 0;) {
        std::string block = std::string(1, c == 0 ? 0 : 1) + next + chunks[c];
        if (!pages[data_page].fits(block.size())) data_page = new_page(4);
        const auto slot = pages[data_page].add(std::move(block));
        next = address(pages[data_page].id, slot);
      }
      // Chunk 0 was placed last, so next now holds the address where the document begins.
      first_blocks[doc] = next;
    }

    // The _id index: head, one node per entry of the node list, tail, linked
    // on level 0. Head and tail take slots 0 and 1 of the first index page;
    // the nodes follow in placement order, 250 to a page.
    std::vector<std::size_t> named = collection.node_documents;
    if (named.empty())
      for (std::size_t i = 0; i < collection.documents.size(); ++i) named.push_back(i);
    const std::size_t n = named.size();
    constexpr std::size_t kSlotsPerIndexPage = 250;
    const std::size_t first_index_page = pages.size();
    for (std::size_t g = 0; g < n + 2; g += kSlotsPerIndexPage) new_page(3);
    // Maps a running slot number to page and slot: 249 is the last slot of the first index page,
    // 250 is slot 0 of the second. Addresses can be worked out before nodes are stored because the
    // pages already exist, one after another.
    auto node_at = [&](std::size_t global_slot) {
      return address(pages[first_index_page + global_slot / kSlotsPerIndexPage].id,
                     static_cast<std::uint8_t>(global_slot % kSlotsPerIndexPage));
    };
    // Position 0 is the head, n + 1 the tail. With three nodes, key positions 1, 2, 3 take slots
    // 2, 3, 4, or 4, 3, 2 when reversed.
    auto node_address = [&](std::size_t key_position) {
      if (key_position == 0) return node_at(0);
      if (key_position == n + 1) return node_at(1);
      return node_at(collection.reverse_placement ? 2 + n - key_position : 1 + key_position);
    };
    std::vector<std::string> slot_items(n + 2);
    // A key begins with its type's number in BsonValue::Type order: 0 (min_value) for the head, 14
    // (max_value) for the tail and 2 (int32) for the nodes between.
    slot_items[0] = index_node(2, kEmptyAddress, kEmptyAddress, node_address(1), std::string(1, 0));
    slot_items[1] = index_node(2, kEmptyAddress, node_address(n), kEmptyAddress, std::string(1, 14));
    for (std::size_t k = 1; k <= n; ++k) {
      // Must give the same slot as node_address(k), or the neighbours' links would miss this node.
      const std::size_t g = collection.reverse_placement ? 2 + n - k : 1 + k;
      // The key is the position k, not the document's own "_id". at() throws if node_documents
      // names a document that does not exist.
      slot_items[g] = index_node(1, first_blocks.at(named[k - 1]), node_address(k - 1), node_address(k + 1),
                                 std::string(1, 2) + le(static_cast<std::int32_t>(k)));
    }
    for (std::size_t g = 0; g < slot_items.size(); ++g)
      pages[first_index_page + g / kSlotsPerIndexPage].add(std::move(slot_items[g]));
    const std::uint32_t index_id = pages[first_index_page].id;

    std::string definition;
    definition += '\x01';  // one index
    // The two zero bytes need an explicit length, as a plain literal would end at the first.
    definition += std::string("\0\0", 2) + "_id" + '\0' + "$._id" + '\0' + '\x01';
    definition += address(index_id, 0) + address(index_id, 1) + '\x01' + le(0xFFFFFFFFu);
    definitions[collection_page] = std::move(definition);
  }

  std::string file;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string page;
    page = pages[i].bytes();
    // Collection pages have no slotted items, so these bytes overwrite nothing. The five list
    // heads end at 52, well before the definitions at 96.
    if (const auto definition = definitions.find(i); definition != definitions.end()) {
      std::string free_lists;
      for (int list = 0; list < 5; ++list) free_lists += le(0xFFFFFFFFu);
      page.replace(32, free_lists.size(), free_lists);
      page.replace(96, definition->second.size(), definition->second);
    }
    if (i == 0) {
      page.replace(32, HEADER_INFO.size(), HEADER_INFO);
      // The signature's 27 bytes fill 32 to 58, so the version follows directly at 59.
      page[59] = static_cast<char>(FILE_VERSION);
      page.replace(60, 4, le(0xFFFFFFFFu));
      page.replace(64, 4, le(static_cast<std::uint32_t>(pages.size() - 1)));
      const std::string list = bson_document(names);
      // The encoded name list must fit between byte 192 and the page's end, or the page would grow
      // and shift every later one.
      page.replace(192, list.size(), list);
    }
    file += page;
  }
  return file;
}

}  // namespace qor::pm::litedb::test_util
