// Test-only HTTPS server on the loopback interface, for the transfer tests.
//
//   qor-https-test-server --cert FILE --key FILE --root DIR [--log FILE]
//                         [--header-log FILE]
//
// Prints the port it listens on (127.0.0.1, chosen by the system) as its
// first line, then serves until killed. One request per connection. The
// path chooses the behaviour:
//   /files/<name>            the file DIR/<name>; a "Range: bytes=a-" or
//                            "bytes=a-b" header gets 206 with Content-Range
//   /norange/<name>          the file, always 200 and whole
//   /badrange/<name>         206 with a Content-Range whose total is wrong
//   /cut/<n>/<rest>          as /<rest>, but the connection is dropped after
//                            n body bytes
//   /slow/<ms>/<rest>        as /<rest>, waiting ms before the answer
//   /trickle/<ms>/<rest>     as /<rest>, but the body goes out one byte
//                            every ms
//   /silent/<rest>           reads the request and never answers
//   /redirect/<k>/<rest>     302 to /redirect/<k-1>/<rest>, and to /<rest> at 0
//   /redirect-http/<rest>    302 to http://<host>/<rest>
//   /status/<code>           that status with an empty body
//   any other /<name>        as /files/<name> (404 when there is no such file)
// Every request is appended to the log as "<path> <range or ->".
// A served file DIR/<name> with a sidecar DIR/<name>.etag is sent with that
// sidecar's first line as its ETag; a request whose If-None-Match equals it
// gets 304 with no body. With --header-log every request is appended there
// as its path on one line, then each request header as "  <Name>: <value>".
//
// With --script FILE (read again at every request) a request whose Host
// (without port) and path match a line of the file gets that line's
// scripted answer instead; such a connection may carry further requests.
// A line is tab-separated: HOST, PATH ("*" matches any), then any of
//   status=N            the status (default 200)
//   head-status=N       the status of a HEAD request (default: status)
//   header=Name: value  one more answer header (repeatable)
//   body=TEXT           the body, with \n and \r escapes (never sent to HEAD)
//   body-bytes=N        a body of N bytes "a"
//   body-hex=HEX        the body as hexadecimal bytes
//   body-file=NAME      the body is the file DIR/NAME, streamed from disk
//   length=N            announce Content-Length N whatever the body is
//   declared-length=N   the same as length=N
//   no-length           announce no length; the body ends with the
//                       connection (implies no keep)
//   delays=a,b,...      milliseconds to wait before the n-th answer of this
//                       line (counted over all connections; the last repeats)
//   keep                keep the connection open for further requests
//                       (otherwise "Connection: close" unless a header
//                       names Connection, and the connection is closed)
//   silent              read the request and never answer
//   silent-on=C:K       never answer the K-th request of the C-th connection
//                       whose first request matched this line (both counted
//                       from 1)
//   broken-on=C:K       as silent-on, but answer at once with bytes that are
//                       no HTTP answer and close: the request fails without
//                       a wait
// Lines starting with "#" are skipped. A changed file starts every count
// afresh. With --arrival-log FILE each request
// is appended there as "<monotonic microseconds> <connection> <METHOD>
// <host> <path>" when it has been read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Config {
  fs::path root;
  fs::path log;
  fs::path header_log;  // empty: no header log
  fs::path script;      // empty: no scripted answers
  fs::path arrival_log;  // empty: no arrival log
};

std::mutex log_mutex;
std::string read_file(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

bool send_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string head(int status, std::string_view reason, std::size_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

std::optional<std::string> header_value(const std::string& request, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = request.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const std::size_t colon = request.find(':', pos);
    const std::size_t end = request.find("\r\n", pos);
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    std::string key = request.substr(pos, colon - pos);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      std::string v = request.substr(colon + 1, end - colon - 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return std::nullopt;
}

std::map<std::size_t, std::size_t> script_counts;  // answers given per script line; under log_mutex
std::map<std::size_t, long> script_connections;    // connections opened per script line; under log_mutex
std::string loaded_script;                          // the text the counts belong to; under log_mutex

struct Scripted {
  std::size_t line = 0;
  int status = 200;
  std::optional<int> head_status;
  std::vector<std::string> headers;
  std::string body;
  std::vector<long> delays;
  bool keep = false;
  bool silent = false;
  std::optional<std::pair<long, long>> silent_on;  // connection, request on it
  std::optional<std::pair<long, long>> broken_on;  // connection, request on it
  std::string body_file;                           // streamed instead of `body` when set
  std::optional<std::string> length;               // the announced length instead of the body's
  bool no_length = false;                          // no Content-Length at all
};

std::string unescape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == 'n' || in[i + 1] == 'r')) {
      out += in[++i] == 'n' ? '\n' : '\r';
    } else {
      out += in[i];
    }
  }
  return out;
}

