// The VN3 licence-terms reader over the text a PDF gives. It never fails;
// its result keeps the document's promises: a known status, a parsed
// document has the 24 items A..X in order with known values, an
// unrecognised one carries exactly one warning and no items, and a
// document read from UTF-8 text (which is what the reader takes) writes out
// as JSON that reads back to itself.

#include "acquisition/terms/vn3_parser.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "support/utf8.h"

namespace qor::fuzz::vn3_terms_target {

namespace acq = qor::acquisition;
namespace codec = qor::codec;

QOR_FUZZ_TARGET(vn3_terms, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const acq::Vn3Document doc = acq::parse_vn3_terms(text, "sha256:00");
  qor::fuzz::check(doc.sha256 == "sha256:00", "hash not kept");
  if (doc.status == "parsed") {
    qor::fuzz::check(doc.items.size() == 24, "parsed document without 24 items");
    for (std::size_t i = 0; i < doc.items.size(); ++i) {
      const auto& item = doc.items[i];
      qor::fuzz::check(item.item == std::string(1, static_cast<char>('A' + i)), "items out of order", item.item);
      qor::fuzz::check(item.value == "permitted" || item.value == "prohibited" || item.value == "contact_licensor" ||
                           item.value == "unknown",
                       "item value", item.value);
      qor::fuzz::check(item.value != "unknown" || !item.condition, "unknown item with a condition", item.item);
    }
  } else if (doc.status == "unrecognized") {
    qor::fuzz::check(doc.warnings.size() == 1 && doc.items.empty(), "unrecognised document shape");
  } else {
    qor::fuzz::fail("unknown status", doc.status);
  }
  // Bytes that are no UTF-8 are the caller's to refuse; they may pass
  // through into the texts.
  if (!qor::support::is_valid_utf8(text)) return 0;
  const std::string written = codec::encode_text(doc);
  auto again = codec::decode_text<acq::Vn3Document>(written);
  if (!again) qor::fuzz::fail("document does not read back", again.error().message);
  qor::fuzz::check(*again == doc, "document reads back as another", written);
  return 0;
}

}  // namespace qor::fuzz::vn3_terms_target
