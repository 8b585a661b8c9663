/*
 * Converts between JSON column text and values. Encoding checks each item as UTF-8 before writing,
 * so one bad item fails the whole list.
 */
#include "bdl-store/json_columns.h"

#include "support/codec/codec.h"
#include "support/utf8.h"

namespace qor::bdl {

BdlResult<std::string> encode_string_array_json(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (!support::is_valid_utf8(item)) return std::unexpected(json_error("text is not valid UTF-8"));
  }
  return codec::encode_text(items);
}

std::optional<support::json::Value> parse_json_text(std::string_view text) {
  auto v = support::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace qor::bdl
