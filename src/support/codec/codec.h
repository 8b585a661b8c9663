#pragma once
// The record codec: one declaration per record drives encoding into a JSON
// value or compact text and decoding from a value or straight from text.
//
// Declaring a record (inside namespace qor::codec, or qualified as below):
//
//   struct Proof { std::string product_id; std::optional<std::string> sha256;
//                  std::uint64_t bytes = 0; };
//   template <> struct qor::codec::Record<Proof> {
//     static constexpr std::string_view name = "Proof";
//     static const Members<Proof>& members() {
//       static const auto m = qor::codec::members<Proof>(
//           required("productId", &Proof::product_id),
//           optional("sha256", &Proof::sha256, omit_when_none),
//           defaulted("bytes", &Proof::bytes, u64));
//       return m;
//     }
//     static constexpr auto unknown_keys = UnknownKeys::refuse;   // optional; refuse by default
//     static constexpr auto enum_text = EnumText::tokens;         // optional; see EnumText
//   };
//
// Member presence:
//   required  - the key must be given (in the array form: its position).
//   optional  - std::optional member; absent or null gives none. In the array
//               form its position must still be there (null allowed).
//   defaulted - absent keeps the value the record's default constructor gives
//               (also when the array form ends before it); null is decoded
//               like any other value (so it is none only for std::optional).
// Modifiers after the member pointer, in any order:
//   omit_when_none / omit_when_empty - the key is left out on output when the
//               optional is none or the list/map is empty.
//   refuse_null - a std::optional member reads null like its inner type does
//               (so an enumeration says "expected string or map"): only an
//               absent key gives none. Use with `defaulted`.
//   u8, u16, u32, u64, usize, i32, i64 - the integer width that range checks
//               use and messages name (default: the member's own type; a
//               std::size_t member is u64 unless tagged usize). Applies to the
//               innermost integer of optional/list/map members.
//
// Member types the codec knows: bool, std::string, integers, double (f64),
// Value (kept unchanged), std::optional<X>, std::vector<X>, std::array<X, N>,
// std::map<std::string, X> (object, keys in byte order), records (Record<T>),
// enumerations (Words<E>), untagged unions (Untagged<T>) and leaf types
// carried as strings (AsText<T>).
//
// The record's table is built on first use and shared by all threads after.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/json/json.h"

