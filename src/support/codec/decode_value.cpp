// Decoding from a JSON value. Messages carry no position.

#include <memory>

#include "support/codec/codec.h"
#include "support/codec/internal.h"
#include "support/codec/messages.h"

namespace qor::codec::detail {

namespace msg = messages;
using VT = Value::value_t;

namespace {

// Record decoding writes just the members it meets in the input, so a nested record is reset
// first. Without that, members absent from the input would keep whatever the field held before.
// Types whose ops have no `record` skip this step.
bool member_from_value(const Member& m, const Value& in, void* obj, std::string& err) {
  void* field = m.field(obj, m);
  if (m.ops->record) m.ops->record().reset(field);
  return m.ops->from_value(*m.ops, in, field, err);
}

// Walks the keys of the input, not the members, so unknown and duplicate keys are reported in
// input order and missing ones only after the whole object has been read. With required members
// `a` and `b` and the input {"b":1}, only flag 1 is set, and the second loop stops at i = 0 with
// "missing field `a`".
bool record_from_object(const RecordInfo& info, const Value& in, void* obj, std::string& err) {
  const Table& table = *info.table;
  const auto& members = table.members();
  Seen seen(members.size());
  for (const auto& [key, value] : in.get_ref<const Value::object_t&>()) {
    const std::size_t i = table.find(key);
    if (i == Table::npos) {
      if (info.unknown_keys == UnknownKeys::refuse) return fail(err, msg::unknown_field(key, table.keys()));
      // The value under a skipped key is never decoded, so its type cannot cause an error.
      continue;
    }
    // Tested before decoding, so a second value under the same key never overwrites the first.
    if (seen.test(i)) return fail(err, msg::duplicate_field(key));
    seen.set(i);
    if (!member_from_value(members[i], value, obj, err)) return false;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!seen.test(i) && members[i].presence == Presence::required) {
      return fail(err, msg::missing_field(members[i].key));
    }
  }
  return true;
}

// Matches elements to members by position, so the order of the table is part of the format.
// Absence is judged more strictly than in the object form: there only `required` members must be
// present, here each member that is not `defaulted` must be. With three members and two elements,
// a defaulted third is accepted, and otherwise the error is "invalid length 2", expecting a struct
// with 3 elements.
bool record_from_array(const RecordInfo& info, const Value& in, void* obj, std::string& err) {
  const auto& members = info.table->members();
  const auto& elements = in.get_ref<const Value::array_t&>();
  std::size_t next = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (next < elements.size()) {
      if (!member_from_value(members[i], elements[next++], obj, err)) return false;
    } else if (members[i].presence != Presence::defaulted) {
      return fail(err, msg::invalid_length(i, msg::struct_with_elements(info.name, members.size())));
    }
  }
  // Surplus elements are refused only after all members have decoded, so a fault inside an earlier
  // element is reported first.
  if (next < elements.size()) return fail(err, msg::invalid_length(elements.size(), msg::expect_fewer_elements));
  return true;
}

}  // namespace

bool bool_from_value(const Ops&, const Value& in, void* v, std::string& err) {
  if (!in.is_boolean()) return fail(err, msg::invalid_type(msg::found(in), msg::expect_bool));
  as<bool>(v) = in.get<bool>();
  return true;
}

bool string_from_value(const Ops&, const Value& in, void* v, std::string& err) {
  if (!in.is_string()) return fail(err, msg::invalid_type(msg::found(in), msg::expect_string));
  as<std::string>(v) = in.get_ref<const std::string&>();
  return true;
}

bool f64_from_value(const Ops&, const Value& in, void* v, std::string& err) {
  // Integers count as numbers too: 5 decodes as 5.0, and an integer beyond 2^53 may be rounded.
  if (!in.is_number()) return fail(err, msg::invalid_type(msg::found(in), msg::expect_f64));
  as<double>(v) = in.get<double>();
  return true;
}

// Splits the input by sign, so a negative number is compared with `d.min` and all others with
// `d.max`. For a range of -128 to 127, -129 fails the first test and 200 the second. A float is
// refused as a wrong type even when it is whole, such as 5.0.
bool int_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const IntDesc& d = desc<IntDesc>(self);
  std::uint64_t u = 0;
  switch (in.type()) {
    case VT::number_unsigned:
      u = in.get<std::uint64_t>();
      break;
    case VT::number_integer: {
      const std::int64_t i = in.get<std::int64_t>();
      // A signed number can still hold a value of zero or more. It joins the unsigned path, so the
      // upper bound is checked in one place.
      if (i >= 0) {
        u = static_cast<std::uint64_t>(i);
        break;
      }
      // For an unsigned target every negative number is refused before `d.min` is looked at.
      if (!d.is_signed || i < d.min) return fail(err, msg::invalid_value(msg::found_signed(i), d.name));
      d.store_i(v, i);
      return true;
    }
    default:
      return fail(err, msg::invalid_type(msg::found(in), d.name));
  }
  if (u > d.max) return fail(err, msg::invalid_value(msg::found_unsigned(u), d.name));
  d.store_u(v, u);
  return true;
}

bool json_from_value(const Ops&, const Value& in, void* v, std::string&) {
  as<Value>(v) = in;
  return true;
}

// Null is taken here and never reaches the inner decoder, so it means "empty" even if the inner
// type could read null itself.
bool opt_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const OptDesc& d = desc<OptDesc>(self);
  if (in.is_null()) {
    d.reset(v);
    return true;
  }
  return d.inner->from_value(*d.inner, in, d.emplace(v), err);
}

