#pragma once
// The written text of one member of a JSON object, for readers that must see
// what a parsed value cannot keep (a key written twice keeps one value there).

#include <optional>
#include <string_view>

namespace qor::support::json {

// The text of member `key` of the JSON object `object_text` exactly as it is
// written there (the last one when the key is repeated, as the reader keeps);
// none when the text is not a well-formed object or holds no such member.
std::optional<std::string_view> object_member_text(std::string_view object_text, std::string_view key);

// The same for a text that names each key once, as this system's writers
// write it: the first member `key` found, read no further than its end (what
// follows it is not looked at).
std::optional<std::string_view> written_object_member_text(std::string_view object_text, std::string_view key);

}  // namespace qor::support::json