namespace qor::codec {

using Value = support::json::Value;

// A failed decode: one complete message and nothing else. Decoding from text
// ends the message with " at line L column C".
struct CodecError {
  std::string message;
};

// Specialise for each record; see the top of this file.
template <class T>
struct Record;

// Specialise for each enumeration E whose values are 0, 1, 2, … in
// declaration order:   static constexpr std::string_view names[] = {"a", "b"};
template <class E>
struct Words;

// Specialise for a type T that derives from std::variant<A, B, …> to read and
// write it without a tag: written as the active alternative; read by trying
// A, B, … in order on the value, the first that decodes wins; none fails with
// "data did not match any variant of untagged enum <name>".
//   static constexpr std::string_view name = "ParamValue";
template <class T>
struct Untagged;

// Specialise to carry a leaf type T as a JSON string (times, identifiers):
//   static std::string to_text(const T&);
//   static std::expected<T, std::string> from_text(std::string_view);
// where the error of from_text names what was expected ("an RFC 3339
// time"); it is reported as "invalid value: string \"…\", expected <that>".
// Anything but a string is "invalid type: <found>, expected a string".
template <class T>
struct AsText;

// What a record does with a key it does not declare.
enum class UnknownKeys : std::uint8_t { refuse, skip };

// How a record's enumeration members are read from text. `tokens` reads the
// word while scanning ("expected value" for a number, boolean, null or array;
// the one-key object checked token by token). `as_value` reads the member as
// a JSON value first and applies the value rules ("invalid type: …, expected
// string or map", "invalid value: map, expected map with a single key").
// From a value, the value rules always apply.
enum class EnumText : std::uint8_t { tokens, as_value };

enum class Width : std::uint8_t { natural, u8, u16, u32, u64, usize, i8, i16, i32, i64 };

template <Width W>
struct WidthTag {};
inline constexpr WidthTag<Width::u8> u8{};
inline constexpr WidthTag<Width::u16> u16{};
inline constexpr WidthTag<Width::u32> u32{};
inline constexpr WidthTag<Width::u64> u64{};
inline constexpr WidthTag<Width::usize> usize{};
inline constexpr WidthTag<Width::i32> i32{};
inline constexpr WidthTag<Width::i64> i64{};

struct OmitWhenNone {};
struct OmitWhenEmpty {};
inline constexpr OmitWhenNone omit_when_none{};
inline constexpr OmitWhenEmpty omit_when_empty{};
struct RefuseNull {};
inline constexpr RefuseNull refuse_null{};

enum class Presence : std::uint8_t { required, optional, defaulted };

namespace detail {

class TextIn;
struct Ops;
struct RecordInfo;

// One type's codec, type-erased: every member of every record of that type
// shares it. `self` is the ops itself, so container ops can reach their
// element ops through `desc`.
struct Ops {
  void (*to_value)(const Ops& self, const void* v, Value& out);
  void (*to_text)(const Ops& self, const void* v, std::string& out);
  // Both decoders leave a complete message in `err` and return false on failure.
  bool (*from_value)(const Ops& self, const Value& in, void* v, std::string& err);
  bool (*from_text)(const Ops& self, TextIn& in, void* v, std::string& err);
  bool (*is_empty)(const void* v);        // none / no element; null when omission makes no sense
  const void* desc = nullptr;             // the kind's descriptor below
  const RecordInfo& (*record)() = nullptr;  // records only
};

struct IntDesc {
  std::string_view name;  // "u8", "u64", "usize", "i64", …
  bool is_signed;
  std::uint64_t max;      // largest accepted value
  std::int64_t min;       // smallest accepted value (0 for unsigned)
  void (*store_u)(void*, std::uint64_t);
  void (*store_i)(void*, std::int64_t);
  std::uint64_t (*load_u)(const void*);
  std::int64_t (*load_i)(const void*);
};

struct OptDesc {
  const Ops* inner;
  bool (*has)(const void*);
  const void* (*get)(const void*);
  void* (*emplace)(void*);
  void (*reset)(void*);
};

struct SeqDesc {
  const Ops* elem;
  std::size_t (*size)(const void*);
  void* (*at)(void*, std::size_t);
  void* (*push)(void*);
  void (*clear)(void*);
};

struct ArrayDesc {
  const Ops* elem;
  std::size_t count;
  void* (*at)(void*, std::size_t);
};

struct MapDesc {
  const Ops* elem;
  void (*clear)(void*);
  // A fresh value under `key` (replacing an earlier one).
  void* (*slot)(void*, std::string&& key);
  std::size_t (*size)(const void*);
  // Calls fn(ctx, key, value) for each entry in the map's order.
  void (*each)(const void*, void* ctx, void (*fn)(void* ctx, const std::string&, const void*));
};

struct WordsDesc {
  std::span<const std::string_view> words;
  std::size_t (*load)(const void*);
  void (*store)(void*, std::size_t);
};

struct VariantDesc {
  std::string_view name;
  std::span<const Ops* const> alts;
  std::size_t (*index)(const void*);
  const void* (*get)(const void*);
  void* (*emplace)(void*, std::size_t);
};

struct AsTextDesc {
  std::string (*write)(const void*);
  // On failure sets `expected` to what the type wanted and returns false.
  bool (*read)(std::string_view text, void*, std::string& expected);
};

// One member of a record.
struct Member {
  std::string_view key;
  Presence presence = Presence::required;
  bool omit_when_empty = false;
  const Ops* ops = nullptr;
  void* (*field)(void* obj, const Member& m) = nullptr;
  struct Probe { int x; };
  alignas(alignof(int Probe::*)) unsigned char pointer[sizeof(int Probe::*)] = {};
  std::string quoted_key;  // "\"key\":", filled when the table is built
};

class Table {
 public:
  void add(Member m);
  // Called once after the last add(): fills the key list and quoted keys.
  void finish();
  // Index of the member whose key is exactly `key`, or npos.
  std::size_t find(std::string_view key) const;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  const std::vector<Member>& members() const { return members_; }
  std::span<const std::string_view> keys() const { return keys_; }

