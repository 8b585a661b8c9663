/*
 * Declares small structs and enums, then specialises the codec's traits for them so that decode
 * and decode_text can fill them from JSON. Each Record specialisation pairs key names with member
 * pointers in one table, and the order of that table is also the element order when a record
 * arrives as an array. Words, Untagged and AsText cover the types that are not records. The two
 * outcome templates at the end run a decode and reduce it to one string, which lets tests compare
 * exact messages. A specialisation must be declared before anything instantiates it, so types come
 * first, traits next and the templates last.
 */
#pragma once
// Small records that exercise each rule of the codec; shared by its tests.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/codec/codec.h"

namespace qor::codec::testing {

// `auto` is a C++ keyword, hence the underscore in auto_; the text form is the plain word, as with
// continue_ in Risk.
enum class Role { auto_, avatar, outfit, dependency };
enum class Binding { merge_armature, attach_to_bone };
enum class Risk { snapshot_and_continue, continue_, cancel, not_required };
// Has no enumerators, so no word can name a value of it.
enum class Nothing {};

// Two keys, unknown keys refused.
struct Choice {
  std::string source_id;
  Role role = Role::auto_;
};
// The same keys, unknown keys skipped.
struct LooseChoice {
  std::string source_id;
  Role role = Role::auto_;
};
// Three keys: required, optional, required.
struct Proof {
  std::string product_id;
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
};
// Six keys; the last two may be left off the array form.
struct Step {
  std::string key;
  std::string name;
  std::string state;
  std::string detail;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
};
// A defaulted member before a required one.
struct Gap {
  std::string a;
  // The non-empty initial value sets an untouched member apart from one that was read as an empty
  // string.
  std::string b = "b-default";
  std::string c;
};
struct Single {
  std::string only;
};
struct Empty {};
// Every integer width and a float, all optional.
struct Numbers {
  std::optional<std::uint64_t> u64;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint8_t> u8;
  std::optional<std::size_t> usize;
  std::optional<std::int64_t> i64;
  std::optional<double> f64;
};
// Containers, nesting and the output omission rules.
struct Bag {
  std::vector<std::string> names;
  std::map<std::string, std::uint32_t> counts;
  std::optional<Proof> proof;
  std::vector<Choice> choices;
  Value extra;
  std::optional<std::string> note;
  std::optional<std::string> hidden;
  std::vector<std::string> tags;
  std::array<std::string, 2> pair;
  bool flag = false;
};
// An enumeration member read with the value rules also from text.
struct ValueDialect {
  Binding mode = Binding::merge_armature;
};
// Same shape as ValueDialect. Their Record specialisations differ, names aside, only in enum_text,
// so a different result for the same text comes from that setting.
struct TokenDialect {
  Binding mode = Binding::merge_armature;
};
// No alternative stands for null, so null fits none of them. The inherited constructors let a Flex
// be built directly from a bool, a double or a string.
struct Flex : std::variant<bool, double, std::string> {
  using variant::variant;
};
struct Tree {
  std::string name;
  // A vector may be declared with the still incomplete Tree as its element, which a direct Tree
  // member could not be.
  std::vector<Tree> kids;
};
// A leaf carried as a string, and a record that holds it.
struct Version {
  int major = 0;
  int minor = 0;
};
struct Release {
  Version version;
  std::vector<Version> older;
};

}  // namespace qor::codec::testing