// Null has no special meaning here: it goes to the inner decoder, so a strict optional string
// refuses it with "invalid type: null, expected a string". The value must be emplaced first to
// give the decoder a target, and the reset on failure leaves the optional empty.
bool opt_strict_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const OptDesc& d = desc<OptDesc>(self);
  if (d.inner->from_value(*d.inner, in, d.emplace(v), err)) return true;
  d.reset(v);
  return false;
}

bool seq_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const SeqDesc& d = desc<SeqDesc>(self);
  if (!in.is_array()) return fail(err, msg::invalid_type(msg::found(in), msg::expect_sequence));
  // Cleared only after the type check, so input that is not an array leaves the old contents in
  // place.
  d.clear(v);
  for (const Value& e : in.get_ref<const Value::array_t&>()) {
    if (!d.elem->from_value(*d.elem, e, d.push(v), err)) return false;
  }
  return true;
}

bool array_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const ArrayDesc& d = desc<ArrayDesc>(self);
  if (!in.is_array()) return fail(err, msg::invalid_type(msg::found(in), msg::array_of_length(d.count)));
  const auto& elements = in.get_ref<const Value::array_t&>();
  for (std::size_t i = 0; i < d.count; ++i) {
    // Short input is noticed at the first index without an element: for a count of 3 and two
    // elements the message says "invalid length 2, expected an array of length 3".
    if (i >= elements.size()) return fail(err, msg::invalid_length(i, msg::array_of_length(d.count)));
    if (!d.elem->from_value(*d.elem, elements[i], d.at(v, i), err)) return false;
  }
  if (elements.size() > d.count) return fail(err, msg::invalid_length(elements.size(), msg::expect_fewer_elements));
  return true;
}

bool map_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const MapDesc& d = desc<MapDesc>(self);
  if (!in.is_object()) return fail(err, msg::invalid_type(msg::found(in), msg::expect_map));
  d.clear(v);
  for (const auto& [key, value] : in.get_ref<const Value::object_t&>()) {
    if (!d.elem->from_value(*d.elem, value, d.slot(v, std::string(key)), err)) return false;
  }
  return true;
}

std::string unknown_word(std::string_view word, std::span<const std::string_view> words) {
  return msg::unknown_variant(word, words);
}

// Accepts a bare word or an object with that word as its one key, and stores the word's index in
// `d.words`.
bool words_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const WordsDesc& d = desc<WordsDesc>(self);
  const std::string* word = nullptr;
  const Value* content = nullptr;
  if (in.is_string()) {
    word = &in.get_ref<const std::string&>();
  } else if (in.is_object()) {
    const auto& obj = in.get_ref<const Value::object_t&>();
    // This must come before `front()`, since an empty object has no first entry.
    if (obj.size() != 1) return fail(err, msg::invalid_value(msg::found_map, msg::expect_single_key_map));
    word = &obj.front().first;
    content = &obj.front().second;
  } else {
    return fail(err, msg::invalid_type(msg::found(in), msg::expect_string_or_map));
  }
  // The word is checked before the content of the one-key form.
  for (std::size_t i = 0; i < d.words.size(); ++i) {
    if (d.words[i] != *word) continue;
    // {"a":null} is read just like "a", while {"a":5} gives "invalid type: integer `5`, expected
    // unit".
    if (content && !content->is_null()) return fail(err, msg::invalid_type(msg::found(*content), msg::expect_unit));
    d.store(v, i);
    return true;
  }
  return fail(err, msg::unknown_variant(*word, d.words));
}

// Tries the alternatives in order and keeps the first that decodes, so their order decides ties:
// with a double listed before an integer, 5 becomes 5.0. Messages of failed attempts are dropped,
// and only the general mismatch is reported.
bool variant_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const VariantDesc& d = desc<VariantDesc>(self);
  std::string ignored;
  for (std::size_t i = 0; i < d.alts.size(); ++i) {
    const Ops& alt = *d.alts[i];
    if (alt.from_value(alt, in, d.emplace(v, i), ignored)) return true;
  }
  return fail(err, msg::untagged_mismatch(d.name));
}

bool as_text_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  if (!in.is_string()) return fail(err, msg::invalid_type(msg::found(in), msg::expect_string));
  const std::string& text = in.get_ref<const std::string&>();
  std::string expected;
  // On failure `read` supplies the expectation text, which becomes the second half of the message.
  if (!desc<AsTextDesc>(self).read(text, v, expected)) {
    return fail(err, msg::invalid_value(msg::found_string(text), expected));
  }
  return true;
}

bool record_from_value(const Ops& self, const Value& in, void* v, std::string& err) {
  const RecordInfo& info = self.record();
  if (in.is_object()) return record_from_object(info, in, v, err);
  if (in.is_array()) return record_from_array(info, in, v, err);
  return fail(err, msg::invalid_type(msg::found(in), msg::struct_name(info.name)));
}

}  // namespace qor::codec::detail

namespace qor::codec {

// A non-object, a missing key and a key holding null all look the same to the caller. The result
// refers either into `v`, and so is valid only as long as that entry is, or to a static null,
// which must outlive the call because it is returned by reference.
const Value& member_or_null(const Value& v, std::string_view key) {
  static const Value null_value;
  if (!v.is_object()) return null_value;
  const auto& obj = v.get_ref<const Value::object_t&>();
  for (const auto& entry : obj) {
    if (entry.first == key) return entry.second;
  }
  return null_value;
}

}  // namespace qor::codec
