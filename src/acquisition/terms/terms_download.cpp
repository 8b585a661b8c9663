/*
 * Turns a terms source into a PDF body, a failure or a cancellation. The task builds the address
 * first, then takes the gate's mutex, waits out the interval since the last download and fetches.
 * The fetch judges the answer in a fixed order: status, declared length, size while reading, then
 * the leading bytes. The mutex stays held from the pacing to the end of the fetch, so the gate's
 * fields are read and written under it.
 */
#include "acquisition/terms/terms_download.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include "support/transfer/http_client.h"

namespace qor::acquisition {

namespace transfer = support::transfer;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The id is put into the address unescaped, so this check keeps out characters such as "/" or "&"
// that would change the path or the query.
bool valid_file_id(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > TERMS_MAX_FILE_ID_BYTES) return false;
  return std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A Location that leads to the sign-in host: visible ASCII and tabs only,
// beginning with "https://<sign-in host>/".
bool leads_to_sign_in(const std::optional<std::string>& location, const TermsHosts& hosts) {
  if (!location) return false;
  const bool visible = std::all_of(location->begin(), location->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
  return visible && location->starts_with("https://" + hosts.sign_in + "/");
}

// A declared length above `max`; a length that does not read is not judged
// here (the body's own size is).
bool declares_more_than(const std::optional<std::string>& length, std::uint64_t max) {
  if (!length || length->empty()) return false;
  std::uint64_t n = 0;
  // With a limit of 20971520, "20971521" is above it, and a number too large for 64 bits counts as
  // above too. "12abc" stops before the end and "-5" does not parse, so both give false.
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == length->data() + length->size() && n > max;
}

// Pages the cloud services show in place of a file.
bool holds_access_marker(std::string_view body, const TermsHosts& hosts) {
  // Only ASCII capitals are lowered: the markers are ASCII, and replacing
  // invalid UTF-8 would never make or break an ASCII byte.
  std::string lowered(body);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The body has been lowered, so a marker can match only if it is lower case itself; this holds
  // for the configured sign-in host too.
  for (std::string_view marker : {std::string_view(hosts.sign_in), std::string_view("you need access"),
                                  std::string_view("request access"), std::string_view("sign in"),
                                  std::string_view("virus scan")}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

TermsFetchOutcome transport_failure(const transfer::Failure& f) {
  switch (f.kind) {
    case transfer::FailureKind::cancelled: return TermsFetchOutcome::cancelled();
    case transfer::FailureKind::timed_out: return TermsFetchOutcome::failed("failed", "timeout");
    case transfer::FailureKind::refused:
    case transfer::FailureKind::failed: break;
  }
  return TermsFetchOutcome::failed("failed", "network_failure");
}

}  // namespace

std::optional<std::string> direct_download_url(const TermsSource& source, const TermsHosts& hosts) {
  if (!valid_file_id(source.google_file_id)) return std::nullopt;
  const std::string& id = *source.google_file_id;
  if (source.source_kind == "docs") return "https://" + hosts.documents + "/document/d/" + id + "/export?format=pdf";
  if (source.source_kind == "drive") return "https://" + hosts.file_store_download + "/download?id=" + id + "&export=download";
  return std::nullopt;
}

TermsFetchOutcome fetch_terms_document(const std::string& url, const TermsFetchLimits& limits,
                                       const CancelTest& cancel) {
  transfer::ClientSettings settings;
  settings.user_agent = std::string(TERMS_USER_AGENT);
  // The deadline bounds every wait; no shorter limit of the layer applies.
  settings.connect_timeout = limits.deadline;
  settings.read_timeout = limits.deadline;
  settings.no_proxy = true;
  settings.poll_interval = TERMS_CANCEL_POLL;
  settings.cancel_test = cancel;
  transfer::Client client(std::move(settings));
  transfer::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/pdf"}};
  // Fixed once before sending, so connecting, the headers and the whole body share one time
  // budget.
  request.deadline = SteadyClock::now() + limits.deadline;
  // Refusing each redirect makes a 3xx answer come back as the response, where its Location is
  // judged below.
  request.redirect = [](int, const std::string&) { return false; };
  // Stays false throughout: cancellation comes through the settings' cancel_test instead.
  const std::atomic<bool> never{false};

  auto response = client.send(request, never);
  if (!response) {
    // This case is known only by the client's message, so the text here must stay equal to the
    // client's.
    if (response.error().kind == transfer::FailureKind::failed && response.error().text == "cannot start a transfer") {
      return TermsFetchOutcome::failed("failed", "transport_unavailable");
    }
    return transport_failure(response.error());
  }
  transfer::Response& r = **response;
  const long status = r.status();
  if (status >= 300 && status <= 399) {
    if (leads_to_sign_in(r.header("Location"), limits.hosts)) return TermsFetchOutcome::failed("not_public", "login_required");
    return TermsFetchOutcome::failed("unsupported", "redirect_not_supported");
  }
  if (status == 401 || status == 403 || status == 404) return TermsFetchOutcome::failed("not_public", "not_public");
  if (status < 200 || status > 299) return TermsFetchOutcome::failed("failed", "http_error");
  if (declares_more_than(r.header("Content-Length"), limits.max_body_bytes)) {
    return TermsFetchOutcome::failed("failed", "size_limit");
  }

  std::string body;
  for (;;) {
    auto chunk = r.read_chunk(never);
    if (!chunk) return transport_failure(chunk.error());
    if (!*chunk) break;
    // Checked before appending, so the body never grows past the limit; a body of exactly
    // max_body_bytes still passes.
    if (body.size() + (*chunk)->size() > limits.max_body_bytes) return TermsFetchOutcome::failed("failed", "size_limit");
    body += **chunk;
  }
  // The signature is tested before the markers, so a PDF whose text contains "sign in" is still
  // fetched.
  if (body.size() >= 5 && body.starts_with("%PDF-")) return TermsFetchOutcome::fetched(std::move(body));
  if (holds_access_marker(body, limits.hosts)) return TermsFetchOutcome::failed("not_public", "not_public");
  return TermsFetchOutcome::failed("unsupported", "not_pdf");
}

TermsFetchOutcome TermsFetchLimits::terms_download_task(const TermsSource& source, const CancelTest& cancel) const {
  const auto url = direct_download_url(source, hosts);
  // Decided before the gate is touched, so an unsupported source neither waits nor delays the next
  // download.
  if (!url) return TermsFetchOutcome::failed("unsupported", "unsupported_source");

  std::unique_lock<std::mutex> lock(gate->mutex, std::defer_lock);
  for (;;) {
    if (cancel()) return TermsFetchOutcome::cancelled();
    // Polling with try_lock instead of blocking in lock() lets a task queued behind a long
    // download still notice its cancellation.
    if (lock.try_lock()) break;
    std::this_thread::sleep_for(TERMS_CANCEL_POLL);
  }
  if (gate->poisoned) return TermsFetchOutcome::failed("failed", "transport_unavailable");
  // The lock stays held while pacing, so no other task can start in between. If the last download
  // ended at 10 s and the interval is 3 s, this one starts at 13 s or later; an interval of zero
  // skips the wait.
  while (gate->last_download_end && SteadyClock::now() - *gate->last_download_end < min_interval) {
    if (cancel()) return TermsFetchOutcome::cancelled();
    std::this_thread::sleep_for(TERMS_CANCEL_POLL);
  }
  TermsFetchOutcome outcome;
  try {
    outcome = fetch_terms_document(*url, *this, cancel);
  } catch (...) {
    // Nothing can be said of the download in flight: later downloads refuse
    // to start rather than trust the gate's record.
    gate->poisoned = true;
    gate->last_download_end = SteadyClock::now();
    throw;
  }
  // Recorded for failed and cancelled fetches as well, so these also hold back the next download.
  gate->last_download_end = SteadyClock::now();
  return outcome;
}

TermsFetchLimits default_terms_fetch_limits() {
  // A function-local static is initialized once even when threads race here, and each returned
  // copy of the limits shares this one gate.
  static const std::shared_ptr<TermsDownloadGate> process_gate = std::make_shared<TermsDownloadGate>();
  TermsFetchLimits limits;
  limits.gate = process_gate;
  return limits;
}

}  // namespace qor::acquisition
