#pragma once
// Every text the record codec reports, built in one place so that the same
// fault reads the same in every record, from a value and from text.
//
// None of these functions fail; they only format.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/json/json.h"

namespace qor::codec::messages {

// How a refused value is named inside "invalid type: <found>, …":
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"text\"", "sequence" (array), "map" (object).
std::string found(const support::json::Value& v);
std::string found_unsigned(std::uint64_t n);
std::string found_signed(std::int64_t n);
std::string found_float(double d);   // the JSON writer's float form
std::string found_bool(bool b);
// Quotes and escapes `s` (backslash, double quote, control characters).
std::string found_string(std::string_view s);
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
// `names` must not be empty.
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "unknown field `k`, expected <list>", or "…, there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
// "unknown variant `w`, expected <list>", or "…, there are no variants".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "invalid length n, expected <what>".
std::string invalid_length(std::size_t n, std::string_view expected);
// "struct Name".
std::string struct_name(std::string_view name);
// "struct Name with N elements" ("with 1 element").
std::string struct_with_elements(std::string_view name, std::size_t count);
// "an array of length N", the expectation of a fixed-length list.
std::string array_of_length(std::size_t count);
// "data did not match any variant of untagged enum Name".
std::string untagged_mismatch(std::string_view name);

// Expectation words of the member types.
inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_bool = "a boolean";
inline constexpr std::string_view expect_sequence = "a sequence";
inline constexpr std::string_view expect_map = "a map";
inline constexpr std::string_view expect_f64 = "f64";
inline constexpr std::string_view expect_unit = "unit";
inline constexpr std::string_view expect_string_or_map = "string or map";
inline constexpr std::string_view expect_single_key_map = "map with a single key";
inline constexpr std::string_view expect_fewer_elements = "fewer elements in array";

}  // namespace qor::codec::messages
