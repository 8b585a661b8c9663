/*
 * Builds frames as plain text by joining strings, so members come out in a fixed order and a test
 * can compare whole lines. The Frames methods narrow step by step: request goes through
 * request_with, while ok and failure go through response, and the ids are derived in one way for
 * both directions. Arguments are inserted unescaped. For comparing real output, LineMasks collects
 * names and then rewrites each line, leaving times until last.
 */
#include "wire_lines.h"

#include <regex>

namespace qor::e2e::wire_lines {

namespace {

void replace_all(std::string& line, const std::string& text, const std::string& by) {
  // An empty text is found at every position, so the loop below would never end.
  if (text.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at + by.size())) {
    line.replace(at, text.size(), by);
  }
}

}  // namespace

std::string Frames::correlation_of(const std::string& id) const {
  return correlation.empty() ? "c-" + id : correlation;
}

std::string Frames::request_with(const std::string& id, const std::string& members) const {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":")" + request_prefix + id +
         R"(","correlationId":")" + correlation_of(id) + "\"" + members + "}}";
}

std::string Frames::request(const std::string& id, const std::string& method, const std::string& members) const {
  return request_with(id, R"(,"method":")" + method + "\"" + members);
}

// Unlike the request members, rest comes without a leading comma, since the comma is written here.
std::string Frames::response(const std::string& id, const std::string& rest) const {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":")" + request_prefix + id + "\"," +
         rest + "}}";
}

std::string Frames::ok(const std::string& id, const std::string& value) const {
  return response(id, R"("ok":true,"value":)" + value);
}

std::string Frames::failure(const std::string& id, const std::string& code, const std::string& category,
                            const std::string& key) const {
  return response(id, R"("ok":false,"error":{"contractVersion":"0.1","code":")" + code + R"(","category":")" +
                          category + R"(","messageKey":")" + key +
                          R"(","recoverable":true,"retryable":false,"correlationId":")" + correlation_of(id) + "\"}");
}

std::string event_line(const std::string& task, int revision, const std::string& occurred_at,
                       const std::string& correlation, const std::string& kind, const std::string& state,
                       const std::string& payload) {
  // Task "t1" at revision 3 gives "sqlite-t1-3", used as both frame id and event id.
  const std::string id = "sqlite-" + task + "-" + std::to_string(revision);
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"event","payload":{"contractVersion":"0.1",)"
         R"("eventId":")" + id + R"(","taskId":")" + task + R"(","revision":)" + std::to_string(revision) +
         R"(,"occurredAt":")" + occurred_at + R"(","correlationId":")" + correlation + R"(","kind":")" + kind +
         R"(","state":")" + state + R"(","payload":)" + payload + "}}";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Without a further line feed nl is npos, and substr cuts the huge count at the end of the
    // text. "a\nb" and "a\nb\n" both give "a" and "b".
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string masked_times(std::string line) {
  // The quotes belong to the pattern, so a time inside a longer string stays as it is.
  static const std::regex time(R"re("20[0-9]{2}-[0-9T:.\-]+Z")re");
  return std::regex_replace(line, time, "\"T\"");
}

std::string LineMasks::name_task(const std::string& line, const std::string& name) {
  static const std::regex task_id(R"re("taskId":"([^"]*)")re");
  std::smatch m;
  if (!std::regex_search(line, m, task_id)) return "";
  names_.emplace_back(m[1].str(), name);
  return m[1].str();
}

std::string LineMasks::masked(std::string line) const {
  // Names apply in the order they were added, so a text that contains another must be named first.
  // They run before the folder mask because a named text holding the folder's path would no longer
  // be found after it.
  for (const auto& [text, name] : names_) replace_all(line, text, name);
  replace_all(line, folder_, "$D");
  return masked_times(std::move(line));
}

}  // namespace qor::e2e::wire_lines