 private:
  std::vector<Member> members_;          // declaration order
  std::vector<std::string_view> keys_;   // members_[i].key, for messages
};

struct RecordInfo {
  std::string_view name;
  const Table* table;
  UnknownKeys unknown_keys;
  EnumText enum_text;
  void (*reset)(void*);
};

}  // namespace detail

// The member table of record T, built by members<T>(…).
template <class T>
struct Members {
  detail::Table table;
};

// One member declaration; made by required / optional / defaulted.
template <class T>
struct MemberOf {
  detail::Member m;
};

namespace detail {

// --- kind detection --------------------------------------------------------
template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::members();
};
template <class E>
concept IsWords = std::is_enum_v<E> && requires { Words<E>::names; };
template <class T>
concept IsUntagged = requires { Untagged<T>::name; };
template <class T>
concept IsAsText = requires { &AsText<T>::from_text; };
template <class T>
concept IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                    !std::is_same_v<T, char8_t>;

template <class T>
inline constexpr bool always_false = false;

template <class T>
struct IsOptionalT : std::false_type {};
template <class X>
struct IsOptionalT<std::optional<X>> : std::true_type {};
template <class T>
struct IsListT : std::false_type {};
template <class X>
struct IsListT<std::vector<X>> : std::true_type {};
template <class X>
struct IsListT<std::map<std::string, X>> : std::true_type {};

// --- non-template codec functions (codec .cpp files) -----------------------
void bool_to_value(const Ops&, const void*, Value&);
void bool_to_text(const Ops&, const void*, std::string&);
bool bool_from_value(const Ops&, const Value&, void*, std::string&);
bool bool_from_text(const Ops&, TextIn&, void*, std::string&);
void string_to_value(const Ops&, const void*, Value&);
void string_to_text(const Ops&, const void*, std::string&);
bool string_from_value(const Ops&, const Value&, void*, std::string&);
bool string_from_text(const Ops&, TextIn&, void*, std::string&);
void f64_to_value(const Ops&, const void*, Value&);
void f64_to_text(const Ops&, const void*, std::string&);
bool f64_from_value(const Ops&, const Value&, void*, std::string&);
bool f64_from_text(const Ops&, TextIn&, void*, std::string&);
void int_to_value(const Ops&, const void*, Value&);
void int_to_text(const Ops&, const void*, std::string&);
bool int_from_value(const Ops&, const Value&, void*, std::string&);
bool int_from_text(const Ops&, TextIn&, void*, std::string&);
void json_to_value(const Ops&, const void*, Value&);
void json_to_text(const Ops&, const void*, std::string&);
bool json_from_value(const Ops&, const Value&, void*, std::string&);
bool json_from_text(const Ops&, TextIn&, void*, std::string&);
void opt_to_value(const Ops&, const void*, Value&);
void opt_to_text(const Ops&, const void*, std::string&);
bool opt_from_value(const Ops&, const Value&, void*, std::string&);
bool opt_from_text(const Ops&, TextIn&, void*, std::string&);
bool opt_strict_from_value(const Ops&, const Value&, void*, std::string&);
bool opt_strict_from_text(const Ops&, TextIn&, void*, std::string&);
void seq_to_value(const Ops&, const void*, Value&);
void seq_to_text(const Ops&, const void*, std::string&);
bool seq_from_value(const Ops&, const Value&, void*, std::string&);
bool seq_from_text(const Ops&, TextIn&, void*, std::string&);
void array_to_value(const Ops&, const void*, Value&);
void array_to_text(const Ops&, const void*, std::string&);
bool array_from_value(const Ops&, const Value&, void*, std::string&);
bool array_from_text(const Ops&, TextIn&, void*, std::string&);
void map_to_value(const Ops&, const void*, Value&);
void map_to_text(const Ops&, const void*, std::string&);
bool map_from_value(const Ops&, const Value&, void*, std::string&);
bool map_from_text(const Ops&, TextIn&, void*, std::string&);
void words_to_value(const Ops&, const void*, Value&);
void words_to_text(const Ops&, const void*, std::string&);
bool words_from_value(const Ops&, const Value&, void*, std::string&);
bool words_from_text(const Ops&, TextIn&, void*, std::string&);
void variant_to_value(const Ops&, const void*, Value&);
void variant_to_text(const Ops&, const void*, std::string&);
bool variant_from_value(const Ops&, const Value&, void*, std::string&);
bool variant_from_text(const Ops&, TextIn&, void*, std::string&);
void as_text_to_value(const Ops&, const void*, Value&);
void as_text_to_text(const Ops&, const void*, std::string&);
bool as_text_from_value(const Ops&, const Value&, void*, std::string&);
bool as_text_from_text(const Ops&, TextIn&, void*, std::string&);
void record_to_value(const Ops&, const void*, Value&);
void record_to_text(const Ops&, const void*, std::string&);
bool record_from_value(const Ops&, const Value&, void*, std::string&);
bool record_from_text(const Ops&, TextIn&, void*, std::string&);

bool decode_text_root(const Ops& ops, std::string_view text, void* out, std::string& err);
std::string unknown_word(std::string_view word, std::span<const std::string_view> words);

// --- per-type ops ------------------------------------------------------------
template <class M, Width W>
struct OpsOf {
  static_assert(always_false<M>, "type not known to the record codec");
};

template <Width W>
struct OpsOf<bool, W> {
  static constexpr Ops value{&bool_to_value, &bool_to_text, &bool_from_value, &bool_from_text, nullptr};
};
template <Width W>
struct OpsOf<std::string, W> {
  static constexpr Ops value{&string_to_value, &string_to_text, &string_from_value, &string_from_text,
                             nullptr};
};
template <Width W>
struct OpsOf<double, W> {
  static constexpr Ops value{&f64_to_value, &f64_to_text, &f64_from_value, &f64_from_text, nullptr};
};
template <Width W>
struct OpsOf<Value, W> {
  static constexpr Ops value{&json_to_value, &json_to_text, &json_from_value, &json_from_text, nullptr};
};

template <class I, Width W>
constexpr Width resolve_width() {
  if constexpr (W != Width::natural) {
    return W;
  } else if constexpr (std::is_signed_v<I>) {
    return sizeof(I) == 1 ? Width::i8 : sizeof(I) == 2 ? Width::i16 : sizeof(I) == 4 ? Width::i32 : Width::i64;
  } else {
    return sizeof(I) == 1 ? Width::u8 : sizeof(I) == 2 ? Width::u16 : sizeof(I) == 4 ? Width::u32 : Width::u64;
  }
}

constexpr std::string_view width_name(Width w) {
  switch (w) {
    case Width::u8: return "u8";
    case Width::u16: return "u16";
    case Width::u32: return "u32";
    case Width::u64: return "u64";
    case Width::usize: return "usize";
    case Width::i8: return "i8";
    case Width::i16: return "i16";
    case Width::i32: return "i32";
    case Width::i64: return "i64";
    case Width::natural: break;
  }
  return "integer";
}

constexpr bool width_signed(Width w) {
  return w == Width::i8 || w == Width::i16 || w == Width::i32 || w == Width::i64;
}

constexpr std::uint64_t width_max(Width w) {
  switch (w) {
    case Width::u8: return 0xff;
    case Width::u16: return 0xffff;
    case Width::u32: return 0xffffffffu;
    case Width::u64: case Width::usize: return ~std::uint64_t{0};
    case Width::i8: return 0x7f;
    case Width::i16: return 0x7fff;
    case Width::i32: return 0x7fffffff;
    case Width::i64: return 0x7fffffffffffffffu;
    case Width::natural: break;
  }
  return 0;
}

constexpr std::int64_t width_min(Width w) {
  switch (w) {
    case Width::i8: return -0x80;
    case Width::i16: return -0x8000;
    case Width::i32: return -0x7fffffff - 1;
    case Width::i64: return -0x7fffffffffffffff - 1;
    default: return 0;
  }
}

template <class I, Width W>
  requires IsInteger<I>
struct OpsOf<I, W> {
  static constexpr Width width = resolve_width<I, W>();
  static_assert(width_signed(width) == std::is_signed_v<I>, "integer width tag of the wrong signedness");
  static_assert(width_max(width) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
                "integer width tag wider than the member");
  static constexpr IntDesc desc{
      width_name(width),
      width_signed(width),
      width_max(width),
      width_min(width),
      [](void* p, std::uint64_t u) { *static_cast<I*>(p) = static_cast<I>(u); },
      [](void* p, std::int64_t i) { *static_cast<I*>(p) = static_cast<I>(i); },
      [](const void* p) { return static_cast<std::uint64_t>(*static_cast<const I*>(p)); },
      [](const void* p) { return static_cast<std::int64_t>(*static_cast<const I*>(p)); },
  };
  static constexpr Ops value{&int_to_value, &int_to_text, &int_from_value, &int_from_text, nullptr, &desc};
};

template <class X, Width W>
struct OpsOf<std::optional<X>, W> {
  using O = std::optional<X>;
  static constexpr OptDesc desc{
      &OpsOf<X, W>::value,
      [](const void* p) { return static_cast<const O*>(p)->has_value(); },
      [](const void* p) -> const void* { return &**static_cast<const O*>(p); },
      [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); },
      [](void* p) { static_cast<O*>(p)->reset(); },
  };
  static constexpr Ops value{&opt_to_value, &opt_to_text, &opt_from_value, &opt_from_text,
                             [](const void* p) { return !static_cast<const O*>(p)->has_value(); }, &desc};
};

