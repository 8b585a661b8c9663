// Decoding straight from JSON text: the value rules applied while scanning,
// plus the text-only refusals (repeated keys, leftover elements, syntax) and
// a position on every message.

#include "support/codec/codec.h"
#include "support/codec/internal.h"
#include "support/codec/messages.h"
#include "support/codec/text_in.h"

namespace qor::codec::detail {

namespace msg = messages;
using Kind = support::json::Number::Kind;

namespace {

// Decodes JSON text into typed objects in one pass, driven by the Ops table of each type. Control
// starts in decode_text_root; record_from_text picks the object or array reader, and these go
// through member_from_text to the from_text of each member, so nesting becomes recursion. All
// readers share the cursor in TextIn, and each must leave it just behind its value. A false result
// means err holds the message, and the target may by then be partly filled. Raw values, untagged
// variants and, in one mode, enumeration words are read into a Value first.
bool member_from_text(const Member& m, TextIn& in, void* obj, std::string& err) {
  void* field = m.field(obj, m);
  if (m.ops->record) m.ops->record().reset(field);
  return m.ops->from_text(*m.ops, in, field, err);
}

// Fills members in the order the text gives them and marks each one in seen. The marks serve
// twice: to refuse a repeated key, and to find required members that did not appear.
bool record_object_from_text(const RecordInfo& info, TextIn& in, void* obj, std::string& err) {
  const Table& table = *info.table;
  const auto& members = table.members();
  if (!in.open(err)) return false;
  Seen seen(members.size());
  bool first = true;
  bool more = false;
  std::string key;
  for (;;) {
    if (!in.next_key(first, more, key, err)) return false;
    if (!more) break;
    const std::size_t i = table.find(key);
    if (i == Table::npos) {
      // Refused before the colon is read, so the position points just past the offending key.
      if (info.unknown_keys == UnknownKeys::refuse) return fail(err, in.here(msg::unknown_field(key, table.keys())));
      // The colon has to be consumed first, because skip_value expects the cursor at a value.
      if (!in.colon(err)) return false;
      // The nesting limit guards values that are kept; a dropped one is read
      // through without it (and without recursion).
      if (auto skipped = in.lex.skip_value(support::json::Lexer::SkipDepth::uncounted); !skipped) {
        return fail(err, std::move(skipped.error().message));
      }
      continue;
    }
    // Refused before the value is read, so the position is just past the key.
    if (seen.test(i)) return fail(err, in.here(msg::duplicate_field(key)));
    seen.set(i);
    if (!in.colon(err)) return false;
    if (!member_from_text(members[i], in, obj, err)) return false;
  }
  if (!in.close_object(err)) return false;
  // Runs after the closing brace, so syntax errors and bad members are reported ahead of missing
  // ones. Going by index names the first missing member in declaration order, whatever the order
  // of the text. Optional and defaulted members are passed over and keep what they held.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!seen.test(i) && members[i].presence == Presence::required) {
      return fail(err, in.here(msg::missing_field(members[i].key)));
    }
  }
  return true;
}

// Matches elements to members by position. Once the array has ended, the loop goes on asking for
// elements, so defaulted members pass and the first other member fails. With members required,
// defaulted, required and the text ["a"], index 1 passes and index 2 gives "invalid length 2".
bool record_array_from_text(const RecordInfo& info, TextIn& in, void* obj, std::string& err) {
  const auto& members = info.table->members();
  if (!in.open(err)) return false;
  bool first = true;
  bool more = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!in.next_element(first, more, err)) return false;
    if (more) {
      if (!member_from_text(members[i], in, obj, err)) return false;
    } else if (members[i].presence != Presence::defaulted) {
      in.lex.advance();  // the ']' that ended the array
      return fail(err, in.here(msg::invalid_length(i, msg::struct_with_elements(info.name, members.size()))));
    }
  }
  // Reached with all members handled; elements beyond them are refused by this call.
  return in.close_array(err);
}

