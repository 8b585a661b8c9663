#pragma once
// Small pure helpers that make every component write the same text for the
// same input: the path text from which project identities are hashed, the
// lowercase hexadecimal form of digests, and the short stable FNV-1a hash used
// for file names and preview digests.
//
// None of them holds state or locks; all may be called from any thread and
// none can fail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor::support {

// Normalises a Windows-style path text (all tests on bytes, case-sensitive):
//  - a leading `\\?\UNC\` becomes `\\` (the UNC form keeps its double
//    backslash); otherwise a leading `\\?\` is removed;
//  - every "/" becomes "\";
//  - when the result is longer than 3 bytes, all trailing "\" are removed, so a
//    drive root such as `C:\` keeps its backslash.
// Returns the normalised text. Bytes other than "/" and "\" are copied as is.
std::string strip_verbatim_path_prefix(std::string_view path);

// `path` with a lower-case ASCII drive letter raised ("c:\x" gives "C:\x"):
// only when the text has at least two bytes, the first is "a" to "z" and the
// second ":". Everything else is returned unchanged.
std::string upper_case_drive_letter(std::string_view path);

// Two lowercase hexadecimal digits per byte, high four bits first; empty input
// gives empty text.
std::string encode_lower_hex(std::string_view bytes);
std::string encode_lower_hex(std::span<const std::uint8_t> bytes);

// The 64-bit FNV-1a hash value of `bytes` (offset basis 0xcbf29ce484222325,
// prime 0x100000001b3, arithmetic modulo 2^64).
std::uint64_t fnv1a64(std::string_view bytes);

// fnv1a64(bytes) written as exactly 16 lowercase hexadecimal digits, zero-padded.
std::string hash_fnv1a64(std::string_view bytes);

}  // namespace qor::support
