#pragma once
// A throw-away certificate authority and the loopback HTTPS test
// server (tests/tools/qor-https-test-server) with a certificate for the
// test host names, plus the environment that points the transfer layer at it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/concat_warnings.h"
#include "tests/support/child_lifeline.h"

namespace qor::test_support {

inline constexpr const char* kTestHosts[] = {"www.qor.test", "code.qor.test", "downloads.qor.test",
                                             "mirror.qor.test"};

class LoopbackServer {
 public:
  // Makes a CA and a server certificate under `dir` with the openssl command
  // (P-256 keys: made at once, where an RSA key can take a tenth of a second,
  // and the suite starts hundreds of these servers),
  // and starts the server on the files of `dir`/"files" (see the server's
  // usage). ok() tells whether it runs. `extra_hosts` are named in the
  // certificate and mapped by connect_to() beside the test hosts. The server
  // ends with this object, or with the thread that made it (so with the
  // test's process, however that ends: see child_lifeline.h).
  explicit LoopbackServer(const std::filesystem::path& dir, const std::vector<std::string>& extra_hosts = {})
      : dir_(dir), hosts_(std::begin(kTestHosts), std::end(kTestHosts)) {
    hosts_.insert(hosts_.end(), extra_hosts.begin(), extra_hosts.end());
    std::filesystem::create_directories(dir_ / "files");
    std::string san = "subjectAltName=";
    for (const std::string& h : hosts_) san += std::string(san.size() > 15 ? "," : "") + "DNS:" + h;
    std::ofstream(dir_ / "san.ext") << san << "\n";
    const std::string d = dir_.string();
    const std::string script =
        "(cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qor-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=www.qor.test && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext)";
    if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) return;
    const char* bin = std::getenv("QOR_BIN_DIR");
    const std::string server = std::string(bin ? bin : "bin") + "/qor-https-test-server";
    int out[2];
    if (::pipe(out) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(test);  // ends with the test, even one that crashes
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(server.c_str(), server.c_str(), "--cert", (d + "/server.pem").c_str(), "--key",
              (d + "/server.key").c_str(), "--root", (d + "/files").c_str(), "--log", (d + "/requests.log").c_str(),
              "--header-log", (d + "/request-headers.log").c_str(), "--script", (d + "/script.tsv").c_str(),
              "--arrival-log", (d + "/arrivals.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[32] = {};
    std::size_t n = 0;
    while (n < sizeof buf - 1) {
      const ssize_t r = ::read(out[0], buf + n, 1);
      if (r <= 0 || buf[n] == '\n') break;
      ++n;
    }
    ::close(out[0]);
    port_ = std::atoi(buf);
  }
  ~LoopbackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::filesystem::path files() const { return dir_ / "files"; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The requests served so far, one "<path> <range or ->" line each.
  std::string log() const {
    std::ifstream in(dir_ / "requests.log");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }
  void clear_log() const {
    std::ofstream(dir_ / "requests.log", std::ios::trunc);
    std::ofstream(dir_ / "request-headers.log", std::ios::trunc);
  }
  // The requests served so far with their headers: per request its path on
  // one line, then each request header as "  <Name>: <value>".
  std::string header_log() const {
    std::ifstream in(dir_ / "request-headers.log");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }
  // Makes the server send `etag` with the file `name` (and 304 to a request
  // whose If-None-Match equals it).
  void set_etag(const std::string& name, const std::string& etag) const {
    std::ofstream(files() / (name + ".etag"), std::ios::trunc) << etag << "\n";
  }
  // Replaces the server's script of answers (see the server's usage), one
  // tab-separated line per entry; the server's counts start afresh.
  void set_script(const std::vector<std::string>& lines) {
    std::ofstream out(dir_ / "script.tsv", std::ios::trunc);
    out << "# " << ++script_generation_ << "\n";
    for (const auto& l : lines) out << l << "\n";
  }
  // The arrival log: "<monotonic microseconds> <connection> <METHOD> <host>
  // <path>" per request read.
  std::string arrivals() const {
    std::ifstream in(dir_ / "arrivals.log");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }
  void clear_arrivals() const { std::ofstream(dir_ / "arrivals.log", std::ios::trunc); }
  // QOR_TEST_CONNECT_TO mapping every test host's port 443 to the server.
  std::string connect_to() const {
    std::string out;
    for (const std::string& h : hosts_) {
      QOR_CONCAT_WARNINGS_OFF
      out += (out.empty() ? "" : ",") + std::string(h) + ":443:127.0.0.1:" + std::to_string(port_);
      QOR_CONCAT_WARNINGS_ON
    }
    return out;
  }
  // Sets both seam variables in this process.
  void export_environment() const {
    ::setenv("QOR_TEST_CONNECT_TO", connect_to().c_str(), 1);
    ::setenv("QOR_TEST_CA_FILE", ca_file().c_str(), 1);
  }

 private:
  std::filesystem::path dir_;  // holds the keys, certificates, files and log
  std::vector<std::string> hosts_;  // the test hosts, then the extra ones
  int script_generation_ = 0;       // makes every script text differ from the last
  pid_t pid_ = -1;             // the server process; -1 when it was not started
  int port_ = 0;               // its port; 0 when it does not run
};

}  // namespace qor::test_support
