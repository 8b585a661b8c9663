// The Creator Companion's project registry, a LiteDB data file: parsed, then
// the documents of every collection listed. Pages are mostly zeros, so the
// input spells each page compactly (see expand_pages) and the file stays
// within the engine's input sizes. A file is refused with one of the
// reader's three texts; a listing fails as malformed or yields documents,
// never more of them than the file has room for index nodes.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "project-manager/litedb_reader.h"

namespace qor::fuzz::litedb_file_target {

namespace litedb = qor::pm::litedb;

namespace {

// The file of the input: the first byte gives the page count (1 to 16);
// each page then takes a little-endian 16-bit length and that many bytes
// for its start, and another such pair for its end (its slot footer); a
// length is cut to what is left of the input and to half a page. The rest
// of each page is zeros.
std::string expand_pages(qor::fuzz::Input& in) {
  const std::size_t pages = in.byte() % 16 + 1;
  std::string file(pages * litedb::PAGE_SIZE, '\0');
  auto take = [&in]() {
    const std::size_t length = in.byte() | (std::size_t{in.byte()} << 8);
    std::string_view rest = in.rest();
    const std::size_t n = std::min({length, rest.size(), litedb::PAGE_SIZE / 2});
    std::string bytes(rest.substr(0, n));
    for (std::size_t i = 0; i < n; ++i) in.byte();
    return bytes;
  };
  for (std::size_t p = 0; p < pages; ++p) {
    const std::string head = take();
    const std::string tail = take();
    file.replace(p * litedb::PAGE_SIZE, head.size(), head);
    file.replace((p + 1) * litedb::PAGE_SIZE - tail.size(), tail.size(), tail);
  }
  return file;
}

}  // namespace

QOR_FUZZ_TARGET(litedb_file, data, size) {
  qor::fuzz::Input in(data, size);
  std::string file = expand_pages(in);
  const std::size_t file_size = file.size();
  auto db = litedb::LiteDbFile::parse(std::move(file));
  if (!db) {
    const std::string& e = db.error();
    qor::fuzz::check(e == "not a LiteDB file" || e.starts_with("unsupported LiteDB file version ") ||
                         e.starts_with("malformed LiteDB file: "),
                     "unexpected refusal", e);
    return 0;
  }
  // A page has at most 255 slots, each naming at most one index node.
  const std::size_t most_documents = file_size / litedb::PAGE_SIZE * 255;
  for (const auto& name : db->collection_names()) {
    auto documents = db->documents(name);
    if (!documents) {
      qor::fuzz::check(documents.error().starts_with("malformed LiteDB file: "), "unexpected failure",
                       documents.error());
      continue;
    }
    qor::fuzz::check(documents->size() <= most_documents, "more documents than index nodes fit the file");
    for (const auto& d : *documents)
      qor::fuzz::check(d.type == litedb::BsonValue::Type::document, "a listed document is no document");
  }
  return 0;
}

}  // namespace qor::fuzz::litedb_file_target
