// The compact and pretty writers and the one float form.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/json/json.h"

namespace qor::support::json {
namespace {

using value_t = Value::value_t;

// Bytes that need an escape inside a string: quote, backslash, C0 controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <typename Int>
void append_int(Int v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Text under construction, handed to the sink (when there is one) whenever
// it grows past a chunk, so a streamed text never exists in full.
class Emitter {
 public:
  Emitter(std::string& out, ByteSink* sink, bool sorted = false) : out_(out), sink_(sink), sorted_(sorted) {}

  std::string& out() { return out_; }
  bool sorted() const { return sorted_; }
  bool ok() const { return ok_; }

  void maybe_drain() {
    if (sink_ != nullptr && out_.size() >= kChunk) drain();
  }
  void drain() {
    if (sink_ == nullptr || out_.empty()) return;
    if (ok_ && !sink_->write(out_)) ok_ = false;
    out_.clear();
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  std::string& out_;
  ByteSink* sink_;  // null: the whole text stays in out_
  bool ok_ = true;  // false once the sink refused bytes; nothing more is sent
  bool sorted_;     // objects' members in key byte order (the canonical text)
};

void write_scalar(const Value& v, std::string& out) {
  switch (v.type()) {
    case value_t::boolean:
      out.append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return;
    case value_t::number_integer:
      append_int(v.get_ref<const Value::number_integer_t&>(), out);
      return;
    case value_t::number_unsigned:
      append_int(v.get_ref<const Value::number_unsigned_t&>(), out);
      return;
    case value_t::number_float:
      write_f64(v.get_ref<const Value::number_float_t&>(), out);
      return;
    case value_t::string:
      write_string(v.get_ref<const Value::string_t&>(), out);
      return;
    default:  // null, binary, discarded
      out.append("null");
      return;
  }
}

void emit_compact(const Value& v, Emitter& e);

// Writes one member of an object under construction.
void emit_member(const std::string& key, const Value& item, bool first, Emitter& e) {
  std::string& out = e.out();
  if (!first) out.push_back(',');
  write_string(key, out);
  out.push_back(':');
  emit_compact(item, e);
  e.maybe_drain();
}

// The compact text; in the canonical form (Emitter::sorted) each object's
// members go out in key byte order instead of their own.
void emit_compact(const Value& v, Emitter& e) {
  std::string& out = e.out();
  switch (v.type()) {
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        emit_compact(item, e);
        e.maybe_drain();
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      out.push_back('{');
      if (e.sorted()) {
        std::vector<const Value::object_t::value_type*> order;
        order.reserve(members.size());
        for (const auto& member : members) order.push_back(&member);
        // std::string compares through char_traits<char>, which orders
        // bytes as unsigned values: UTF-8 byte order.
        std::ranges::sort(order, [](const auto* a, const auto* b) { return a->first < b->first; });
        for (std::size_t i = 0; i < order.size(); ++i) emit_member(order[i]->first, order[i]->second, i == 0, e);
      } else {
        bool first = true;
        for (const auto& [key, item] : members) {
          emit_member(key, item, first, e);
          first = false;
        }
      }
      out.push_back('}');
      return;
    }
    default:
      write_scalar(v, out);
      return;
  }
}

void newline_indent(std::size_t level, std::string& out) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void emit_pretty(const Value& v, std::size_t level, std::string& out) {
  switch (v.type()) {
    case value_t::array: {
      const auto& items = v.get_ref<const Value::array_t&>();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(level + 1, out);
        emit_pretty(item, level + 1, out);
      }
      newline_indent(level, out);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(level + 1, out);
        write_string(key, out);
        out.append(": ");
        emit_pretty(item, level + 1, out);
      }
      newline_indent(level, out);
      out.push_back('}');
      return;
    }
    default:
      write_scalar(v, out);
      return;
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
}

void write_f64(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0.0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: d1[.d2...dn]e[+-]x.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e_at = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits[n++] = c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // value = 0.d1...dn x 10^E
  const int E = exp10 + 1;
  const int len = static_cast<int>(n);
  if (len <= E && E <= 16) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(E - len), '0');
    out.append(".0");
  } else if (0 < E && E < len && E <= 16) {
    out.append(digits, static_cast<std::size_t>(E));
    out.push_back('.');
    out.append(digits + E, n - static_cast<std::size_t>(E));
  } else if (-5 < E && E <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-E), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    append_int(E - 1, out);
  }
}

std::string write_f64(double d) {
  std::string out;
  write_f64(d, out);
  return out;
}

void write_compact(const Value& v, std::string& out) {
  Emitter e(out, nullptr);
  emit_compact(v, e);
}

std::string write_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void write_canonical(const Value& v, std::string& out) {
  Emitter e(out, nullptr, true);
  emit_compact(v, e);
}

std::string write_canonical(const Value& v) {
  std::string out;
  write_canonical(v, out);
  return out;
}

bool write_compact(const Value& v, std::string& out, ByteSink& sink) {
  Emitter e(out, &sink);
  emit_compact(v, e);
  return e.ok();
}

bool write_compact(const Value& v, ByteSink& sink) {
  // The chunk buffer is kept from one call to the next on each thread, so a
  // stream of frames does not grow a new one for each (a call made while
  // another is under way on the same thread starts from an empty one).
  thread_local std::string spare;
  std::string buf = std::move(spare);
  buf.clear();
  const bool ok = write_compact(v, buf, sink) && (buf.empty() || sink.write(buf));
  if (buf.capacity() <= 256 * 1024) spare = std::move(buf);  // a huge member's buffer is let go
  return ok;
}

std::string write_pretty(const Value& v) {
  std::string out;
  emit_pretty(v, 0, out);
  return out;
}

}  // namespace qor::support::json
