#pragma once
// The strict reading of distribution documents: the whole input is exactly
// one record, every key of the record present exactly once, no other key, no
// null anywhere, nothing but whitespace after it. Failures are sentences with
// the line and column where the reader stood; nothing partial is returned.
// Built on the JSON text layer's lexer.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.h"
#include "support/json/lexer.h"

namespace qor::dist {

class StrictReader {
 public:
  // `text` must outlive the reader.
  explicit StrictReader(std::string_view text);

  // Reads one object of record `name` whose keys, in declaration order, are
  // `keys`. For each member, `on_value` is called with the key's index and
  // must read exactly one value. Unknown and repeated keys fail at once; at
  // the closing brace the first key (in `keys` order) that did not occur is
  // reported as missing.
  Result<void> read_record(std::string_view name, std::initializer_list<std::string_view> keys,
                           const std::function<Result<void>(std::size_t)>& on_value);

  // Single values: a JSON string; an integer without sign, fraction or
  // exponent that fits 64 bits; true or false. Null is a wrong type.
  Result<std::string> read_text();
  Result<std::uint64_t> read_u64();
  Result<bool> read_bool();

  // Reads an array, calling `on_element` once per element.
  Result<void> read_list(const std::function<Result<void>()>& on_element);

  // Reads a list of texts.
  Result<std::vector<std::string>> read_text_list();

  // After the top-level record: only space, tab, line feed and carriage
  // return may follow.
  Result<void> finish();

 private:
  // A wrong-type failure naming what stands at the current position.
  Error type_error(std::string_view expected);

  support::json::Lexer lexer_;  // reads `text`; its position is the reader's
};

// Runs `read` on a fresh reader over `text`, then requires the end of input.
template <typename T>
Result<T> read_document(std::string_view text, Result<T> (*read)(StrictReader&)) {
  StrictReader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace qor::dist
