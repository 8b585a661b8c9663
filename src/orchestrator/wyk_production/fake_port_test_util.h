#pragma once
// A scripted production port for tests of production lines, recipes and
// release. Each operation answers from its own queue of scripted answers,
// first in first out, and falls back to a default answer once the queue is
// empty; every call is logged with what it was given. Unity operations first
// send the scripted progress through the relay, then ask it for a
// cancellation request and, when there is one, fail as a real run stopped on
// request does. Thread-safe: task threads may call while a test scripts.
//
//   FakeProductionPort port;
//   port.script.protect_project.push(std::unexpected(production_error("snapshot_failed", "disk full")));
//   ... run the operation ...
//   EXPECT_EQ(port.operations(), (std::vector<std::string>{"is_project_open", "protect_project"}));

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/port.h"

namespace qor::orchestrator::testing {

// Answers of one operation: the scripted ones in order, then `fallback`.
template <class Answer>
class FakeAnswers {
 public:
  explicit FakeAnswers(Answer fallback) : fallback_(std::move(fallback)) {}
  void push(Answer answer) { queue_.push_back(std::move(answer)); }
  // The answer given once nothing is scripted.
  void set_fallback(Answer answer) { fallback_ = std::move(answer); }
  // Takes the next answer (the caller holds the port's lock).
  Answer next() {
    if (queue_.empty()) return fallback_;
    Answer a = std::move(queue_.front());
    queue_.pop_front();
    return a;
  }
  std::size_t pending() const { return queue_.size(); }

 private:
  std::deque<Answer> queue_;
  Answer fallback_;
};

template <class T>
using FakeResult = std::expected<T, AppErrorV1>;
using FakeOutcome = FakeResult<UnityExchangeOutcome>;

// The outcome Unity operations answer by default: no prefabs, fingerprint
// "unity-fp", editor "2022.3.22f1", facts {"facts": {}}.
UnityExchangeOutcome fake_unity_outcome();

// What the fake answers, per operation.
struct FakePortScript {
  FakeAnswers<FakeResult<std::vector<ProductionSource>>> list_local_inputs{std::vector<ProductionSource>{}};
  FakeAnswers<FakeResult<std::map<std::string, ProductionSource>>> resolve_recipe_materials{
      std::map<std::string, ProductionSource>{}};
  FakeAnswers<FakeResult<std::map<std::string, std::vector<std::string>>>> find_material_sources{
      std::map<std::string, std::vector<std::string>>{}};
  FakeAnswers<std::vector<ProductionEditor>> list_production_editors{std::vector<ProductionEditor>{}};
  // Empty fallback: the editor at the given path, version "2022.3.22f1".
  FakeAnswers<std::optional<FakeResult<ProductionEditor>>> verify_editor{std::nullopt};
  FakeAnswers<FakeResult<void>> prepare_work_project{FakeResult<void>{}};
  FakeAnswers<FakeResult<std::vector<PreparedSource>>> import_sources{std::vector<PreparedSource>{}};
  FakeAnswers<FakeResult<std::vector<PreparedSource>>> replace_sources{std::vector<PreparedSource>{}};
  FakeAnswers<FakeResult<void>> reset_work_scene{FakeResult<void>{}};
  FakeAnswers<FakeOutcome> inspect_in_unity{fake_unity_outcome()};
  FakeAnswers<FakeOutcome> assemble{fake_unity_outcome()};
  FakeAnswers<FakeOutcome> assemble_recipe{fake_unity_outcome()};
  FakeAnswers<FakeResult<std::string>> project_fingerprint{std::string("project-fp")};
  FakeAnswers<FakeResult<std::string>> project_fingerprint_v1{std::string("sha256:project-fp")};
  FakeAnswers<FakeOutcome> run_sdk_fixes{fake_unity_outcome()};
  // Empty fallback: "snap-1", "snap-2", … in call order.
  FakeAnswers<std::optional<FakeResult<std::string>>> protect_project{std::nullopt};
  FakeAnswers<FakeOutcome> apply_face_tracking_patch{fake_unity_outcome()};
  FakeAnswers<FakeResult<void>> restore_snapshot{FakeResult<void>{}};
  FakeAnswers<FakeResult<std::optional<std::string>>> source_sha256{std::optional<std::string>{}};
  FakeAnswers<std::vector<std::string>> delete_snapshot{std::vector<std::string>{}};
  FakeAnswers<FakeResult<codec::Value>> open_in_unity{codec::Value::object()};
  FakeAnswers<FakeOutcome> bake_turntable{fake_unity_outcome()};
  FakeAnswers<FakeResult<UploadReceipt>> upload_avatar{UploadReceipt{"succeeded", "", {}, {}, {}, {}, {}, false}};
  FakeAnswers<bool> is_project_open{false};

  // Sent through the relay by every Unity operation before it answers.
  std::vector<UnityProgress> unity_progress;
  // Handed to the callback by upload_avatar before it answers.
  std::vector<UploadLine> upload_lines;
};

// One logged call and what it was given.
struct FakePortCall {
  std::string operation;  // the operation's name, e.g. "protect_project"
  std::string run_id;     // the line's runId, when the operation takes a line
  // The one text argument: editor path, project root, snapshot id or source id.
  std::string argument;
  std::string step_key;  // the relay's step key, for Unity operations
  std::optional<AssemblySelection> selection;
  std::vector<GarmentFit> fits;
  std::optional<RecipeApplyTarget> target;
  std::vector<std::string> sdk_fixes;
  std::optional<FaceTrackingPatch> patch;
  std::optional<AvatarUploadRequest> upload;
  std::vector<RecipeMaterial> materials;
  std::vector<PreparedSource> replaced;
};

class FakeProductionPort final : public WykProductionPort {
 public:
  // Script before the port is used, or under lock() while other threads may call.
  FakePortScript script;

