// JSON texts the BDL store reads back from its columns and command journals
// (a damaged or hand-edited database hands any bytes): the plain JSON
// columns, the string lists, dependency evidence, term warnings, entry
// metadata and the stored command results. The first byte picks the column.
// What reads writes back as the store writes it, to a text that reads back
// to the same thing; refusals carry their place.

#include "bdl-store/json_columns.h"
#include "bdl-store/json_documents.h"
#include "fuzz_check.h"

namespace bdl = qor::bdl;
namespace codec = qor::codec;
namespace json = qor::support::json;

namespace {

template <class T>
void column(std::string_view text) {
  auto first = codec::decode_text<T>(text);
  if (!first) {
    qor::fuzz::check(qor::fuzz::has_position_within(first.error().message, text), "refusal without a place in the text",
                     first.error().message);
    return;
  }
  const std::string written = codec::encode_text(*first);
  auto second = codec::decode_text<T>(written);
  if (!second) qor::fuzz::fail("written column does not read back", second.error().message + "\n  " + written);
  qor::fuzz::check(codec::encode_text(*second) == written, "written column is no fixed point", written);
}

void string_list(std::string_view text) {
  auto list = codec::decode_text<std::vector<std::string>>(text);
  if (!list) return;
  auto written = bdl::encode_string_array_json(*list);
  if (!written) qor::fuzz::fail("read list cannot be written", written.error().message());
  auto again = codec::decode_text<std::vector<std::string>>(*written);
  qor::fuzz::check(again && *again == *list, "written list reads back as another", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 9) {
    case 0:
      if (auto v = bdl::parse_json_text(text)) {
        const std::string compact = json::write_compact(*v);
        auto again = bdl::parse_json_text(compact);
        qor::fuzz::check(again && json::write_compact(*again) == compact, "JSON column does not read back", compact);
      }
      break;
    case 1:
      string_list(text);
      break;
    case 2:
      column<std::vector<bdl::DependencyResolutionEvidence>>(text);
      break;
    case 3:
      column<std::vector<bdl::TermWarning>>(text);
      break;
    case 4:
      column<bdl::LibraryEntryMetadata>(text);
      break;
    case 5:
      column<bdl::RemoveLibraryCards>(text);
      break;
    case 6:
      column<bdl::RemovedLocalEntries>(text);
      break;
    case 7:
      column<bdl::RemoveLocalEntries>(text);
      break;
    default:
      column<bdl::LibraryEntryMetadataUpdate>(text);
      break;
  }
  return 0;
}
