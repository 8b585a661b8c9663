#pragma once
// A line's work project for the adapter's Unity tests: a real BDL store with
// the line's two inputs, the stand-in editor installed as the line's editor,
// the work project written as preparation writes it and filled with the
// inputs' assets, and an adapter over all of it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/port.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "support/json/json.h"

namespace qor::host::testing {

// Records what the exchange reports; asks for a cancel when told to.
class RecordingRelay final : public orchestrator::UnityProgressRelay {
 public:
  explicit RecordingRelay(std::string step = "inspect") : step_(std::move(step)) {}
  void report(const orchestrator::UnityProgress& progress) override {
    reports.push_back(progress);
    if (on_report) on_report(progress);
  }
  bool is_cancel_requested() override { return cancel; }
  std::string_view step_key() const override { return step_; }

  std::vector<orchestrator::UnityProgress> reports;
  bool cancel = false;
  std::function<void(const orchestrator::UnityProgress&)> on_report;  // called after each report

 private:
  std::string step_;
};

struct WorkLine {
  LibraryFixture lib;
  std::filesystem::path editor_root;
  orchestrator::ProductionRun line;
  std::shared_ptr<WykProductionAdapter> adapter;
  bdl::ArtifactCopy avatar_copy, outfit_copy;

  // `system`: the adapter's system (its defaults fill what it leaves empty).
  explicit WorkLine(WykAdapterSystem system = {});

  std::filesystem::path root() const { return line.project_root; }
  // The stand-in's scenario for every later command (scenario.json).
  void scenario(const support::json::Value& doc) const;
  // The command ids of the exchanges so far, oldest first.
  std::vector<std::string> command_ids() const;
  // The bridge request and production request of a command, parsed.
  support::json::Value request_of(const std::string& command_id) const;
  std::string plan_text_of(const std::string& command_id) const;
  // The editor runs recorded by the stand-in.
  std::size_t editor_runs() const;
};

// Waits up to 20 s until no editor holds the project open.
bool wait_for_closed(const std::filesystem::path& root);

// The `detail` of a production error, or "" when it has none.
std::string detail_or_empty(const orchestrator::AppErrorV1& error);

}  // namespace qor::host::testing