  // Holds the port's lock (for scripting while other threads call).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Every call so far, in order.
  std::vector<FakePortCall> calls() const;
  // Just the operation names of calls().
  std::vector<std::string> operations() const;

  std::expected<std::vector<ProductionSource>, AppErrorV1> list_local_inputs() override;
  std::expected<std::map<std::string, ProductionSource>, AppErrorV1> resolve_recipe_materials(
      const std::vector<RecipeMaterial>& materials) override;
  std::expected<std::map<std::string, std::vector<std::string>>, AppErrorV1> find_material_sources(
      const std::vector<RecipeMaterial>& materials,
      const std::map<std::string, std::vector<std::string>>& chosen) override;
  std::vector<ProductionEditor> list_production_editors() override;
  std::expected<ProductionEditor, AppErrorV1> verify_editor(std::string_view editor_path) override;
  std::expected<void, AppErrorV1> prepare_work_project(const ProductionRun& line, TaskContext& task) override;
  std::expected<std::vector<PreparedSource>, AppErrorV1> import_sources(const ProductionRun& line,
                                                                       TaskContext& task) override;
  std::expected<std::vector<PreparedSource>, AppErrorV1> replace_sources(const ProductionRun& line,
                                                                        const std::vector<PreparedSource>& replaced,
                                                                        TaskContext& task) override;
  std::expected<void, AppErrorV1> reset_work_scene(const ProductionRun& line) override;
  std::expected<UnityExchangeOutcome, AppErrorV1> inspect_in_unity(const ProductionRun& line,
                                                                   UnityProgressRelay& relay) override;
  std::expected<UnityExchangeOutcome, AppErrorV1> assemble(const ProductionRun& line,
                                                           const AssemblySelection& selection,
                                                           const std::vector<GarmentFit>& fits,
                                                           UnityProgressRelay& relay) override;
  std::expected<UnityExchangeOutcome, AppErrorV1> assemble_recipe(const ProductionRun& line,
                                                                  const AssemblySelection& selection,
                                                                  const std::vector<GarmentFit>& fits,
                                                                  const RecipeApplyTarget& target,
                                                                  UnityProgressRelay& relay) override;
  std::expected<std::string, AppErrorV1> project_fingerprint(std::string_view project_root) override;
  std::expected<std::string, AppErrorV1> project_fingerprint_v1(std::string_view project_root) override;
  std::expected<UnityExchangeOutcome, AppErrorV1> run_sdk_fixes(const ProductionRun& line,
                                                                const std::vector<std::string>& fixes,
                                                                UnityProgressRelay& relay) override;
  std::expected<std::string, AppErrorV1> protect_project(const ProductionRun& line) override;
  std::expected<UnityExchangeOutcome, AppErrorV1> apply_face_tracking_patch(const ProductionRun& line,
                                                                            const FaceTrackingPatch& patch,
                                                                            UnityProgressRelay& relay) override;
  std::expected<void, AppErrorV1> restore_snapshot(const ProductionRun& line, std::string_view snapshot_id) override;
  std::expected<std::optional<std::string>, AppErrorV1> source_sha256(std::string_view source_id) override;
  std::vector<std::string> delete_snapshot(const ProductionRun& line, std::string_view keep_snapshot_id) override;
  std::expected<codec::Value, AppErrorV1> open_in_unity(const ProductionRun& line, TaskContext& task) override;
  std::expected<UnityExchangeOutcome, AppErrorV1> bake_turntable(const ProductionRun& line,
                                                                 UnityProgressRelay& relay) override;
  std::expected<UploadReceipt, AppErrorV1> upload_avatar(const ProductionRun& line,
                                                         const AvatarUploadRequest& request,
                                                         const UploadProgressCallback& progress,
                                                         TaskContext& task) override;
  bool is_project_open(std::string_view project_root) override;

 private:
  // Logs `call` and returns the next answer of `answers`, under the lock.
  template <class Answer>
  Answer take(FakeAnswers<Answer>& answers, FakePortCall call);
  // Sends the scripted progress through `relay`; the cancelled error when the
  // relay then reports a cancellation request, else `answer`.
  FakeOutcome run_in_unity(UnityProgressRelay& relay, FakeOutcome answer);

  mutable std::mutex mutex_;
  std::vector<FakePortCall> calls_;  // guarded by mutex_
  int snapshots_taken_ = 0;          // guarded by mutex_; numbers the default snapshot ids
};

// A relay for tests: records every report, answers a settable cancellation
// request, and serves one step key.
class RecordingRelay final : public UnityProgressRelay {
 public:
  explicit RecordingRelay(std::string step_key = "inspect") : step_key_(std::move(step_key)) {}
  void report(const UnityProgress& progress) override;
  bool is_cancel_requested() override;
  std::string_view step_key() const override { return step_key_; }

  void request_cancel();
  std::vector<UnityProgress> reports() const;

 private:
  const std::string step_key_;
  mutable std::mutex mutex_;
  std::vector<UnityProgress> reports_;  // guarded by mutex_
  bool cancel_requested_ = false;       // guarded by mutex_
};

}  // namespace qor::orchestrator::testing
