/*
 * Builds the error texts of the codec as plain strings, without keeping any state. A message is
 * usually put together in two steps: one of the `found` functions describes the refused value, and
 * `invalid_type` or `invalid_value` joins that with an expectation. Faults in names go through
 * `name_list`, which words the choice by the number of names.
 */
#include "support/codec/messages.h"

#include "support/quoted.h"

#include <fmt/format.h>

namespace qor::codec::messages {

// The two integer kinds are told apart so that each is read with its own signedness, yet both
// print in the same form.
std::string found(const support::json::Value& v) {
  using T = support::json::Value::value_t;
  switch (v.type()) {
    case T::null: return std::string(found_null);
    case T::boolean: return found_bool(v.get<bool>());
    case T::number_unsigned: return found_unsigned(v.get<std::uint64_t>());
    case T::number_integer: return found_signed(v.get<std::int64_t>());
    case T::number_float: return found_float(v.get<double>());
    case T::string: return found_string(v.get_ref<const std::string&>());
    case T::array: return std::string(found_sequence);
    case T::object: return std::string(found_map);
    // Binary values do not come from JSON text, only from a Value built in code.
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  return "unknown value";
}

std::string found_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string found_signed(std::int64_t n) { return fmt::format("integer `{}`", n); }
// Using the JSON writer keeps the decimal point, so a refused 5.0 shows as `5.0` and cannot be
// mistaken for the integer `5`.
std::string found_float(double d) { return "floating point `" + support::json::write_f64(d) + "`"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view s) { return "string " + support::quoted(s); }

// Empty input would fall through to a bare "one of ", which is why `unknown_field` and
// `unknown_variant` handle an empty list before calling this.
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// With keys a and b and the input key c, this gives "unknown field `c`, expected `a` or `b`".
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, name_list(keys));
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, name_list(words));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_with_elements(std::string_view name, std::size_t count) {
  // Only a count of 1 takes the singular; 0 gives "0 elements".
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

std::string array_of_length(std::size_t count) { return fmt::format("an array of length {}", count); }

std::string untagged_mismatch(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}

}  // namespace qor::codec::messages
