/*
 * Performs HTTPS requests through libcurl, whose functions are looked up at run time, so
 * global_init() must succeed before curl_lib() is used. For each hop, start_hop configures a
 * ResponseState and its drive loop pumps the transfer; libcurl's callbacks fill in the status,
 * headers and body on the calling thread. Client::send repeats this per redirect and hands the
 * last state to a Response, whose reads continue driving the same transfer. KeptConnection instead
 * lends one multi handle to successive HEAD requests, so that the connection outlives each of
 * them.
 */
#include "support/transfer/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "support/lazy_library.h"

namespace qor::support::transfer {

namespace {

// libcurl, with the thirty-odd libraries it brings, is loaded on the first
// transfer rather than at the start of every program that links this file
// (loading it was half of a provider's start-up).
struct CurlLibrary {
  // decltype takes the signature from curl's header without referring to the function itself, so
  // these members create no link-time dependency on libcurl.
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

struct CurlLoad {
  // Usable only while `failure` is empty.
  CurlLibrary api{};
  std::string failure;  // empty once loaded and initialised
};

const CurlLoad& curl_load() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait. A failure is kept as well, so a later request reports it again without a new
  // attempt.
  static const CurlLoad loaded = [] {
    CurlLoad l;
    support::LibraryLoader lib(QOR_CURL_SONAME);
    lib.get("curl_easy_cleanup", l.api.easy_cleanup);
    lib.get("curl_easy_getinfo", l.api.easy_getinfo);
    lib.get("curl_easy_init", l.api.easy_init);
    lib.get("curl_easy_pause", l.api.easy_pause);
    lib.get("curl_easy_setopt", l.api.easy_setopt);
    lib.get("curl_easy_strerror", l.api.easy_strerror);
    lib.get("curl_free", l.api.free);
    lib.get("curl_global_init", l.api.global_init);
    lib.get("curl_multi_add_handle", l.api.multi_add_handle);
    lib.get("curl_multi_cleanup", l.api.multi_cleanup);
    lib.get("curl_multi_info_read", l.api.multi_info_read);
    lib.get("curl_multi_init", l.api.multi_init);
    lib.get("curl_multi_perform", l.api.multi_perform);
    lib.get("curl_multi_poll", l.api.multi_poll);
    lib.get("curl_multi_remove_handle", l.api.multi_remove_handle);
    lib.get("curl_multi_setopt", l.api.multi_setopt);
    lib.get("curl_multi_strerror", l.api.multi_strerror);
    lib.get("curl_slist_append", l.api.slist_append);
    lib.get("curl_slist_free_all", l.api.slist_free_all);
    lib.get("curl_url", l.api.url);
    lib.get("curl_url_cleanup", l.api.url_cleanup);
    lib.get("curl_url_get", l.api.url_get);
    lib.get("curl_url_set", l.api.url_set);
    l.failure = lib.failure();
    // Tested in this order because the global_init pointer can be called only if the lookups
    // succeeded.
    if (l.failure.empty() && l.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      l.failure = "library unavailable: " QOR_CURL_SONAME " failed to initialise";
    }
    if (!l.failure.empty()) l.failure = "network " + l.failure;
    return l;
  }();
  return loaded;
}

// The loaded library; only called once curl_load() succeeded.
const CurlLibrary& curl_lib() { return curl_load().api; }

// Loads the library once; false when it cannot be used.
bool global_init() { return curl_load().failure.empty(); }

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives the scheme in lower case, or none when libcurl cannot parse the address. With flags 0 an
// address without a scheme is an error, not a guess. None compares unequal to "https", so callers
// refuse such addresses without a separate test.
std::optional<std::string> scheme_of(const std::string& url) {
  CURLU* u = curl_lib().url();
  std::optional<std::string> out;
  if (curl_lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      out = lower(scheme);
      // url_get allocates the string for the caller, so it is copied into `out` and then released
      // with libcurl's own free.
      curl_lib().free(scheme);
    }
  }
  curl_lib().url_cleanup(u);
  return out;
}

}  // namespace

