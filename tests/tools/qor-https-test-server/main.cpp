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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct Config {
  fs::path root;
  fs::path log;
  fs::path header_log;  // empty: no header log
};

std::mutex log_mutex;

std::string read_file(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

void serve(SSL* ssl, const Config& config) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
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
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, ctx, &config] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl, config);
      SSL_free(ssl);
      ::close(fd);
    }).detach();
  }
}
