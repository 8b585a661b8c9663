#pragma once
// Writes small PDF files byte by byte: pages of text lines in a standard
// font, pages with no text layer, and documents whose trailer names a
// standard security handler (empty user password). Header-only, so
// benchmarks can use it too.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/concat_warnings.h"

namespace qor::test_support {

struct PdfCraftOptions {
  bool encrypted = false;   // the trailer names an RC4 40-bit standard security handler
  bool no_text = false;     // every page draws a filled box instead of its lines
  int font_size = 10;       // points; lines are 1.2 times as far apart
};

namespace pdf_craft_detail {

// Text from UTF-8 into the font's WinAnsi bytes, escaped for a PDF string.
// Curly quotes become their WinAnsi codes; other non-ASCII becomes "?".
inline std::string pdf_string(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (utf8.substr(i, 3) == "\u201c") out += "\\223";
    else if (utf8.substr(i, 3) == "\u201d") out += "\\224";
    else if (utf8.substr(i, 3) == "\u2019") out += "\\222";
    else out += '?';
    while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xc0) == 0x80) ++i;
  }
  return out;
}

inline std::string md5(std::string_view bytes) {
  std::array<unsigned char, 16> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), 16);
}

inline std::string rc4(std::string_view key, std::string_view data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  for (std::size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(static_cast<unsigned char>(out[k]) ^ s[(s[i] + s[j]) & 0xff]);
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
    out += digits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

}  // namespace pdf_craft_detail

// A PDF whose pages show the lines of pages[i], top to bottom; lines that do
// not fit on one page continue on the next.
inline std::string craft_pdf(const std::vector<std::vector<std::string>>& given, const PdfCraftOptions& options = {}) {
  using namespace pdf_craft_detail;
  const double leading = options.font_size * 1.2;
  const std::size_t per_page = static_cast<std::size_t>(720 / leading);
  std::vector<std::vector<std::string>> pages;
  for (const auto& lines : given) {
    std::size_t at = 0;
    do {
      const std::size_t end = std::min(lines.size(), at + per_page);
      pages.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
    } while (at < lines.size());
  }
  std::vector<std::string> objects;  // object i + 1
  const std::size_t n = pages.size();
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    if (options.no_text) {
      content = "0.5 g 72 600 200 100 re f\n";
    } else {
      content = "BT /F1 " + std::to_string(options.font_size) + " Tf " + std::to_string(leading) + " TL 40 760 Td\n";
      QOR_CONCAT_WARNINGS_OFF
      for (const std::string& line : pages[i]) content += "(" + pdf_string(line) + ") Tj T*\n";
      QOR_CONCAT_WARNINGS_ON
      content += "ET\n";
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  std::string trailer_extra;
  if (options.encrypted) {
    static constexpr unsigned char pad_bytes[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                                    0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                                    0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    const std::string pad(reinterpret_cast<const char*>(pad_bytes), 32);
    const std::string id = md5("qor pdf craft");
    const std::string owner = rc4(md5(pad).substr(0, 5), pad);
    const std::int32_t p = -4;
    std::string p_bytes;
    for (int k = 0; k < 4; ++k) p_bytes += static_cast<char>((static_cast<std::uint32_t>(p) >> (8 * k)) & 0xff);
    const std::string key = md5(pad + owner + p_bytes + id).substr(0, 5);
    const std::string user = rc4(key, pad);
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + hex(owner) + "> /U <" + hex(user) + "> /P " +
                      std::to_string(p) + " >>");
    trailer_extra = " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + hex(id) + "> <" + hex(id) + ">]";
  }
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    std::string digits = std::to_string(off);
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// One page of text per element, each split into its lines at "\n".
inline std::string craft_text_pdf(const std::vector<std::string>& page_texts, const PdfCraftOptions& options = {}) {
  std::vector<std::vector<std::string>> pages;
  for (const std::string& text : page_texts) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    pages.push_back(std::move(lines));
  }
  return craft_pdf(pages, options);
}

}  // namespace qor::test_support
