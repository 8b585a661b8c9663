// JSON texts the BDL store reads back from its columns and command journals
// (a damaged or hand-edited database hands any bytes): the plain JSON
// columns, the string lists, dependency evidence, term warnings, entry
// metadata and the stored command results. The first byte picks the column.
// What reads writes back as the store writes it, to a text that reads back
// to the same thing; refusals carry their place.

#include "bdl-store/json_columns.h"
#include "bdl-store/json_documents.h"
#include "codec_round_trip.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"

namespace qor::fuzz::bdl_json_columns_target {

namespace bdl = qor::bdl;
namespace codec = qor::codec;
namespace json = qor::support::json;

namespace {

void json_column(std::string_view text) {
  if (auto v = bdl::parse_json_text(text)) {
    const std::string compact = json::write_compact(*v);
    auto again = bdl::parse_json_text(compact);
    qor::fuzz::check(again && json::write_compact(*again) == compact, "JSON column does not read back", compact);
  }
}

void string_list(std::string_view text) {
  auto list = codec::decode_text<std::vector<std::string>>(text);
  if (!list) return;
  auto written = bdl::encode_string_array_json(*list);
  if (!written) qor::fuzz::fail("read list cannot be written", written.error().message());
  auto again = codec::decode_text<std::vector<std::string>>(*written);
  qor::fuzz::check(again && *again == *list, "written list reads back as another", *written);
}

using qor::fuzz::codec_round_trip;
constexpr qor::fuzz::Reader kColumns[] = {
    json_column,
    string_list,
    codec_round_trip<std::vector<bdl::DependencyResolutionEvidence>>,
    codec_round_trip<std::vector<bdl::TermWarning>>,
    codec_round_trip<bdl::LibraryEntryMetadata>,
    codec_round_trip<bdl::RemoveLibraryCards>,
    codec_round_trip<bdl::RemovedLocalEntries>,
    codec_round_trip<bdl::RemoveLocalEntries>,
    codec_round_trip<bdl::LibraryEntryMetadataUpdate>,
};

}  // namespace

QOR_FUZZ_TARGET(bdl_json_columns, data, size) {
  qor::fuzz::run_picked(kColumns, data, size);
  return 0;
}

}  // namespace qor::fuzz::bdl_json_columns_target