// The state of one hop. libcurl holds pointers to this object and to its error buffer from
// start_hop on, so it must stay at the same address until it is destroyed. Client::send therefore
// keeps it behind a unique_ptr, and KeptConnection::head keeps it as a local.
struct ResponseState {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  long status = 0;
  Headers headers;   // of the hop being received
  // Set by the blank line that ends a head with status 200 or above, or by the first body bytes.
  bool head_done = false;
  std::string body;  // received and not yet handed out
  // The transfer has ended, well or badly; `result` means something only from then on.
  bool done = false;
  CURLcode result = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};
  // Start of the current read_timeout span: moved on by each header line, each accepted piece of
  // body and each next_chunk call.
  Clock::time_point last_activity;
  std::chrono::milliseconds read_timeout{20000};
  std::chrono::milliseconds poll_interval{100};
  std::function<bool()> cancel_test;  // may be empty
  Clock::time_point next_test;         // when cancel_test is asked again
  std::optional<Clock::time_point> deadline;
  bool owns_multi = true;  // false when a KeptConnection lends its multi handle (and its connection cache)
  std::optional<std::size_t> body_window;  // `body` stays below this, else the transfer pauses
  bool paused = false;                     // the write callback paused the transfer; next_chunk resumes it

  ~ResponseState() {
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the lists go last because libcurl refers to them without copying. A lent multi handle is
    // left alone, so its cached connection survives.
    if (easy != nullptr) {
      if (multi != nullptr) curl_lib().multi_remove_handle(multi, easy);
      curl_lib().easy_cleanup(easy);
    }
    if (multi != nullptr && owns_multi) curl_lib().multi_cleanup(multi);
    curl_lib().slist_free_all(request_headers);
    curl_lib().slist_free_all(connect_to);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<ResponseState*>(self);
    // The data is not zero-terminated, so its length must come from size * count. Returning a
    // different number would make libcurl abort the transfer.
    const std::string_view line(data, size * count);
    s->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new head, so the headers of an interim answer such as 103 are
      // dropped and do not mix with the final ones.
      s->headers.clear();
      s->head_done = false;
      const std::size_t sp = line.find(' ');
      // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
      // Without a space the status is 0.
      s->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
      // A 1xx head is followed by another one, so its blank line does not end the wait.
      if (s->status >= 200) s->head_done = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      // Repeated names stay as separate entries in arrival order, which is why header() can return
      // the first. A line without a colon is ignored.
      s->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<ResponseState*>(self);
    s->head_done = true;
    // An empty buffer takes a piece of any size, otherwise one larger than the window could never
    // get through. With a window of 10,000 and 8,000 bytes held, 2,000 more still fit but 4,000
    // pause the transfer.
    if (s->body_window && !s->body.empty() && s->body.size() + size * count > *s->body_window) {
      // The library hands these bytes again once resumed.
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->body.append(data, size * count);
    s->last_activity = Clock::now();
    return size * count;
  }

  // Drives the transfer until `ready()` holds, the transfer ends, or a limit
  // is reached; the cancel flag is read at least every 100 milliseconds.
  template <typename Ready>
  std::expected<void, std::string> drive(const std::atomic<bool>& cancel, Ready ready) {
    // Each round lets libcurl do what it can without blocking, collects the end of the transfer,
    // tests for success, then the limits, and sleeps last. `done` and `result` stay set, so a
    // later call after the end reports the same outcome again.
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_lib().multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(std::string(curl_lib().multi_strerror(mc)));
      int left = 0;
      // Only one easy handle is attached to the multi handle at a time, so a finished message must
      // belong to this transfer.
      while (CURLMsg* msg = curl_lib().multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested before the error and the cancel flag: body bytes that arrived ahead of a broken
      // connection are handed out first, and the next call reports the failure.
      if (ready()) return {};
      if (done) {
        // The error buffer holds the more detailed text, but libcurl may leave it empty; the
        // general text for the code then stands in.
        if (result != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_lib().easy_strerror(result)));
        return {};
      }
      // failure_of recognises this text and the two limit texts below by exact comparison, so they
      // must change together.
      if (cancel.load()) return std::unexpected(std::string("cancelled"));
      const auto now = Clock::now();
      if (cancel_test && now >= next_test) {
        // The poll below also returns early on network activity, so this time stamp, not the
        // number of rounds, keeps cancel_test to once per interval.
        next_test = now + poll_interval;
        if (cancel_test()) return std::unexpected(std::string("cancelled"));
      }
      if (deadline && now >= *deadline) return std::unexpected(std::string("deadline_exceeded"));
      // Measures silence, not total time: a slow body that keeps arriving can run far past
      // read_timeout, and only the deadline bounds the whole.
      if (now - last_activity >= read_timeout) return std::unexpected(std::string("read_timed_out"));
      // Wakes on socket activity or after poll_interval, which is thus the longest time a set
      // cancel flag goes unnoticed here.
      curl_lib().multi_poll(multi, nullptr, 0, static_cast<int>(poll_interval.count()), nullptr);
    }
  }
};

namespace {
// Declared ahead because read_chunk needs it before its definition further down.
Failure failure_of(const ResponseState& s, std::string text);
}  // namespace

Response::Response(std::unique_ptr<ResponseState> state) : state_(std::move(state)) {}
Response::~Response() = default;