// An optional whose null is read by the inner type (see refuse_null).
template <class M, Width W>
struct StrictOptOps {
  static_assert(IsOptionalT<M>::value, "refuse_null needs a std::optional member");
  static constexpr Ops value{&opt_to_value, &opt_to_text, &opt_strict_from_value, &opt_strict_from_text,
                             OpsOf<M, W>::value.is_empty, &OpsOf<M, W>::desc};
};

template <class X, Width W>
struct OpsOf<std::vector<X>, W> {
  using V = std::vector<X>;
  static constexpr SeqDesc desc{
      &OpsOf<X, W>::value,
      [](const void* p) { return static_cast<const V*>(p)->size(); },
      [](void* p, std::size_t i) -> void* { return &(*static_cast<V*>(p))[i]; },
      [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); },
      [](void* p) { static_cast<V*>(p)->clear(); },
  };
  static constexpr Ops value{&seq_to_value, &seq_to_text, &seq_from_value, &seq_from_text,
                             [](const void* p) { return static_cast<const V*>(p)->empty(); }, &desc};
};

template <class X, std::size_t N, Width W>
struct OpsOf<std::array<X, N>, W> {
  using A = std::array<X, N>;
  static constexpr ArrayDesc desc{
      &OpsOf<X, W>::value,
      N,
      [](void* p, std::size_t i) -> void* { return &(*static_cast<A*>(p))[i]; },
  };
  static constexpr Ops value{&array_to_value, &array_to_text, &array_from_value, &array_from_text, nullptr,
                             &desc};
};

