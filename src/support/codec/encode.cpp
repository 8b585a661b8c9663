// Encoding into a JSON value and into compact text, and the member table.

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "support/codec/codec.h"
#include "support/codec/internal.h"

namespace qor::codec::detail {

namespace json = support::json;

// Add all members before calling `finish`, which builds `keys_` and the quoted keys. A member
// added later lacks both until `finish` runs again.
void Table::add(Member m) {
  // Two members under one key would make decoding ambiguous: a declaration fault.
  if (find(m.key) != npos) std::abort();
  members_.push_back(std::move(m));
}

// Prepares what is the same for every record of the type: the key list for error messages and each
// key in its written form, so key `a` becomes "a": with quotes and colon. Both targets are cleared
// first, so a repeated call does not double them.
void Table::finish() {
  keys_.clear();
  for (Member& m : members_) {
    keys_.push_back(m.key);
    m.quoted_key.clear();
    json::write_string(m.key, m.quoted_key);
    m.quoted_key += ':';
  }
}

// The index returned is also the position in `members()`, which is how `record_from_object` picks
// both the member and its seen flag.
std::size_t Table::find(std::string_view key) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return i;
  }
  return npos;
}

namespace {

// The flag is tested first, so `is_empty` is called only for members that ask for it.
bool omitted(const Member& m, const void* field) { return m.omit_when_empty && m.ops->is_empty(field); }

}  // namespace

void bool_to_value(const Ops&, const void* v, Value& out) { out = as<bool>(v); }
void bool_to_text(const Ops&, const void* v, std::string& out) { out += as<bool>(v) ? "true" : "false"; }

void string_to_value(const Ops&, const void* v, Value& out) { out = as<std::string>(v); }
void string_to_text(const Ops&, const void* v, std::string& out) { json::write_string(as<std::string>(v), out); }

void f64_to_value(const Ops&, const void* v, Value& out) {
  const double d = as<double>(v);
  // JSON has no NaN or infinity, so these become null. That does not read back as a double:
  // `f64_from_value` refuses null.
  if (std::isfinite(d)) {
    out = d;
  } else {
    out = nullptr;
  }
}
void f64_to_text(const Ops&, const void* v, std::string& out) { json::write_f64(as<double>(v), out); }

void int_to_value(const Ops& self, const void* v, Value& out) {
  const IntDesc& d = desc<IntDesc>(self);
  if (d.is_signed) {
    out = d.load_i(v);
  } else {
    out = d.load_u(v);
  }
}
void int_to_text(const Ops& self, const void* v, std::string& out) {
  const IntDesc& d = desc<IntDesc>(self);
  // The digits live inside this local object, so it has to stay in scope until they are appended.
  const fmt::format_int digits = d.is_signed ? fmt::format_int(d.load_i(v)) : fmt::format_int(d.load_u(v));
  out.append(digits.data(), digits.size());
}

void json_to_value(const Ops&, const void* v, Value& out) { out = as<Value>(v); }
void json_to_text(const Ops&, const void* v, std::string& out) { json::write_compact(as<Value>(v), out); }

void opt_to_value(const Ops& self, const void* v, Value& out) {
  const OptDesc& d = desc<OptDesc>(self);
  // An empty optional becomes null, which `opt_from_value` turns back into empty.
  // `opt_strict_from_value` instead hands that null to its inner decoder.
  if (!d.has(v)) {
    out = nullptr;
    return;
  }
  d.inner->to_value(*d.inner, d.get(v), out);
}
void opt_to_text(const Ops& self, const void* v, std::string& out) {
  const OptDesc& d = desc<OptDesc>(self);
  if (!d.has(v)) {
    out += "null";
    return;
  }
  d.inner->to_text(*d.inner, d.get(v), out);
}

void seq_to_value(const Ops& self, const void* v, Value& out) {
  const SeqDesc& d = desc<SeqDesc>(self);
  const std::size_t n = d.size(v);
  out = Value::array();
  auto& arr = out.get_ref<Value::array_t&>();
  // All slots exist before encoding starts, so each element is encoded straight into its place and
  // the array never reallocates during the loop.
  arr.resize(n);
  void* base = const_cast<void*>(v);  // `at` only hands the element to a const encoder
  for (std::size_t i = 0; i < n; ++i) d.elem->to_value(*d.elem, d.at(base, i), arr[i]);
}
void seq_to_text(const Ops& self, const void* v, std::string& out) {
  const SeqDesc& d = desc<SeqDesc>(self);
  const std::size_t n = d.size(v);
  void* base = const_cast<void*>(v);
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    d.elem->to_text(*d.elem, d.at(base, i), out);
  }
  out += ']';
}