long Response::status() const { return state_->status; }
const std::string& Response::url() const { return state_->url; }

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : state_->headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> Response::next_chunk(const std::atomic<bool>& cancel) {
  ResponseState& s = *state_;
  // Time the caller spent between two reads must not count as silence of the server.
  s.last_activity = Clock::now();
  // Resumes only once the held bytes are gone. If the transfer paused while send() waited for the
  // head, the first call returns what is buffered and the second one resumes.
  if (s.paused && s.body.empty()) {
    // Cleared before the call, because libcurl may deliver the held bytes from inside easy_pause
    // and the callback may then pause again.
    s.paused = false;
    curl_lib().easy_pause(s.easy, CURLPAUSE_CONT);
  }
  if (auto r = s.drive(cancel, [&s] { return !s.body.empty(); }); !r) return std::unexpected(r.error());
  // drive succeeded without bytes, so the transfer ended cleanly; further calls give none again.
  if (s.body.empty()) return std::optional<std::string>();
  std::string out;
  // The swap also empties the buffer, which the resume test above and the next wait rely on.
  out.swap(s.body);
  return std::optional<std::string>(std::move(out));
}

std::expected<std::optional<std::string>, Failure> Response::read_chunk(const std::atomic<bool>& cancel) {
  auto r = next_chunk(cancel);
  if (!r) return std::unexpected(failure_of(*state_, std::move(r.error())));
  return std::move(*r);
}

std::optional<std::string> Head::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

namespace {

// Sets up the easy handle of `s` for one hop to `url`; false when the
// library cannot give one.
bool start_hop(ResponseState& s, const ClientSettings& settings, const std::string& url, Method method,
               const Headers& headers) {
  s.url = url;
  s.read_timeout = settings.read_timeout;
  s.poll_interval = settings.poll_interval;
  s.cancel_test = settings.cancel_test;
  // A multi handle lent by KeptConnection is already in place and is reused.
  if (s.multi == nullptr) s.multi = curl_lib().multi_init();
  s.easy = curl_lib().easy_init();
  // Whichever handle was created is released by the state's destructor.
  if (s.multi == nullptr || s.easy == nullptr) return false;
  CURL* e = s.easy;
  curl_lib().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_lib().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl must not follow redirects itself, so that send() can judge each target first.
  curl_lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (method == Method::head) curl_lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (!settings.user_agent.empty()) curl_lib().easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // setopt takes variable arguments, so a number must be passed as exactly the `long` that libcurl
  // reads.
  curl_lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (settings.no_proxy) {
    // An empty proxy string switches proxies off; leaving the option unset would let libcurl read
    // the environment variables.
    curl_lib().easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    if (settings.proxy) curl_lib().easy_setopt(e, CURLOPT_PROXY, settings.proxy->c_str());
    if (settings.proxy_exemptions) curl_lib().easy_setopt(e, CURLOPT_NOPROXY, settings.proxy_exemptions->c_str());
  }
  curl_lib().easy_setopt(e, CURLOPT_ERRORBUFFER, s.error);
  curl_lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &ResponseState::on_header);
  curl_lib().easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &ResponseState::on_body);
  curl_lib().easy_setopt(e, CURLOPT_WRITEDATA, &s);
  for (const auto& [k, v] : headers) s.request_headers = curl_lib().slist_append(s.request_headers, (k + ": " + v).c_str());
  // libcurl keeps the pointer without copying the list, so the state owns it until the easy handle
  // is gone.
  if (s.request_headers != nullptr) curl_lib().easy_setopt(e, CURLOPT_HTTPHEADER, s.request_headers);
#ifdef QOR_TESTING
  if (const char* ca = std::getenv("QOR_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
    // The test CA is trusted beside the system's own.
    curl_lib().easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_lib().easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (const char* map = std::getenv("QOR_TEST_CONNECT_TO"); map != nullptr) {
    std::string_view rest(map);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma the position is npos and substr takes the whole rest, which ends the loop
      // after this entry.
      const std::string entry(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.find(":127.0.0.1:") != std::string::npos) s.connect_to = curl_lib().slist_append(s.connect_to, entry.c_str());
    }
    if (s.connect_to != nullptr) curl_lib().easy_setopt(e, CURLOPT_CONNECT_TO, s.connect_to);
  }
#endif
  curl_lib().multi_add_handle(s.multi, e);
  // The read timeout for the head counts from here and so includes connecting.
  s.last_activity = Clock::now();
  return true;
}

Failure failure_of(const ResponseState& s, std::string text) {
  if (text == "cancelled") return Failure{FailureKind::cancelled, std::move(text)};
  // A connect timeout is noticed by libcurl rather than by drive, so it arrives as a result code
  // with libcurl's own text and is sorted in here.
  if (text == "deadline_exceeded" || text == "read_timed_out" || (s.done && s.result == CURLE_OPERATION_TIMEDOUT)) {
    return Failure{FailureKind::timed_out, std::move(text)};
  }
  return Failure{FailureKind::failed, std::move(text)};
}

}  // namespace

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