template <class X, Width W>
struct OpsOf<std::map<std::string, X>, W> {
  using Map = std::map<std::string, X>;
  static constexpr MapDesc desc{
      &OpsOf<X, W>::value,
      [](void* p) { static_cast<Map*>(p)->clear(); },
      [](void* p, std::string&& key) -> void* {
        auto& slot = (*static_cast<Map*>(p))[std::move(key)];
        slot = X{};
        return &slot;
      },
      [](const void* p) { return static_cast<const Map*>(p)->size(); },
      [](const void* p, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const Map*>(p)) fn(ctx, k, &v);
      },
  };
  static constexpr Ops value{&map_to_value, &map_to_text, &map_from_value, &map_from_text,
                             [](const void* p) { return static_cast<const Map*>(p)->empty(); }, &desc};
};

template <class E, Width W>
  requires IsWords<E>
struct OpsOf<E, W> {
  static constexpr WordsDesc desc{
      std::span<const std::string_view>(Words<E>::names),
      [](const void* p) { return static_cast<std::size_t>(*static_cast<const E*>(p)); },
      [](void* p, std::size_t i) { *static_cast<E*>(p) = static_cast<E>(i); },
  };
  static constexpr Ops value{&words_to_value, &words_to_text, &words_from_value, &words_from_text, nullptr,
                             &desc};
};

template <class... A>
std::variant<A...>& variant_base(std::variant<A...>&);

template <class T, class V>
struct UntaggedOps;
template <class T, class... A>
struct UntaggedOps<T, std::variant<A...>> {
  using Var = std::variant<A...>;
  static constexpr std::array<const Ops*, sizeof...(A)> alts{&OpsOf<A, Width::natural>::value...};
  template <std::size_t I>
  static void* emplace_at(void* p) {
    return &static_cast<Var&>(*static_cast<T*>(p)).template emplace<I>();
  }
  template <std::size_t... I>
  static constexpr std::array<void* (*)(void*), sizeof...(A)> emplacers(std::index_sequence<I...>) {
    return {&emplace_at<I>...};
  }
  static constexpr auto emplace_fns = emplacers(std::index_sequence_for<A...>{});
  static constexpr VariantDesc desc{
      Untagged<T>::name,
      std::span<const Ops* const>(alts),
      [](const void* p) { return static_cast<const Var&>(*static_cast<const T*>(p)).index(); },
      [](const void* p) {
        return std::visit([](const auto& a) -> const void* { return &a; },
                          static_cast<const Var&>(*static_cast<const T*>(p)));
      },
      [](void* p, std::size_t i) { return emplace_fns[i](p); },
  };
  static constexpr Ops value{&variant_to_value, &variant_to_text, &variant_from_value, &variant_from_text,
                             nullptr, &desc};
};

