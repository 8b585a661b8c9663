#pragma once
// What the fuzz targets check beyond "no crash". A failed check prints what
// broke and aborts, which the fuzzing engine and the corpus replay both
// report as a fault, with the input that caused it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qor::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// True when `message` ends with " at line L column C" naming a place in
// `input`: line L exists and column C (bytes since the line's start) lies
// within the text, its end included.
inline bool has_position_within(std::string_view message, std::string_view input) {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = message.substr(at + 9);
  auto number = [&rest](std::size_t& out) {
    std::size_t i = 0;
    out = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 19) out = out * 10 + (rest[i++] - '0');
    rest.remove_prefix(i);
    return i > 0;
  };
  std::size_t line = 0;
  std::size_t column = 0;
  if (!number(line) || !rest.starts_with(" column ")) return false;
  rest.remove_prefix(8);
  if (!number(column) || !rest.empty() || line == 0) return false;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
  return column <= input.size() - start;
}

// The text of a reader's error: a plain text, or a value with a message.
inline std::string_view error_text(const std::string& e) { return e; }
template <class E>
std::string_view error_text(const E& e) {
  return e.message;
}

// Reads `text` with `read` (returning std::expected<T, E>). A refusal must
// carry its place in the text. What reads must write, with `write`, a text
// that reads back and writes the same text again. Returns what was read.
template <class Read, class Write>
auto round_trip(std::string_view text, Read read, Write write)
    -> std::optional<typename decltype(read(text))::value_type> {
  auto first = read(text);
  if (!first) {
    check(has_position_within(error_text(first.error()), text), "refusal without a place in the text",
          error_text(first.error()));
    return std::nullopt;
  }
  const std::string written = write(*first);
  auto second = read(std::string_view(written));
  if (!second) fail("written text does not read back", std::string(error_text(second.error())) + "\n  " + written);
  check(write(*second) == written, "written text is no fixed point", written);
  return std::move(*first);
}

// A reader of one kind of text, for targets that read several.
using Reader = void (*)(std::string_view text);

// Runs the reader that the first byte picks (modulo their count) on the
// rest of the input.
template <std::size_t N>
void run_picked(const Reader (&readers)[N], const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  if (all.empty()) return readers[0](all);
  readers[static_cast<std::uint8_t>(all.front()) % N](all.substr(1));
}

// Cuts a fuzz input into parts: a leading selector byte, lines, the rest.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The first byte (0 when empty), removed.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Everything up to the first line feed (all when there is none), removed
  // together with that line feed.
  std::string_view line() {
    const auto nl = rest_.find('\n');
    std::string_view out = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;  // bytes not yet taken; points into the engine's buffer
};

}  // namespace qor::fuzz