std::optional<Scripted> find_scripted(const Config& config, std::string host, const std::string& path) {
  if (config.script.empty()) return std::nullopt;
  if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  bool ok = false;
  const std::string text = read_file(config.script, ok);
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (text != loaded_script) {
      loaded_script = text;
      script_counts.clear();
      script_connections.clear();
    }
  }
  std::istringstream in(text);
  std::string line;
  for (std::size_t n = 0; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (fields.size() < 2 || (fields[0] != "*" && fields[0] != host) || (fields[1] != "*" && fields[1] != path)) continue;
    Scripted s;
    s.line = n;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      const std::size_t eq = f.find('=');
      const std::string key = f.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : f.substr(eq + 1);
      if (key == "status") s.status = std::stoi(value);
      else if (key == "head-status") s.head_status = std::stoi(value);
      else if (key == "header") s.headers.push_back(value);
      else if (key == "body") s.body = unescape(value);
      else if (key == "body-bytes") s.body.assign(std::stoul(value), 'a');
      else if (key == "body-hex") {
        for (std::size_t k = 0; k + 1 < value.size(); k += 2) s.body += static_cast<char>(std::stoi(value.substr(k, 2), nullptr, 16));
      } else if (key == "delays") {
        std::stringstream d(value);
        for (std::string ms; std::getline(d, ms, ',');) s.delays.push_back(std::stol(ms));
      } else if (key == "body-file") s.body_file = value;
      else if (key == "length" || key == "declared-length") s.length = value;
      else if (key == "no-length") s.no_length = true;
      else if (key == "keep") s.keep = true;
      else if (key == "silent") s.silent = true;
      else if (key == "silent-on" || key == "broken-on") {
        const std::size_t colon = value.find(':');
        (key == "silent-on" ? s.silent_on : s.broken_on) =
            std::make_pair(std::stol(value.substr(0, colon)), std::stol(value.substr(colon + 1)));
      }
    }
    return s;
  }
  return std::nullopt;
}

long monotonic_micros() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Answers one scripted request; false when the connection is to be closed.
// `connection` is the connection's ordinal among those whose first request
// matched the same line (0 when its first request matched another).
bool serve_scripted(SSL* ssl, const Scripted& s, bool is_head, long connection, long request_on_connection,
                    const fs::path& root) {
  std::size_t nth = 0;
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    nth = script_counts[s.line]++;
  }
  if (s.silent || (s.silent_on && s.silent_on->first == connection && s.silent_on->second == request_on_connection)) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return false;
  }
  if (s.broken_on && s.broken_on->first == connection && s.broken_on->second == request_on_connection) {
    (void)send_all(ssl, "not an answer\r\n\r\n");
    return false;
  }
  if (!s.delays.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.delays[std::min(nth, s.delays.size() - 1)]));
  }
  const int status = is_head && s.head_status ? *s.head_status : s.status;
  std::uintmax_t body_size = s.body.size();
  std::error_code size_error;
  if (!s.body_file.empty()) body_size = fs::file_size(root / s.body_file, size_error);
  if (size_error) body_size = 0;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  if (!s.no_length) out += "Content-Length: " + s.length.value_or(std::to_string(body_size)) + "\r\n";
  bool names_connection = false;
  for (const std::string& h : s.headers) {
    out += h + "\r\n";
    std::string name = h.substr(0, h.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names_connection = names_connection || name == "connection";
  }
  const bool keep = s.keep && !s.no_length;
  if (!keep && !names_connection) out += "Connection: close\r\n";
  out += "\r\n";
  if (!is_head && s.body_file.empty()) out += s.body;
  if (!send_all(ssl, out)) return false;
  if (!is_head && !s.body_file.empty()) {
    std::ifstream in(root / s.body_file, std::ios::binary);
    std::vector<char> piece(1 << 16);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      if (!send_all(ssl, std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) return false;
    }
  }
  if (!keep) SSL_shutdown(ssl);
  return keep;
}

