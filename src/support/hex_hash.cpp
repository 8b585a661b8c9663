/*
 * Turns paths, bytes and hashes into one fixed text form. The path helpers work on a copy of their
 * input, and hash_fnv1a64 formats the value of fnv1a64 with the same digit table as the hex
 * encoders.
 */
#include "support/hex_hash.h"

namespace qor::support {

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
constexpr std::string_view kVerbatim = "\\\\?\\";

}  // namespace

std::string strip_verbatim_path_prefix(std::string_view path) {
  std::string out;
  // The UNC form is tested first because it also begins with the shorter prefix, which would turn
  // \\?\UNC\srv\x into UNC\srv\x.
  if (path.size() > 7 && path.starts_with(kVerbatimUnc)) {
    out = "\\\\";
    out.append(path.substr(kVerbatimUnc.size()));
  } else if (path.starts_with(kVerbatim)) {
    out.assign(path.substr(kVerbatim.size()));
  } else {
    out.assign(path);
  }
  // Slashes change before the trim below, so C:/a/ ends as C:\a.
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  if (out.size() > 3) {
    while (!out.empty() && out.back() == '\\') out.pop_back();
  }
  return out;
}

std::string upper_case_drive_letter(std::string_view path) {
  std::string out(path);
  if (out.size() >= 2 && out[0] >= 'a' && out[0] <= 'z' && out[1] == ':') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string encode_lower_hex(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte above 0x7f would otherwise give a negative index.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

std::string encode_lower_hex(std::span<const std::uint8_t> bytes) {
  return encode_lower_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hash_fnv1a64(std::string_view bytes) {
  std::uint64_t h = fnv1a64(bytes);
  std::string out(16, '0');
  // The lowest digit comes out first, so the text fills from the right: 0xab puts b at index 15
  // and a at 14.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[h & 0x0f];
    h >>= 4;
  }
  return out;
}

}  // namespace qor::support
