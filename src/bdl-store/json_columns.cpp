#include "bdl-store/json_columns.h"

#include "bdl-store/unicode.h"

namespace qor::bdl {

namespace {

// The string literal of `s`; nlohmann's escaping is the one the columns use
// (\" \\ \b \t \n \f \r, other controls as lowercase \u00xx, UTF-8 kept).
BdlResult<void> append_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) return std::unexpected(json_error("text is not valid UTF-8"));
  try {
    out += nlohmann::json(std::string(s)).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error(e.what()));
  }
  return {};
}

}  // namespace

BdlResult<std::string> encode_string_array_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (auto r = append_string(out, items[i]); !r) return std::unexpected(r.error());
  }
  out += ']';
  return out;
}

BdlResult<void> write_optional_text_member(std::string& out, bool first, std::string_view key,
                                           const std::optional<std::string>& value) {
  if (!first) out += ',';
  if (auto r = append_string(out, key); !r) return r;
  out += ':';
  if (!value) {
    out += "null";
    return {};
  }
  return append_string(out, *value);
}

std::optional<support::json::Value> parse_json_text(std::string_view text) {
  auto v = support::json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace qor::bdl