// Reads the enumeration word the way a scanner does: a string, or an object
// holding exactly the word as key and null as value, checked token by token.
bool words_from_tokens(const WordsDesc& d, TextIn& in, void* v, std::string& err) {
  // Stores the index of the matching word through the descriptor, or fails with the list of known
  // words. The position is taken at once, so it lies just behind the word.
  auto lookup = [&](const std::string& word) -> bool {
    for (std::size_t i = 0; i < d.words.size(); ++i) {
      if (d.words[i] == word) {
        d.store(v, i);
        return true;
      }
    }
    return fail(err, in.here(msg::unknown_variant(word, d.words)));
  };
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c == '"') {
    auto word = in.lex.read_string();
    if (!word) return fail(err, std::move(word.error().message));
    return lookup(*word);
  }
  if (c != '{') return fail(err, in.at_peek("expected value"));
  if (!in.open(err)) return false;
  auto k = in.lex.peek_nonspace();
  if (!k) return fail(err, in.at_peek("EOF while parsing a value"));
  // An empty object is caught before read_string, which needs the cursor at a quote.
  if (*k == '}') return fail(err, in.at_peek("expected value"));
  if (*k != '"') return fail(err, in.at_peek("key must be a string"));
  auto word = in.lex.read_string();
  if (!word) return fail(err, std::move(word.error().message));
  // The word is judged before its content, so an unknown word with bad content is reported as
  // unknown. A known word is already stored if the content then fails.
  if (!lookup(*word)) return false;
  if (!in.colon(err)) return false;
  if (!in.peek_value(c, err)) return false;
  // The letter n can only begin null; read_literal then checks the remaining letters.
  if (c != 'n') return fail(err, in.invalid_type(msg::expect_unit));
  if (auto lit = in.lex.read_literal(); !lit) return fail(err, std::move(lit.error().message));
  auto end = in.lex.peek_nonspace();
  if (!end) return fail(err, in.here("EOF while parsing an object"));
  // Also catches a comma, so a second key is refused without being read.
  if (*end != '}') return fail(err, in.here("expected value"));
  // This path does not go through close_object, so it must step over the brace and leave the
  // nesting level itself.
  in.lex.advance();
  in.lex.leave();
  return true;
}

}  // namespace

bool bool_from_text(const Ops&, TextIn& in, void* v, std::string& err) {
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  // The first letter separates a wrong type from a misspelt literal: 1 is a type error, while
  // "tru" without quotes fails in read_literal.
  if (c != 't' && c != 'f') return fail(err, in.invalid_type(msg::expect_bool));
  auto lit = in.lex.read_literal();
  if (!lit) return fail(err, std::move(lit.error().message));
  as<bool>(v) = *lit == 't';
  return true;
}

bool string_from_text(const Ops&, TextIn& in, void* v, std::string& err) {
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '"') return fail(err, in.invalid_type(msg::expect_string));
  auto s = in.lex.read_string_into(as<std::string>(v));
  if (!s) return fail(err, std::move(s.error().message));
  return true;
}

bool f64_from_text(const Ops&, TextIn& in, void* v, std::string& err) {
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '-' && (c < '0' || c > '9')) return fail(err, in.invalid_type(msg::expect_f64));
  auto n = in.lex.read_number();
  if (!n) return fail(err, std::move(n.error().message));
  // Integers are accepted and converted, so 7 becomes 7.0. Above 2^53 not every integer has a
  // double, and the nearest one is stored.
  as<double>(v) = n->kind == Kind::u64   ? static_cast<double>(n->u)
                  : n->kind == Kind::i64 ? static_cast<double>(n->i)
                                         : n->f;
  return true;
}

// Reads a number of any kind first and then fits it to the target described by IntDesc, so a
// refusal can quote the value that was read.
bool int_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const IntDesc& d = desc<IntDesc>(self);
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '-' && (c < '0' || c > '9')) return fail(err, in.invalid_type(d.name));
  auto n = in.lex.read_number();
  if (!n) return fail(err, std::move(n.error().message));
  switch (n->kind) {
    case Kind::u64:
      // Compares as unsigned and needs only the upper bound: 256 against a u8 maximum of 255 is
      // refused.
      if (n->u > d.max) return fail(err, in.here(msg::invalid_value(msg::found_unsigned(n->u), d.name)));
      d.store_u(v, n->u);
      return true;
    case Kind::i64:
      // Tests only the lower bound, which relies on the scanner using this kind for negative
      // numbers. The is_signed test comes first, so unsigned targets refuse without looking at
      // min.
      if (!d.is_signed || n->i < d.min) return fail(err, in.here(msg::invalid_value(msg::found_signed(n->i), d.name)));
      d.store_i(v, n->i);
      return true;
    case Kind::f64:
      break;
  }
  // Floating point is refused even when the value is whole, so 1.0 does not fit an integer.
  return fail(err, in.here(msg::invalid_type(msg::found_float(n->f), d.name)));
}

bool json_from_text(const Ops&, TextIn& in, void* v, std::string& err) { return in.read_value(as<Value>(v), err); }

bool opt_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const OptDesc& d = desc<OptDesc>(self);
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c == 'n') {
    auto lit = in.lex.read_literal();
    if (!lit) return fail(err, std::move(lit.error().message));
    // Clears a value the target may hold from before, so null means empty and not unchanged.
    d.reset(v);
    return true;
  }
  return d.inner->from_text(*d.inner, in, d.emplace(v), err);
}

