#pragma once
// The provider's frames as the end-to-end tests expect them, built from the
// few parts that vary (ids, method, value, error), and the masks that make a
// run's output comparable: texts the provider makes itself become names the
// test gives them, the test's folder "$D" and times "T".

#include <string>
#include <utility>
#include <vector>

namespace qor::e2e::wire_lines {

// The request and response frames of a test's requests. A request frame
// `id` has the request id `request_prefix` + `id` and the correlation id
// `correlation`, or "c-" + `id` when that is empty.
struct Frames {
  std::string request_prefix = "q-";
  std::string correlation;

  // The request frame `id` calling `method`; `members` follow the method as
  // written (each with its leading comma), e.g. R"(,"params":{})".
  std::string request(const std::string& id, const std::string& method, const std::string& members = "") const;

  // The request frame `id` whose payload members after the correlation id
  // are `members` as written (each with its leading comma).
  std::string request_with(const std::string& id, const std::string& members) const;

  // The successful response to request frame `id`, carrying `value`.
  std::string ok(const std::string& id, const std::string& value) const;

  // The refusal of request frame `id`: recoverable, not retryable.
  std::string failure(const std::string& id, const std::string& code, const std::string& category,
                      const std::string& key) const;

 private:
  std::string correlation_of(const std::string& id) const;
  std::string response(const std::string& id, const std::string& rest) const;
};

// The event of `task` at `revision` (frame and event id
// "sqlite-<task>-<revision>"); `kind` in full, e.g. "task.completed".
std::string event_line(const std::string& task, int revision, const std::string& occurred_at,
                       const std::string& correlation, const std::string& kind, const std::string& state,
                       const std::string& payload);

// The lines of `text`, split at line feeds (a final line feed ends the last
// line; it adds no empty one).
std::vector<std::string> lines_of(const std::string& text);

// Times of the form "2026-01-02T03:04:05.006Z" (quoted) become "T".
std::string masked_times(std::string line);

// The masks of one provider run: named texts, the run's folder, times.
class LineMasks {
 public:
  // `folder` becomes "$D" wherever it stands.
  explicit LineMasks(std::string folder) : folder_(std::move(folder)) {}

  // `text` becomes `name` in the lines masked from now on.
  void name(const std::string& text, const std::string& name) { names_.emplace_back(text, name); }

  // Names the task id of `line` (its "taskId" member) `name`; answers the id,
  // or "" when the line names no task.
  std::string name_task(const std::string& line, const std::string& name);

  // `line` with the named texts, the folder and the times masked.
  std::string masked(std::string line) const;

 private:
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> names_;  // provider-made text, its name
};

}  // namespace qor::e2e::wire_lines