template <class T, Width W>
  requires IsUntagged<T>
struct OpsOf<T, W> : UntaggedOps<T, std::remove_reference_t<decltype(variant_base(std::declval<T&>()))>> {};

template <class T, Width W>
  requires IsAsText<T>
struct OpsOf<T, W> {
  static constexpr AsTextDesc desc{
      [](const void* p) { return AsText<T>::to_text(*static_cast<const T*>(p)); },
      [](std::string_view text, void* p, std::string& expected) {
        auto r = AsText<T>::from_text(text);
        if (!r) {
          expected = std::move(r.error());
          return false;
        }
        *static_cast<T*>(p) = std::move(*r);
        return true;
      },
  };
  static constexpr Ops value{&as_text_to_value, &as_text_to_text, &as_text_from_value, &as_text_from_text,
                             nullptr, &desc};
};

template <class T>
constexpr UnknownKeys unknown_keys_of() {
  if constexpr (requires { Record<T>::unknown_keys; }) {
    return Record<T>::unknown_keys;
  } else {
    return UnknownKeys::refuse;
  }
}

template <class T>
constexpr EnumText enum_text_of() {
  if constexpr (requires { Record<T>::enum_text; }) {
    return Record<T>::enum_text;
  } else {
    return EnumText::tokens;
  }
}

template <class T>
const RecordInfo& record_info() {
  static const RecordInfo info{Record<T>::name, &Record<T>::members().table, unknown_keys_of<T>(),
                               enum_text_of<T>(), [](void* p) { *static_cast<T*>(p) = T{}; }};
  return info;
}

template <class T, Width W>
  requires IsRecord<T>
struct OpsOf<T, W> {
  static constexpr Ops value{&record_to_value, &record_to_text, &record_from_value, &record_from_text,
                             nullptr, nullptr, &record_info<T>};
};

template <class T>
constexpr const Ops& ops() {
  return OpsOf<std::remove_cv_t<T>, Width::natural>::value;
}

// --- member declarations -----------------------------------------------------
template <class Mod>
struct WidthOfMod {
  static constexpr Width value = Width::natural;
};
template <Width W>
struct WidthOfMod<WidthTag<W>> {
  static constexpr Width value = W;
};

template <class... Mods>
constexpr Width width_of() {
  Width w = Width::natural;
  ((WidthOfMod<Mods>::value != Width::natural ? (void)(w = WidthOfMod<Mods>::value) : (void)0), ...);
  return w;
}

// The integer a width tag applies to: the member itself or the innermost
// element of its optional / list / map.
template <class M>
struct Innermost {
  using type = M;
};
template <class X>
struct Innermost<std::optional<X>> : Innermost<X> {};
template <class X>
struct Innermost<std::vector<X>> : Innermost<X> {};
template <class X, std::size_t N>
struct Innermost<std::array<X, N>> : Innermost<X> {};
template <class X>
struct Innermost<std::map<std::string, X>> : Innermost<X> {};

template <class T, class M>
void* field_of(void* obj, const Member& m) {
  M T::*p;
  std::memcpy(&p, m.pointer, sizeof p);
  return &(static_cast<T*>(obj)->*p);
}

