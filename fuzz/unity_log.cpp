// The Unity editor's log of one production command, as the editor writes
// it. The line classifier reads the input line by line; the watch polls the
// log while it grows in pieces, cut where the input holds a form feed, and
// may find the log shorter than before (a new run) when the first byte asks.
// The stage never drops to a lower level, the import count never falls,
// the unfinished line stays within its bound, and progress counts are given
// only while importing.

#include <cstdint>
#include <memory>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "scratch_dir.h"
#include "unity-bridge/log_watch.h"

namespace qor::fuzz::unity_log_target {

namespace bridge = qor::bridge;
namespace fs = std::filesystem;

QOR_FUZZ_TARGET(unity_log, data, size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view log = in.rest();

  bridge::UnityLogStage stage = bridge::UnityLogStage::starting;
  std::uint32_t imports = 0;
  for (std::size_t start = 0; start <= log.size();) {
    const auto end = std::min(log.find('\n', start), log.size());
    const int level = bridge::unity_log_stage_level(stage);
    const std::uint32_t before = imports;
    bridge::classify_unity_log_line(stage, imports, log.substr(start, end - start));
    qor::fuzz::check(bridge::unity_log_stage_level(stage) >= level, "the stage dropped on a line");
    qor::fuzz::check(imports >= before, "the import count fell");
    start = end + 1;
  }

  const fs::path project = qor::fuzz::scratch_dir() / "project";
  qor::fuzz::fresh_folder(project);
  auto clock = std::make_shared<qor::support::ManualClock>();
  auto project_root = qor::support::BeneathDir::open_root(qor::support::RootName::named(project));
  qor::fuzz::check(project_root.has_value(), "the project folder opens");
  auto watch = bridge::new_unity_log_watch(*project_root, "cmd", (flags & 2) ? std::optional<std::uint32_t>(7) : std::nullopt,
                                           clock);
  fs::create_directories(watch.log_path.parent_path());
  std::string written;
  int level = bridge::unity_log_stage_level(watch.stage);
  std::uint32_t count = 0;
  auto poll = [&] {
    const auto progress = bridge::poll_unity_log(watch);
    qor::fuzz::check(progress.stage == watch.stage, "progress reports another stage than the watch holds");
    qor::fuzz::check(bridge::unity_log_stage_level(watch.stage) >= level, "the stage dropped");
    qor::fuzz::check(watch.import_count >= count, "the import count fell");
    qor::fuzz::check(watch.partial_line.size() <= bridge::UNITY_LOG_PARTIAL_LINE_BYTES, "the unfinished line grew past its bound");
    qor::fuzz::check(watch.read_offset <= written.size(), "read past the log's end");
    if (progress.current || progress.total)
      qor::fuzz::check(watch.stage == bridge::UnityLogStage::importing, "counts outside importing");
    level = bridge::unity_log_stage_level(watch.stage);
    count = watch.import_count;
  };
  for (std::size_t start = 0; start <= log.size();) {
    const auto end = std::min(log.find('\f', start), log.size());
    written += log.substr(start, end - start);
    qor::fuzz::write_file(watch.log_path, written);
    poll();
    start = end + 1;
  }
  if ((flags & 1) && !written.empty()) {
    written.resize(written.size() / 2);
    qor::fuzz::write_file(watch.log_path, written);
    poll();
  }
  if (flags & 4) {
    qor::fuzz::write_file(watch.result_path, "{}");
    poll();
  }
  return 0;
}

}  // namespace qor::fuzz::unity_log_target