void array_to_value(const Ops& self, const void* v, Value& out) {
  const ArrayDesc& d = desc<ArrayDesc>(self);
  out = Value::array();
  auto& arr = out.get_ref<Value::array_t&>();
  arr.resize(d.count);
  void* base = const_cast<void*>(v);
  for (std::size_t i = 0; i < d.count; ++i) d.elem->to_value(*d.elem, d.at(base, i), arr[i]);
}
void array_to_text(const Ops& self, const void* v, std::string& out) {
  const ArrayDesc& d = desc<ArrayDesc>(self);
  void* base = const_cast<void*>(v);
  out += '[';
  for (std::size_t i = 0; i < d.count; ++i) {
    if (i > 0) out += ',';
    d.elem->to_text(*d.elem, d.at(base, i), out);
  }
  out += ']';
}

void map_to_value(const Ops& self, const void* v, Value& out) {
  const MapDesc& d = desc<MapDesc>(self);
  out = Value::object();
  struct Ctx {
    const Ops* elem;
    Value::object_t* obj;
  } ctx{d.elem, &out.get_ref<Value::object_t&>()};
  // The callback captures nothing and gets its state through the `void*`, so `ctx` must stay alive
  // until `each` returns. Entries are appended without looking for an equal key, which relies on
  // each key being visited once.
  d.each(v, &ctx, [](void* c, const std::string& key, const void* val) {
    auto& cx = *static_cast<Ctx*>(c);
    cx.obj->emplace_back(key, Value());
    cx.elem->to_value(*cx.elem, val, cx.obj->back().second);
  });
}
void map_to_text(const Ops& self, const void* v, std::string& out) {
  const MapDesc& d = desc<MapDesc>(self);
  struct Ctx {
    const Ops* elem;
    std::string* out;
    bool first;
  } ctx{d.elem, &out, true};
  out += '{';
  d.each(v, &ctx, [](void* c, const std::string& key, const void* val) {
    auto& cx = *static_cast<Ctx*>(c);
    // The flag lives in the context because it must persist from one callback to the next. Keys a
    // and b with values 1 and 2 give {"a":1,"b":2}.
    if (!cx.first) *cx.out += ',';
    cx.first = false;
    json::write_string(key, *cx.out);
    *cx.out += ':';
    cx.elem->to_text(*cx.elem, val, *cx.out);
  });
  out += '}';
}

void words_to_value(const Ops& self, const void* v, Value& out) {
  const WordsDesc& d = desc<WordsDesc>(self);
  // `load` is the counterpart of the `store` in `words_from_value`: it yields an index, which must
  // lie within `d.words`.
  out = std::string(d.words[d.load(v)]);
}
void words_to_text(const Ops& self, const void* v, std::string& out) {
  const WordsDesc& d = desc<WordsDesc>(self);
  json::write_string(d.words[d.load(v)], out);
}

// Writes the held alternative alone, with no mark of which one it is. Decoding finds it again by
// trial, so a value that an earlier alternative also accepts comes back as that one.
void variant_to_value(const Ops& self, const void* v, Value& out) {
  const VariantDesc& d = desc<VariantDesc>(self);
  const Ops& alt = *d.alts[d.index(v)];
  alt.to_value(alt, d.get(v), out);
}
void variant_to_text(const Ops& self, const void* v, std::string& out) {
  const VariantDesc& d = desc<VariantDesc>(self);
  const Ops& alt = *d.alts[d.index(v)];
  alt.to_text(alt, d.get(v), out);
}

void as_text_to_value(const Ops& self, const void* v, Value& out) { out = desc<AsTextDesc>(self).write(v); }
void as_text_to_text(const Ops& self, const void* v, std::string& out) {
  json::write_string(desc<AsTextDesc>(self).write(v), out);
}

// An omitted member leaves no key at all, not a null. If such a member is also `required`, the
// object will not decode again, as `record_from_object` reports the key as missing.
void record_to_value(const Ops& self, const void* v, Value& out) {
  const RecordInfo& info = self.record();
  out = Value::object();
  auto& obj = out.get_ref<Value::object_t&>();
  const auto& members = info.table->members();
  // This is an upper bound, since omitted members take no entry.
  obj.reserve(members.size());
  void* base = const_cast<void*>(v);  // `field` only hands the member to a const encoder
  for (const Member& m : members) {
    const void* field = m.field(base, m);
    if (omitted(m, field)) continue;
    // Keys of one record are distinct, so no lookup is needed before adding.
    obj.emplace_back(std::string(m.key), Value());
    m.ops->to_value(*m.ops, field, obj.back().second);
  }
}

void record_to_text(const Ops& self, const void* v, std::string& out) {
  const RecordInfo& info = self.record();
  void* base = const_cast<void*>(v);
  out += '{';
  bool first = true;
  for (const Member& m : info.table->members()) {
    const void* field = m.field(base, m);
    if (omitted(m, field)) continue;
    // The flag changes only once a member is really written, so skipped members leave no stray
    // comma: with the first omitted and b = 2 the text is {"b":2}.
    if (!first) out += ',';
    first = false;
    // Already quoted, escaped and followed by its colon, thanks to `Table::finish`.
    out += m.quoted_key;
    m.ops->to_text(*m.ops, field, out);
  }
  out += '}';
}

}  // namespace qor::codec::detail
