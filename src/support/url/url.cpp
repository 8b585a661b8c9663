#include "support/url/url.h"

#include "support/url/host.h"

namespace qor::support::url {
namespace {

std::unexpected<UrlError> fail(std::string m) { return std::unexpected(UrlError{std::move(m)}); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, nested as the URL Standard defines them.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 control set (and every non-ASCII byte)
  switch (set) {
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += ch;
  }
}

bool is_special_scheme(std::string_view s) { return s == "http" || s == "https"; }
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Leading/trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, relative, relative_slash,
  special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
  path_start, path, query, fragment,
};

}  // namespace

std::string Url::pathname() const {
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme;
  out += "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (!exclude_fragment && fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// The userinfo, host and port of `from`: what a relative reference keeps of
// its base.
static void copy_authority(const Url& from, Url& to) {
  to.username = from.username;
  to.password = from.password;
  to.host = from.host;
  to.host_kind = from.host_kind;
  to.port = from.port;
}

std::expected<Url, UrlError> parse(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  const std::size_t n = input.size();
  constexpr char kEof = '\0';  // sentinel; a real NUL never needs the EOF branches
  auto at = [&](std::size_t i) -> char { return i < n ? input[i] : kEof; };
  auto is_eof = [&](std::size_t i) { return i >= n; };

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // `p` is signed so the standard's "decrease pointer by 1" before the loop's
  // increment works at position 0.
  for (std::ptrdiff_t p = 0;; ++p) {
    const auto i = static_cast<std::size_t>(p);
    const bool eof = is_eof(i);
    const char c = eof ? kEof : input[i];
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(c)) {
          buffer += lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;
      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(c);
        } else if (!eof && c == ':') {
          if (!is_special_scheme(buffer)) return fail("unsupported scheme");
          url.scheme = buffer;
          buffer.clear();
          if (base && base->scheme == url.scheme) state = State::special_relative_or_authority;
          else state = State::special_authority_slashes;
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;
      case State::no_scheme:
        if (!base) return fail("relative URL without a base");
        state = State::relative;
        --p;
        break;
      case State::special_relative_or_authority:
        if (c == '/' && !eof && at(i + 1) == '/' && !is_eof(i + 1)) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;
      case State::relative:
        url.scheme = base->scheme;
        if (!eof && (c == '/' || c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(*base, url);
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (!eof) {
            url.query.reset();
            if (!url.path.empty()) url.path.pop_back();
            state = State::path;
            --p;
          }
        }
        break;
      case State::relative_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else {
          copy_authority(*base, url);
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && !eof && at(i + 1) == '/' && !is_eof(i + 1)) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (!eof && c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return fail("missing host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;
      case State::host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto h = parse_host(buffer);
          if (!h) return std::unexpected(h.error());
          url.host = std::move(h->text);
          url.host_kind = h->kind;
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || c == '\\') {
          --p;
          if (buffer.empty()) return fail("missing host");
          auto h = parse_host(buffer);
          if (!h) return std::unexpected(h.error());
          url.host = std::move(h->text);
          url.host_kind = h->kind;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            std::uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<std::uint32_t>(d - '0');
              if (v > 65535) return fail("port out of range");
            }
            if (v == default_port(url.scheme)) url.port.reset();
            else url.port = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;
      case State::path_start:
        state = State::path;
        if (eof || (c != '/' && c != '\\')) --p;
        break;
      case State::path:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || c == '\\');
          if (double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;
      case State::query:
        if (eof || c == '#') {
          for (char b : buffer) append_encoded(*url.query, b, EncodeSet::special_query);
          buffer.clear();
          if (!eof) {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::fragment:
        if (!eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // The standard stops once a step leaves the pointer on EOF; steps that
    // moved it back run again from there.
    if (p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view in) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= in.size()) {
    std::size_t amp = in.find('&', start);
    if (amp == std::string_view::npos) amp = in.size();
    std::string_view piece = in.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    for (char& ch : name) if (ch == '+') ch = ' ';
    for (char& ch : value) if (ch == '+') ch = ' ';
    out.emplace_back(percent_decode(name), percent_decode(value));
  }
  return out;
}

}  // namespace qor::support::url
