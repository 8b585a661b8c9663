#pragma once
// Reader of VN3 licence-terms documents: the plain text of one document (as
// PDF text extraction gives it) becomes a Vn3Document with a status, the two
// versions and the language, the clauses, the 24 items A..X and warnings.

#include <optional>
#include <string>
#include <string_view>

#include "acquisition/terms/vn3_document.h"
#include "acquisition/terms/vn3_tables.h"
#include "acquisition/terms/vn3_text.h"

namespace qor::acquisition {

// Parses `text` (UTF-8, any length) against the built-in vocabulary; `sha256`
// is copied into the result. Never fails: every problem of the text is a
// warning, and the status says whether the document was read:
//   "unsupported"  - longer than VN3_TEXT_LIMIT bytes ("text_limit")
//   "unrecognized" - no, conflicting or unlisted closing version line, or no
//                    detailed section (exactly one warning)
//   "parsed"       - 24 items A..X, warnings about single items and clauses.
// Safe to call from several threads at once.
Vn3Document parse_vn3_terms(std::string_view text, std::string_view sha256);

// The text between the first `open` at or after `from` and the first `close`
// after it, as input wording with White_Space trimmed; absent when either
// heading is missing or the text between them is empty.
std::optional<std::string> clause_text(const Vn3CompactText& c, std::size_t from, std::string_view open,
                                       std::string_view close);

// The choice whose text is the longest prefix of `compact` (ASCII letters
// regardless of case; the later of two equally long); nullptr when none.
const Choice* longest_vn3_choice_prefix(const Vocabulary& v, std::string_view compact);

}  // namespace qor::acquisition
