#pragma once
// JSON texts kept in BDL columns: compact, standard escapes, non-ASCII as
// UTF-8, keys in declaration order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "support/json/json.h"

namespace qor::bdl {

// A JSON array of strings in list order; "[]" for an empty list. Text that is
// not valid UTF-8 cannot be written and is the JSON failure.
BdlResult<std::string> encode_string_array_json(const std::vector<std::string>& items);

// Parses one stored JSON text; none when it is not JSON.
std::optional<support::json::Value> parse_json_text(std::string_view text);

}  // namespace qor::bdl
