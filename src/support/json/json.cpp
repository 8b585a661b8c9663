// The value reader, the value fingerprint and the value helpers.

#include "support/json/json.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/digest.h"

namespace qor::support::json {
namespace {

using value_t = Value::value_t;
using Member = std::pair<std::string, Value>;

// Builds values from the lexer. Object members are gathered in a movable
// scratch list per depth and moved into the object once, because the
// object's own storage (const keys) copies every key when it grows.
class ValueReader {
 public:
  ValueReader(Lexer& lex, bool integer_negative_zero) : lex_(lex), integer_negative_zero_(integer_negative_zero) {}

  // Chooses by the next byte and replaces `out`. Arrays and objects call back into this method,
  // and enter() bounds how deep that goes. After an error `out` may be half filled, so callers
  // must drop it.
  std::expected<void, JsonError> read(Value& out) {
    auto c = lex_.peek_nonspace();
    if (!c) return std::unexpected(lex_.peek_error("EOF while parsing a value"));
    switch (*c) {
      case '"': {
        // Made an empty string first, so the lexer writes straight into the value's own storage.
        out = Value(value_t::string);
        return lex_.read_string_into(out.get_ref<Value::string_t&>());
      }
      case '[':
        return read_array(out);
      case '{':
        return read_object(out);
      case 't':
      case 'f':
      case 'n': {
        auto lit = lex_.read_literal();
        if (!lit) return std::unexpected(std::move(lit.error()));
        if (*lit == 'n') {
          out = nullptr;
        } else {
          out = (*lit == 't');
        }
        return {};
      }
      default:
        break;
    }
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
      // Taken after the peek has passed any spaces, so the offset difference below is the length
      // of the number's text.
      const std::size_t from = lex_.offset();
      auto num = lex_.read_number();
      if (!num) return std::unexpected(std::move(num.error()));
      // "-0" is the one text without fraction and exponent that the lexer
      // reads as a float.
      if (integer_negative_zero_ && lex_.offset() - from == 2 && num->kind == Number::Kind::f64) {
        // "-0" is two bytes long and becomes integer 0. "-0.0" is four and stays a float; "-1" is
        // two as well, but is not of the f64 kind.
        out = Value::number_integer_t{0};
        return {};
      }
      // The kind is kept because it shows later: 1 and 1.0 are written differently and
      // equal_strict() tells them apart.
      switch (num->kind) {
        case Number::Kind::u64: out = static_cast<Value::number_unsigned_t>(num->u); break;
        case Number::Kind::i64: out = static_cast<Value::number_integer_t>(num->i); break;
        case Number::Kind::f64: out = static_cast<Value::number_float_t>(num->f); break;
      }
      return {};
    }
    return std::unexpected(lex_.peek_error("expected value"));
  }

 private:
  std::expected<void, JsonError> read_array(Value& out) {
    if (auto r = lex_.enter(); !r) return r;
    lex_.advance();
    out = Value(value_t::array);
    auto& items = out.get_ref<Value::array_t&>();
    bool first = true;
    for (;;) {
      auto more = lex_.array_has_next(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // The slot is filled in place. The reference stays good because `items` does not grow until
      // the inner read has returned.
      items.emplace_back();
      if (auto r = read(items.back()); !r) return r;
    }
    if (auto r = lex_.end_array(); !r) return r;
    lex_.leave();
    return {};
  }

  std::expected<void, JsonError> read_object(Value& out) {
    if (auto r = lex_.enter(); !r) return r;
    lex_.advance();
    // Arrays count as levels too: in [{"a":1}] the object is at level 2 and uses scratch_[1],
    // while scratch_[0] stays empty.
    const std::size_t level = lex_.depth();
    if (scratch_.size() < level) scratch_.resize(level);
    // Index by depth, never by reference: deeper levels may grow scratch_.
    scratch_[level - 1].clear();
    // The keys are views into the member list's strings. A short string may keep its characters
    // inside itself, so when the list grows the views dangle and the index must be rebuilt.
    std::unordered_map<std::string_view, std::size_t> index;  // used for large objects only
    std::size_t indexed_capacity = 0;  // member-list capacity the index was built against
    bool first = true;
    std::string key;
    for (;;) {
      auto more = lex_.object_next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto r = lex_.object_colon(); !r) return r;
      Value item;
      if (auto r = read(item); !r) return r;
      // Fetched only after read(item), because a nested object may have resized scratch_. That
      // resize moves the lists but not their buffers, so the index stays good.
      auto& members = scratch_[level - 1];
      // A repeated key keeps its first position and takes the last value.
      std::size_t found = find(members, index, key);
      if (found != members.size()) {
        // {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
        members[found].second = std::move(item);
        continue;
      }
      members.emplace_back(std::move(key), std::move(item));
      if (members.size() == kIndexFrom) {
        // Rebuilt from scratch because growth moved the keys' characters.
        index.clear();
        for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
      } else if (members.size() > kIndexFrom) {
        // Where capacity doubles, the index built at 32 members is rebuilt when the 33rd grows the
        // list to 64, and members 34 to 64 are then added one by one.
        if (members.capacity() != indexed_capacity) {
          index.clear();
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
        } else {
          index.emplace(members.back().first, members.size() - 1);
        }
      }
      indexed_capacity = members.capacity();
      key.clear();
    }
    if (auto r = lex_.end_object(); !r) return r;
    lex_.leave();
    auto& members = scratch_[level - 1];
    out = Value(value_t::object);
    auto& obj = out.get_ref<Value::object_t&>();
    obj.reserve(members.size());
    // Appends through the underlying container, which skips the object's own search for an equal
    // key. That holds only because find() has already kept the keys unique.
    for (auto& m : members) obj.Value::object_t::Container::emplace_back(std::move(m.first), std::move(m.second));
    // Keeps its capacity for the next object at the same depth.
    members.clear();
    return {};
  }

