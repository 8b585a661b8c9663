// TEMPORARY: stands in for the JSON text layer until it lands on main, so
// the value-side tests can link. Remove on merging the real layer.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "support/json/json.h"

namespace qor::support::json {

void write_f64(double d, std::string& out) {
  if (!std::isfinite(d)) { out += "null"; return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // `to_chars` writes a whole number such as 5.0 as "5", which would read back as an integer, so
  // ".0" is added. Text with a point or an exponent already reads as a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}
std::string write_f64(double d) { std::string s; write_f64(d, s); return s; }
void write_string(std::string_view s, std::string& out) {
  out += '"';
  // The bytes are taken as unsigned: with a signed char, those from 0x80 up would be negative and
  // fall under the `< 0x20` test. This way UTF-8 sequences pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) { char b[8]; std::snprintf(b, sizeof b, "\\u%04x", c); out += b; }
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}
// Walks arrays and objects itself so that floats and strings at any depth go through the writers
// above. Null, booleans and integers are left to `dump`.
void write_compact(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::number_float: write_f64(v.get<double>(), out); return;
    case Value::value_t::string: write_string(v.get_ref<const std::string&>(), out); return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) { if (!first) out += ','; first = false; write_compact(e, out); }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) { if (!first) out += ','; first = false; write_string(k, out); out += ':'; write_compact(e, out); }
      out += '}';
      return;
    }
    default: out += v.dump(); return;
  }
}
std::string write_compact(const Value& v) { std::string s; write_compact(v, s); return s; }
std::expected<Value, JsonError> parse(std::string_view text, ReadOptions) {
  // A parse exception is turned into the error value, so callers only test the result.
  try { return Value::parse(text); } catch (const std::exception& e) { return std::unexpected(JsonError{e.what()}); }
}
}  // namespace qor::support::json