// Here null gets no special meaning: it goes to the inner type, which decides whether to accept
// it. A failure empties the optional again, so no half-read value stays behind.
bool opt_strict_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const OptDesc& d = desc<OptDesc>(self);
  if (d.inner->from_text(*d.inner, in, d.emplace(v), err)) return true;
  d.reset(v);
  return false;
}

bool seq_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const SeqDesc& d = desc<SeqDesc>(self);
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '[') return fail(err, in.invalid_type(msg::expect_sequence));
  if (!in.open(err)) return false;
  // Old contents are dropped only after the type check, so a value of the wrong type leaves the
  // list as it was.
  d.clear(v);
  bool first = true;
  bool more = false;
  for (;;) {
    if (!in.next_element(first, more, err)) return false;
    if (!more) break;
    if (!d.elem->from_text(*d.elem, in, d.push(v), err)) return false;
  }
  return in.close_array(err);
}

bool array_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const ArrayDesc& d = desc<ArrayDesc>(self);
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '[') return fail(err, in.invalid_type(msg::array_of_length(d.count)));
  if (!in.open(err)) return false;
  bool first = true;
  bool more = false;
  for (std::size_t i = 0; i < d.count; ++i) {
    if (!in.next_element(first, more, err)) return false;
    if (!more) {
      // Steps over the closing bracket so the position lies behind the array. The index i equals
      // the number of elements read: ["a"] for a length of 2 reports "invalid length 1".
      in.lex.advance();
      return fail(err, in.here(msg::invalid_length(i, msg::array_of_length(d.count))));
    }
    if (!d.elem->from_text(*d.elem, in, d.at(v, i), err)) return false;
  }
  return in.close_array(err);
}

bool map_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const MapDesc& d = desc<MapDesc>(self);
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '{') return fail(err, in.invalid_type(msg::expect_map));
  if (!in.open(err)) return false;
  // Cleared once at the start, so the entries afterwards come from this object alone.
  d.clear(v);
  bool first = true;
  bool more = false;
  std::string key;
  for (;;) {
    if (!in.next_key(first, more, key, err)) return false;
    if (!more) break;
    if (!in.colon(err)) return false;
    // A repeated key replaces the earlier value, as in a parsed value.
    if (!d.elem->from_text(*d.elem, in, d.slot(v, std::move(key)), err)) return false;
  }
  return in.close_object(err);
}

bool words_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  // Both modes accept a word or a one-key object, but errors differ in position: the token path
  // can stop right behind the word, the other reports after the whole value has been read.
  if (in.enum_text == EnumText::tokens) return words_from_tokens(desc<WordsDesc>(self), in, v, err);
  Value value;
  if (!in.read_value(value, err)) return false;
  // The value rules leave a message without a position in err; this wraps that same message with
  // one.
  if (!words_from_value(self, value, v, err)) return fail(err, in.here(err));
  return true;
}

bool variant_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  // Each alternative is tried on the whole value, so the value is read first.
  Value value;
  if (!in.read_value(value, err)) return false;
  if (!variant_from_value(self, value, v, err)) return fail(err, in.here(err));
  return true;
}

bool as_text_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '"') return fail(err, in.invalid_type(msg::expect_string));
  auto text = in.lex.read_string();
  if (!text) return fail(err, std::move(text.error().message));
  std::string expected;
  // The type's own reader judges the text and, on refusal, describes what it wanted in expected,
  // which completes the message.
  if (!desc<AsTextDesc>(self).read(*text, v, expected)) {
    return fail(err, in.here(msg::invalid_value(msg::found_string(*text), expected)));
  }
  return true;
}

bool record_from_text(const Ops& self, TextIn& in, void* v, std::string& err) {
  const RecordInfo& info = self.record();
  char c = 0;
  if (!in.peek_value(c, err)) return false;
  if (c != '{' && c != '[') return fail(err, in.invalid_type(msg::struct_name(info.name)));
  // The enumeration mode belongs to the record being read. It is put back after success and
  // failure alike, so members of the outer record that follow are read in the outer mode;
  // returning straight from the readers would skip that.
  const EnumText outer = in.enum_text;
  in.enum_text = info.enum_text;
  const bool ok = c == '{' ? record_object_from_text(info, in, v, err) : record_array_from_text(info, in, v, err);
  in.enum_text = outer;
  return ok;
}

bool decode_text_root(const Ops& ops, std::string_view text, void* out, std::string& err) {
  TextIn in(text);
  if (!ops.from_text(ops, in, out, err)) return false;
  // Checks that nothing but blanks follows the root value. By then out is already filled, so a
  // caller must go by the result and not by the contents of out.
  if (auto end = in.lex.finish(); !end) return fail(err, std::move(end.error().message));
  return true;
}

}  // namespace qor::codec::detail