template <class T, class M, class... Mods>
MemberOf<T> make_member(std::string_view key, M T::*p, Presence presence) {
  static_assert(sizeof(M T::*) == sizeof(Member::pointer), "unexpected member pointer size");
  constexpr bool omit = (std::is_same_v<Mods, OmitWhenNone> || ...) || (std::is_same_v<Mods, OmitWhenEmpty> || ...);
  if constexpr ((std::is_same_v<Mods, OmitWhenNone> || ...)) {
    static_assert(IsOptionalT<M>::value, "omit_when_none needs a std::optional member");
  }
  if constexpr ((std::is_same_v<Mods, OmitWhenEmpty> || ...)) {
    static_assert(IsListT<M>::value, "omit_when_empty needs a list or map member");
  }
  static_assert(width_of<Mods...>() == Width::natural || IsInteger<typename Innermost<M>::type>,
                "an integer width tag on a member that holds no integer");
  MemberOf<T> out;
  out.m.key = key;
  out.m.presence = presence;
  out.m.omit_when_empty = omit;
  if constexpr ((std::is_same_v<Mods, RefuseNull> || ...)) {
    out.m.ops = &StrictOptOps<M, width_of<Mods...>()>::value;
  } else {
    out.m.ops = &OpsOf<M, width_of<Mods...>()>::value;
  }
  out.m.field = &field_of<T, M>;
  std::memcpy(out.m.pointer, &p, sizeof p);
  return out;
}

}  // namespace detail

template <class T, class M, class... Mods>
MemberOf<T> required(std::string_view key, M T::*p, Mods...) {
  return detail::make_member<T, M, Mods...>(key, p, Presence::required);
}

template <class T, class M, class... Mods>
MemberOf<T> optional(std::string_view key, M T::*p, Mods...) {
  static_assert(detail::IsOptionalT<M>::value, "an optional member must be a std::optional");
  return detail::make_member<T, M, Mods...>(key, p, Presence::optional);
}

template <class T, class M, class... Mods>
MemberOf<T> defaulted(std::string_view key, M T::*p, Mods...) {
  return detail::make_member<T, M, Mods...>(key, p, Presence::defaulted);
}

// Builds the member table of T; the order of the arguments is the
// declaration order (output order, array positions, key lists).
template <class T, class... Ms>
Members<T> members(Ms... ms) {
  static_assert((std::is_same_v<Ms, MemberOf<T>> && ...), "every member must be declared on this record");
  Members<T> out;
  (out.table.add(std::move(ms.m)), ...);
  out.table.finish();
  return out;
}

// --- the four directions -----------------------------------------------------

// The JSON value of `v`: records as objects with keys in declaration order.
template <class T>
Value encode(const T& v) {
  const detail::Ops& o = detail::ops<T>();
  Value out;
  o.to_value(o, &v, out);
  return out;
}

// The compact JSON text of `v` (no white space; the writer's escapes and
// float form), written without an intermediate value.
template <class T>
std::string encode_text(const T& v) {
  const detail::Ops& o = detail::ops<T>();
  std::string out;
  o.to_text(o, &v, out);
  return out;
}

// Appends the compact JSON text of `v` to `out`.
template <class T>
void encode_text(const T& v, std::string& out) {
  const detail::Ops& o = detail::ops<T>();
  o.to_text(o, &v, out);
}

// Decodes a T from a JSON value. T must be default-constructible; defaulted
// members keep what T's default constructor gives them.
template <class T>
std::expected<T, CodecError> decode(const Value& in) {
  const detail::Ops& o = detail::ops<T>();
  T out{};
  std::string err;
  if (!o.from_value(o, in, &out, err)) return std::unexpected(CodecError{std::move(err)});
  return out;
}

// Decodes a T from one whole JSON text (white space around it allowed), read
// directly without building a value: a key repeated in one object is refused,
// and every message ends with " at line L column C".
template <class T>
std::expected<T, CodecError> decode_text(std::string_view text) {
  T out{};
  std::string err;
  if (!detail::decode_text_root(detail::ops<T>(), text, &out, err)) {
    return std::unexpected(CodecError{std::move(err)});
  }
  return out;
}

// The member `key` of object `v`, or null when `v` is not an object or has
// no such member; for following a path of members to a record that is then
// decoded (a missing step reaches the decoder as null). The reference lives
// as long as `v` (or forever, for the null).
const Value& member_or_null(const Value& v, std::string_view key);

// The word of an enumeration value.
template <class E>
  requires detail::IsWords<E>
std::string_view word(E e) {
  return Words<E>::names[static_cast<std::size_t>(e)];
}

// The enumeration value of a bare word; an unknown word fails with
// "unknown variant `w`, expected <words>".
template <class E>
  requires detail::IsWords<E>
std::expected<E, CodecError> from_word(std::string_view w) {
  const std::span<const std::string_view> words(Words<E>::names);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::unexpected(CodecError{detail::unknown_word(w, words)});
}

}  // namespace qor::codec
