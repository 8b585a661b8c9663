#include "bdl-store/json_columns.h"

#include "support/text.h"
#include "support/utf8.h"

namespace qor::bdl {

namespace {

// The string literal of `s`. Text that is not UTF-8 has no JSON form.
BdlResult<void> append_string(std::string& out, std::string_view s) {
  if (!support::is_valid_utf8(s)) return std::unexpected(json_error("text is not valid UTF-8"));
  support::json::write_string(s, out);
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
  auto v = support::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace qor::bdl