namespace qor::codec {

namespace t = qor::codec::testing;

// The words stand in the order of the enumerators; keep the two lists in step when adding or
// moving one.
template <>
struct Words<t::Role> {
  static constexpr std::string_view names[] = {"auto", "avatar", "outfit", "dependency"};
};
template <>
struct Words<t::Binding> {
  static constexpr std::string_view names[] = {"merge_armature", "attach_to_bone"};
};
template <>
struct Words<t::Risk> {
  static constexpr std::string_view names[] = {"snapshot_and_continue", "continue", "cancel", "not_required"};
};
template <>
struct Words<t::Nothing> {
  // A built-in array cannot have zero elements, so the empty list needs std::array.
  static constexpr std::array<std::string_view, 0> names{};
};
template <>
struct Untagged<t::Flex> {
  static constexpr std::string_view name = "Flex";
};

template <>
struct AsText<t::Version> {
  // Only parts from 0 to 99999 can be read back: from_text refuses a minus sign and more than five
  // digits.
  static std::string to_text(const t::Version& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }
  static std::expected<t::Version, std::string> from_text(std::string_view s) {
    const auto dot = s.find('.');
    auto digits = [](std::string_view d) {
      // At most five digits keeps the value at or below 99999, so the std::stoi calls below can
      // neither overflow nor meet a non-digit. Leading zeros pass: "01.2" reads as 1.2.
      return !d.empty() && d.size() < 6 && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // The test for a missing dot must stay: npos + 1 wraps to 0, so "12" would otherwise pass both
    // digit checks and read as 12.12. A second dot fails as a non-digit, since "1.2.3" leaves
    // "2.3" for the minor part.
    if (dot == std::string_view::npos || !digits(s.substr(0, dot)) || !digits(s.substr(dot + 1))) {
      // This is the phrase that follows "expected" in the final message, so it names what was
      // wanted and not what went wrong.
      return std::unexpected(std::string("a version such as 1.2"));
    }
    return t::Version{std::stoi(std::string(s.substr(0, dot))), std::stoi(std::string(s.substr(dot + 1)))};
  }
};

template <>
struct Record<t::Choice> {
  static constexpr std::string_view name = "Choice";
  static const Members<t::Choice>& members() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language runs this initialisation once even when threads race.
    static const auto m =
        codec::members<t::Choice>(required("sourceId", &t::Choice::source_id), required("role", &t::Choice::role));
    return m;
  }
};
template <>
struct Record<t::LooseChoice> {
  static constexpr std::string_view name = "LooseChoice";
  // Covers unknown keys only; a repeated `role` is still refused here.
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<t::LooseChoice>& members() {
    static const auto m = codec::members<t::LooseChoice>(required("sourceId", &t::LooseChoice::source_id),
                                                         required("role", &t::LooseChoice::role));
    return m;
  }
};
template <>
struct Record<t::Proof> {
  static constexpr std::string_view name = "Proof";
  static const Members<t::Proof>& members() {
    // The optional member sits in the middle, so the array form needs a placeholder for it:
    // ["p",null,3] fills all three, while ["p"] is refused as too short.
    static const auto m = codec::members<t::Proof>(required("productId", &t::Proof::product_id),
                                                   optional("sha256", &t::Proof::sha256),
                                                   required("bytes", &t::Proof::bytes, u64));
    return m;
  }
};
template <>
struct Record<t::Step> {
  static constexpr std::string_view name = "Step";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<t::Step>& members() {
    // Only the tail is defaulted, so the array form may stop after `detail`. When several required
    // keys are absent, the message names the first in this order: {"name":"n"} reports `key`.
    static const auto m = codec::members<t::Step>(
        required("key", &t::Step::key), required("name", &t::Step::name), required("state", &t::Step::state),
        required("detail", &t::Step::detail), defaulted("startedAt", &t::Step::started_at),
        defaulted("endedAt", &t::Step::ended_at));
    return m;
  }
};
template <>
struct Record<t::Gap> {
  static constexpr std::string_view name = "Gap";
  static const Members<t::Gap>& members() {
    static const auto m = codec::members<t::Gap>(required("a", &t::Gap::a), defaulted("b", &t::Gap::b),
                                                 required("c", &t::Gap::c));
    return m;
  }
};
template <>
struct Record<t::Single> {
  static constexpr std::string_view name = "Single";
  static const Members<t::Single>& members() {
    static const auto m = codec::members<t::Single>(required("only", &t::Single::only));
    return m;
  }
};
template <>
struct Record<t::Empty> {
  static constexpr std::string_view name = "Empty";
  static const Members<t::Empty>& members() {
    static const auto m = codec::members<t::Empty>();
    return m;
  }
};
template <>
struct Record<t::Numbers> {
  static constexpr std::string_view name = "Numbers";
  static const Members<t::Numbers>& members() {
    // `usize` is passed explicitly because std::size_t may be the same type as a fixed-width
    // integer, and then the member's type alone could not tell them apart.
    static const auto m = codec::members<t::Numbers>(
        optional("u64", &t::Numbers::u64), optional("u32", &t::Numbers::u32), optional("u8", &t::Numbers::u8),
        optional("usize", &t::Numbers::usize, usize), optional("i64", &t::Numbers::i64),
        optional("f64", &t::Numbers::f64));
    return m;
  }
};
template <>
struct Record<t::Bag> {
  static constexpr std::string_view name = "Bag";
  static const Members<t::Bag>& members() {
    // Inserting or moving a member changes the meaning of array input. A seven-element array ends
    // at `hidden` and leaves out tags, pair and flag. Defaulted covers an absent key, not a null:
    // `"names":null` is refused as not being a sequence.
    static const auto m = codec::members<t::Bag>(
        defaulted("names", &t::Bag::names), defaulted("counts", &t::Bag::counts),
        defaulted("proof", &t::Bag::proof), defaulted("choices", &t::Bag::choices),
        defaulted("extra", &t::Bag::extra), optional("note", &t::Bag::note),
        optional("hidden", &t::Bag::hidden, omit_when_none), defaulted("tags", &t::Bag::tags, omit_when_empty),
        defaulted("pair", &t::Bag::pair), defaulted("flag", &t::Bag::flag));
    return m;
  }
};
template <>
struct Record<t::ValueDialect> {
  static constexpr std::string_view name = "ValueDialect";
  static constexpr auto enum_text = EnumText::as_value;
  static const Members<t::ValueDialect>& members() {
    static const auto m = codec::members<t::ValueDialect>(required("mode", &t::ValueDialect::mode));
    return m;
  }
};
template <>
struct Record<t::TokenDialect> {
  static constexpr std::string_view name = "TokenDialect";
  static const Members<t::TokenDialect>& members() {
    static const auto m = codec::members<t::TokenDialect>(required("mode", &t::TokenDialect::mode));
    return m;
  }
};
template <>
struct Record<t::Tree> {
  static constexpr std::string_view name = "Tree";
  static const Members<t::Tree>& members() {
    // A leaf may leave out `kids`. Each element is a Tree again, read through this same table.
    static const auto m =
        codec::members<t::Tree>(required("name", &t::Tree::name), defaulted("kids", &t::Tree::kids));
    return m;
  }
};

template <>
struct Record<t::Release> {
  static constexpr std::string_view name = "Release";
  static const Members<t::Release>& members() {
    static const auto m = codec::members<t::Release>(required("version", &t::Release::version),
                                                     defaulted("older", &t::Release::older));
    return m;
  }
};

}  // namespace qor::codec

namespace qor::codec::testing {

// The message of a failed decode from a value, or "ok".
template <class T>
std::string value_outcome(const Value& v) {
  // The conditional turns the literal into a std::string, as its other branch is one.
  auto r = decode<T>(v);
  return r ? "ok" : r.error().message;
}

// The message of a failed decode from text, or "ok".
template <class T>
std::string text_outcome(std::string_view text) {
  // Each instantiation has the same signature, so its address can be stored in a table of test
  // cases whatever T is.
  auto r = decode_text<T>(text);
  return r ? "ok" : r.error().message;
}

}  // namespace qor::codec::testing