// Reads one request head into `request`; bytes after it stay in `pending`.
bool read_request(SSL* ssl, std::string& pending, std::string& request) {
  char buffer[4096];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending.find("\r\n\r\n") + 4;
  request = pending.substr(0, end);
  pending.erase(0, end);
  return true;
}

std::string request_path(const std::string& request) {
  const std::size_t sp1 = request.find(' ');
  const std::size_t sp2 = request.find(' ', sp1 + 1);
  return request.substr(sp1 + 1, sp2 - sp1 - 1);
}

void serve(SSL* ssl, const Config& config, long connection) {
  std::string pending;
  std::string request;
  std::pair<std::size_t, long> line_ordinal{0, 0};  // the script line of the first request, this connection's ordinal
  // Scripted answers may keep the connection; every other answer ends it.
  for (long on_connection = 1;; ++on_connection) {
    if (!read_request(ssl, pending, request)) return;
    const std::string path = request_path(request);
    const std::string host = header_value(request, "host").value_or("localhost");
    const std::string method = request.substr(0, request.find(' '));
    if (!config.arrival_log.empty()) {
      std::lock_guard<std::mutex> lock(log_mutex);
      std::ofstream(config.arrival_log, std::ios::app)
          << monotonic_micros() << " " << connection << " " << method << " " << host << " " << path << "\n";
    }
    const auto scripted = find_scripted(config, host, path);
    if (!scripted) break;
    {
      std::lock_guard<std::mutex> lock(log_mutex);
      std::ofstream(config.log, std::ios::app) << path << " -\n";
      if (!config.header_log.empty()) {
        std::ofstream headers(config.header_log, std::ios::app);
        headers << path << "\n";
        std::istringstream lines(request.substr(request.find("\r\n") + 2));
        for (std::string h; std::getline(lines, h) && h != "\r";) headers << "  " << h.substr(0, h.size() - 1) << "\n";
      }
      if (on_connection == 1) line_ordinal = {scripted->line, ++script_connections[scripted->line]};
    }
    const long ordinal = line_ordinal.first == scripted->line ? line_ordinal.second : 0;
    if (!serve_scripted(ssl, *scripted, method == "HEAD", ordinal, on_connection, config.root)) return;
  }
  const std::size_t sp1 = request.find(' ');
  const std::size_t sp2 = request.find(' ', sp1 + 1);
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::optional<std::string> range = header_value(request, "range");
  const std::string host = header_value(request, "host").value_or("localhost");
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::ofstream log(config.log, std::ios::app);
    log << path << " " << range.value_or("-") << "\n";
    if (!config.header_log.empty()) {
      std::ofstream headers(config.header_log, std::ios::app);
      headers << path << "\n";
      const std::size_t first = request.find("\r\n");
      const std::size_t last = request.find("\r\n\r\n");
      for (std::size_t at = first; at < last;) {
        const std::size_t next = request.find("\r\n", at + 2);
        headers << "  " << request.substr(at + 2, next - at - 2) << "\n";
        at = next;
      }
    }
  }

  std::optional<std::size_t> cut;
  std::optional<std::chrono::milliseconds> trickle;
  for (;;) {
    if (path.starts_with("/cut/")) {
      const std::size_t slash = path.find('/', 5);
      cut = std::stoul(path.substr(5, slash - 5));
      path = path.substr(slash);
    } else if (path.starts_with("/slow/")) {
      const std::size_t slash = path.find('/', 6);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(path.substr(6, slash - 6))));
      path = path.substr(slash);
    } else if (path.starts_with("/trickle/")) {
      const std::size_t slash = path.find('/', 9);
      trickle = std::chrono::milliseconds(std::stoul(path.substr(9, slash - 9)));
      path = path.substr(slash);
    } else {
      break;
    }
  }
  if (path.starts_with("/silent/")) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  if (path.starts_with("/redirect/")) {
    const std::size_t slash = path.find('/', 10);
    const int k = std::stoi(path.substr(10, slash - 10));
    const std::string rest = path.substr(slash);
    const std::string target = k <= 0 ? rest : "/redirect/" + std::to_string(k - 1) + rest;
    send_all(ssl, head(302, "Found", 0, "Location: " + target + "\r\n"));
    return;
  }
  if (path.starts_with("/redirect-http/")) {
    send_all(ssl, head(302, "Found", 0, "Location: http://" + host + path.substr(14) + "\r\n"));
    return;
  }
  if (path.starts_with("/status/")) {
    const int code = std::stoi(path.substr(8));
    send_all(ssl, head(code, "Status", 0));
    return;
  }
  bool honour_range = true;
  bool bad_range = false;
  std::string name;
  if (path.starts_with("/files/")) {
    name = path.substr(7);
  } else if (path.starts_with("/norange/")) {
    name = path.substr(9);
    honour_range = false;
  } else if (path.starts_with("/badrange/")) {
    name = path.substr(10);
    bad_range = true;
  } else {
    name = path.substr(1);
  }
  bool ok = false;
  const std::string content = read_file(config.root / name, ok);
  if (!ok || name.find("..") != std::string::npos) {
    send_all(ssl, head(404, "Not Found", 0));
    return;
  }
  std::string answer_head;
  std::string body = content;
  std::string etag_header;
  bool etag_file_ok = false;
  std::string etag = read_file(config.root / (name + ".etag"), etag_file_ok);
  if (etag_file_ok) {
    etag = etag.substr(0, etag.find_first_of("\r\n"));
    etag_header = "ETag: " + etag + "\r\n";
    if (header_value(request, "if-none-match") == etag) {
      send_all(ssl, head(304, "Not Modified", 0, etag_header));
      SSL_shutdown(ssl);
      return;
    }
  }
  if (range && honour_range && range->starts_with("bytes=")) {
    const std::string asked = range->substr(6);
    const std::size_t dash = asked.find('-');
    const std::size_t start = std::stoul(asked.substr(0, dash));
    std::size_t end = content.empty() ? 0 : content.size() - 1;
    if (dash + 1 < asked.size()) end = std::min(end, static_cast<std::size_t>(std::stoul(asked.substr(dash + 1))));
    if (start >= content.size()) {
      send_all(ssl, head(416, "Range Not Satisfiable", 0));
      return;
    }
    body = content.substr(start, end - start + 1);
    const std::size_t total = bad_range ? content.size() + 1 : content.size();
    answer_head = head(206, "Partial Content", body.size(),
                       "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                           std::to_string(total) + "\r\n");
  } else {
    answer_head = head(200, "OK", body.size(), etag_header);
  }
  if (!send_all(ssl, answer_head)) return;
  if (cut && *cut < body.size()) {
    send_all(ssl, std::string_view(body).substr(0, *cut));
    return;  // dropped without a TLS close: the client sees a broken body
  }
  if (trickle) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (!send_all(ssl, std::string_view(body).substr(i, 1))) return;
      std::this_thread::sleep_for(*trickle);
    }
  } else {
    send_all(ssl, body);
  }
  SSL_shutdown(ssl);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Config config;
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--cert") cert = argv[i + 1];
    else if (opt == "--key") key = argv[i + 1];
    else if (opt == "--root") config.root = argv[i + 1];
    else if (opt == "--log") config.log = argv[i + 1];
    else if (opt == "--header-log") config.header_log = argv[i + 1];
    else if (opt == "--script") config.script = argv[i + 1];
    else if (opt == "--arrival-log") config.arrival_log = argv[i + 1];
  }
  if (config.log.empty()) config.log = "/dev/null";
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::cerr << "qor-https-test-server: cannot load the certificate or key\n";
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("qor-https-test-server");
    return 1;
  }
  std::cout << ntohs(addr.sin_port) << std::endl;
  for (long connection = 1;; ++connection) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, ctx, &config, connection] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl, config, connection);
      SSL_free(ssl);
      ::close(fd);
    }).detach();
  }
}