std::expected<std::unique_ptr<Response>, std::string> Client::get(const std::string& first_url,
                                                                   const Headers& headers,
                                                                   const std::atomic<bool>& cancel,
                                                                   std::optional<Clock::time_point> deadline) {
  // Filled by position, so the order of Request's fields matters. The nullopt selects the client's
  // own redirect rule, and body_window stays unset.
  auto r = send(Request{Method::get, first_url, headers, deadline, std::nullopt}, cancel);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

std::expected<std::unique_ptr<Response>, Failure> Client::send(const Request& request,
                                                              const std::atomic<bool>& cancel) {
  // Must come first: even scheme_of needs the loaded library.
  if (!global_init()) return std::unexpected(Failure{FailureKind::failed, curl_load().failure});
  std::string url = request.url;
  for (int visited = 1;; ++visited) {
    // Runs for each hop, so a caller's rule that accepts a target which is not https ends in
    // "https_only" instead of a connection.
    if (scheme_of(url) != "https") return std::unexpected(Failure{FailureKind::refused, "https_only"});
    auto s = std::make_unique<ResponseState>();
    // A fixed point in time, not a duration, so all hops share what is left of it.
    s->deadline = request.deadline;
    s->body_window = request.body_window;
    if (!start_hop(*s, settings_, url, request.method, request.headers)) {
      return std::unexpected(Failure{FailureKind::failed, "cannot start a transfer"});
    }
    ResponseState* raw = s.get();
    if (auto r = raw->drive(cancel, [raw] { return raw->head_done; }); !r) {
      return std::unexpected(failure_of(*raw, r.error()));
    }
    if (!raw->head_done && raw->status == 0) return std::unexpected(Failure{FailureKind::failed, "empty reply from server"});

    const long status = raw->status;
    char* location = nullptr;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // libcurl gives the target as an absolute address, already resolved against the current one,
    // or null when the answer has no Location.
    if (redirect && curl_lib().easy_getinfo(raw->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      // The string belongs to the easy handle, which is destroyed with `s` on `continue`, so it is
      // copied first.
      const std::string target = location;
      // With max_addresses 5, a redirect from the fifth address is followed (5 <= 5), while one
      // from the sixth is returned to the caller as the answer.
      const bool follow = request.redirect ? (*request.redirect)(visited, target)
                                           : scheme_of(target) == "https" && visited <= settings_.max_addresses;
      if (follow) {
        url = target;
        continue;
      }
    }
    return std::make_unique<Response>(std::move(s));
  }
}

KeptConnection::KeptConnection(ClientSettings settings) : settings_(std::move(settings)) {}

KeptConnection::~KeptConnection() {
  // Without an earlier head() the pointer is null, and the library is not loaded just to be
  // cleaned up.
  if (multi_ != nullptr) curl_lib().multi_cleanup(static_cast<CURLM*>(multi_));
}

std::expected<Head, Failure> KeptConnection::head(const std::string& url, const std::atomic<bool>& cancel,
                                                  std::optional<Clock::time_point> deadline) {
  if (!global_init()) return std::unexpected(Failure{FailureKind::failed, curl_load().failure});
  if (scheme_of(url) != "https") return std::unexpected(Failure{FailureKind::refused, "https_only"});
  if (multi_ == nullptr) {  // made on the first use, with the library
    CURLM* multi = curl_lib().multi_init();
    // Limits the cache to one idle connection, the one the next request may reuse.
    if (multi != nullptr) curl_lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    multi_ = multi;
  }
  if (multi_ == nullptr) return std::unexpected(Failure{FailureKind::failed, "cannot start a transfer"});
  ResponseState s;
  s.multi = static_cast<CURLM*>(multi_);
  // Set before the first return below, as the destructor of `s` would otherwise clean up the
  // shared multi handle.
  s.owns_multi = false;
  s.deadline = deadline;
  if (!start_hop(s, settings_, url, Method::head, {})) {
    return std::unexpected(Failure{FailureKind::failed, "cannot start a transfer"});
  }
  // Driven to its end, so that the connection goes back to the cache.
  if (auto r = s.drive(cancel, [] { return false; }); !r) return std::unexpected(failure_of(s, r.error()));
  if (s.status == 0) return std::unexpected(Failure{FailureKind::failed, "empty reply from server"});
  // The headers are copied out before `s` is destroyed, which detaches the easy handle and leaves
  // the multi handle free for the next request.
  return Head{s.status, s.headers};
}

}  // namespace qor::support::transfer
