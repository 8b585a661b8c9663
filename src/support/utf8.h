#pragma once
// UTF-8 validation, decoding and lossy repair.
//
// Valid UTF-8 here is the strict form: shortest encodings only (no overlongs),
// no surrogate code points (U+D800-U+DFFF), nothing above U+10FFFF.
//
// Bad input is repaired by the "maximal subpart" policy of the Unicode
// standard (also that of the WHATWG decoder): at each ill-formed position the
// longest prefix of a well-formed sequence, or else the single byte, becomes
// one U+FFFD. So "\xF0\x9F\x98" (a truncated 4-byte sequence) is one U+FFFD,
// while "\xC0\xAF" (an overlong) is two.
//
// All functions are pure and thread-safe; none allocates except those
// returning strings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::support {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// Where validation stopped (the same facts as a Rust Utf8Error).
struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes before the first ill-formed sequence
  // Length of the ill-formed sequence (its maximal subpart, 1 to 3 bytes), or
  // nullopt when the text ends inside a sequence that could still be completed.
  std::optional<std::size_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// True when `bytes` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// nullopt when `bytes` is valid; otherwise where and how it first goes wrong.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// One decoding step.
struct Utf8Decoded {
  char32_t code_point = REPLACEMENT_CHARACTER;  // U+FFFD when !valid
  std::size_t length = 1;  // bytes consumed: the sequence, or the maximal subpart
  bool valid = false;
  bool incomplete = false;  // ill-formed only because the text ended too soon
};
// Decodes the sequence starting at `bytes[offset]` (offset < bytes.size()).
Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t offset);

// `bytes` with every ill-formed sequence replaced by U+FFFD (see above).
// Valid input is returned unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values in `text`. Ill-formed sequences count
// as the U+FFFD that to_utf8_lossy would put in their place.
std::size_t count_scalar_values(std::string_view text);

// Appends the UTF-8 encoding of `cp` to `out`. A surrogate or a value above
// U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

// Iterates the code points of a text:
//   for (const Utf8View::Item& c : Utf8View(text)) use(c.code_point, c.offset);
// Ill-formed sequences appear as U+FFFD items with valid == false.
// The view does not own the bytes; they must outlive it and its iterators.
class Utf8View {
 public:
  struct Item {
    char32_t code_point;
    std::size_t offset;  // byte offset of the sequence in the text
    std::size_t length;  // bytes it occupies
    bool valid;
  };
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Item& operator*() const { return item_; }
    const Item* operator->() const { return &item_; }
    iterator& operator++() {
      load(item_.offset + item_.length);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.item_.offset == b.item_.offset;
    }

   private:
    friend class Utf8View;
    iterator(std::string_view text, std::size_t offset) : text_(text) { load(offset); }
    void load(std::size_t offset);
    std::string_view text_;
    Item item_{REPLACEMENT_CHARACTER, 0, 0, false};  // offset == text size at end
  };

  explicit Utf8View(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace qor::support