  // Returns the member's position, or members.size() when the key is absent. From kIndexFrom
  // members on it trusts the index alone, so each insert must leave the index complete.
  std::size_t find(const std::vector<Member>& members,
                   const std::unordered_map<std::string_view, std::size_t>& index,
                   const std::string& key) const {
    if (members.size() >= kIndexFrom) {
      auto it = index.find(key);
      return it == index.end() ? members.size() : it->second;
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (members[k].first == key) return k;
    }
    return members.size();
  }

  static constexpr std::size_t kIndexFrom = 32;  // members before a hash index pays off
  Lexer& lex_;
  bool integer_negative_zero_;                  // ReadOptions::integer_negative_zero
  std::vector<std::vector<Member>> scratch_;  // one member list per open object depth
};

}  // namespace

namespace {

std::expected<Value, JsonError> read_value_with(Lexer& lex, bool integer_negative_zero) {
  ValueReader reader(lex, integer_negative_zero);
  Value v;
  if (auto r = reader.read(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

}  // namespace

// Stops right after the value without calling finish(), so a caller such as the frame reader can
// go on from there. "-0" stays a float on this path.
std::expected<Value, JsonError> read_value(Lexer& lex) { return read_value_with(lex, false); }

std::expected<Value, JsonError> parse(std::string_view text, ReadOptions options) {
  Lexer lex(text, options.max_depth);
  auto v = read_value_with(lex, options.integer_negative_zero);
  if (!v) return v;
  if (auto r = lex.finish(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

// Member order counts: the same members in another order are written as another text and so get
// another digest.
std::string digest_json_value(const Value& v) { return sha256_prefixed(write_compact(v)); }

// Null means absent or not an object; a member whose value is null still gives a pointer. The
// pointer leads into `object` and is good only while that is unchanged.
const Value* member_of(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The last member takes the removed one's place, so order changes: removing "a" from a, b, c
// leaves c, b.
bool remove_member_swap_last(Value& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto& members = obj.get_ref<Value::object_t&>();
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (at == members.end()) return false;
  auto last = std::prev(members.end());
  // Keys are const in the object's storage, so the list is rebuilt rather
  // than assigned in place.
  Value::object_t rebuilt;
  // At least one member exists here, since the key was found, so the subtraction cannot wrap.
  rebuilt.reserve(members.size() - 1);
  for (auto it = members.begin(); it != last; ++it) {
    // When the removed member is itself the last, the loop ends before it and it is simply left
    // out.
    auto& from = it == at ? *last : *it;
    rebuilt.Value::object_t::Container::emplace_back(from.first, std::move(from.second));
  }
  members = std::move(rebuilt);
  return true;
}

namespace {

bool equal_numbers(const Value& a, const Value& b) {
  // An integer never equals a float here, so 1 and 1.0 differ. Two floats compare as doubles: 0.0
  // equals -0.0, and NaN does not equal itself.
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_number_float()) return a.get<double>() == b.get<double>();
  // Both integers: equal by value, whichever of the two integer kinds holds them.
  auto as_wide = [](const Value& v, bool& negative) -> std::uint64_t {
    if (v.is_number_unsigned()) {
      negative = false;
      return v.get<std::uint64_t>();
    }
    std::int64_t i = v.get<std::int64_t>();
    negative = i < 0;
    // -1 becomes 18446744073709551615, which an unsigned value can also hold; the sign flag keeps
    // the two apart.
    return static_cast<std::uint64_t>(i);
  };
  bool na = false;
  bool nb = false;
  std::uint64_t ua = as_wide(a, na);
  std::uint64_t ub = as_wide(b, nb);
  return na == nb && ua == ub;
}

}  // namespace

bool equal_strict(const Value& a, const Value& b, bool ordered) {
  // Comes before the type test because signed and unsigned integers have different types but may
  // be equal.
  if (a.is_number() && b.is_number()) return equal_numbers(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!equal_strict(x[k], y[k], ordered)) return false;
      }
      return true;
    }
    case value_t::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      // With equal sizes and unique keys, finding each key of `x` in `y` is enough. It also keeps
      // `yi` within range in the ordered case.
      if (x.size() != y.size()) return false;
      auto yi = y.begin();
      for (const auto& [key, value] : x) {
        if (ordered) {
          // The same members in another order fail here; `ordered` is passed down, so nested
          // objects follow the same rule.
          if (key != yi->first || !equal_strict(value, yi->second, ordered)) return false;
          ++yi;
          continue;
        }
        auto it = y.find(key);
        if (it == y.end() || !equal_strict(value, it->second, ordered)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace qor::support::json
