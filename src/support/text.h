#pragma once
// Unicode text operations on UTF-8 (on ICU).
//
//  - to_lowercase / to_uppercase: the Unicode default full case mappings
//    (root locale, no language tailoring): one character may become several
//    ("İ" -> "i̇", "ß" -> "SS"), and a capital sigma at the end of a word
//    becomes the final form ("ΣΑΣ" -> "σας").
//  - White space is the Unicode White_Space property (tab to carriage return,
//    space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
//    U+205F, U+3000). U+200B ZERO WIDTH SPACE and U+FEFF are not white space.
//  - to_nfkc: Unicode normalisation form NFKC.
//  - The *_ascii_* functions touch only the letters A-Z and a-z.
//
// Input is UTF-8. Where a function builds a new text, ill-formed bytes come
// out as U+FFFD; the trimming functions return views into their input and
// never treat ill-formed bytes as white space. All functions are thread-safe.
// ICU's case and normalisation data are part of the library: a failure to
// load them is a broken installation and stops the program with a message.
// ICU counts in int32_t, so the mapping functions take texts below 2 GiB
// (a larger text also stops the program; every input of ours is far smaller).

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::support {

// The Unicode default lowercase mapping of `text` (full mapping, final sigma).
std::string to_lowercase(std::string_view text);
// The Unicode default uppercase mapping of `text` (full mapping).
std::string to_uppercase(std::string_view text);

// True when `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);
// `text` without leading and trailing White_Space characters (a view into it).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// `text` in Unicode normalisation form NFKC.
std::string to_nfkc(std::string_view text);

// A-Z mapped to a-z (resp. a-z to A-Z); every other byte unchanged.
std::string to_ascii_lowercase(std::string_view text);
std::string to_ascii_uppercase(std::string_view text);
// True when `a` and `b` have the same length and are equal after
// to_ascii_lowercase (non-ASCII bytes must match exactly).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix).
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
// Byte-wise three-way comparison after to_ascii_lowercase of both sides:
// negative, zero or positive as `a` sorts before, with or after `b`.
int compare_ignore_ascii_case(std::string_view a, std::string_view b);

// True for the control characters U+0000-U+001F and U+007F-U+009F.
bool is_control_character(char32_t cp);

// The first `limit` characters (Unicode scalar values) of `text` that are a
// line feed or no control character; every other control character (carriage
// return and tab included) is dropped and not counted. Ill-formed bytes come
// out as U+FFFD. A limit of 0 gives the empty text.
std::string truncate_text(std::string_view text, std::size_t limit);

}  // namespace qor::support
