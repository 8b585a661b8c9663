/*
 * Plays the production port for tests by recording a call and answering it from a script, with no
 * editor started and no project touched. An operation first builds a FakePortCall holding copies
 * of its inputs; take() then logs it and pops the answer in one locked step. Unity operations pass
 * the popped answer on to run_in_unity(), so their call is already logged and their answer used up
 * before progress reaches the relay. The port's mutex covers the log, the snapshot counter and the
 * script reads made here, and is released before a relay or callback runs. RecordingRelay is a
 * matching relay with a mutex of its own.
 */
#include "orchestrator/wyk_production/fake_port_test_util.h"

#include <utility>

#include "orchestrator/wyk_production/errors.h"

namespace qor::orchestrator::testing {

// FakePortScript starts its Unity queues with this outcome as their fallback, so a change here
// shifts the default answer of all of them at once. The inner empty object means a reader of
// facts["facts"] finds an object instead of an absent key.
UnityExchangeOutcome fake_unity_outcome() {
  UnityExchangeOutcome outcome;
  outcome.project_fingerprint = "unity-fp";
  outcome.editor_version = "2022.3.22f1";
  outcome.facts = codec::Value::object();
  outcome.facts["facts"] = codec::Value::object();
  return outcome;
}

namespace {

// A null `line` leaves run_id empty, which is how the log shows an operation that has no line. The
// view is copied into a string because the log outlives the caller's text.
FakePortCall fake_call(std::string operation, const ProductionRun* line = nullptr, std::string_view argument = {}) {
  FakePortCall call;
  call.operation = std::move(operation);
  if (line) call.run_id = line->run_id;
  call.argument = std::string(argument);
  return call;
}

// The relay is asked for its step key while the record is being built, which is before take()
// locks the port.
FakePortCall fake_unity_call(std::string operation, const ProductionRun& line, const UnityProgressRelay& relay) {
  FakePortCall call = fake_call(std::move(operation), &line);
  call.step_key = std::string(relay.step_key());
  return call;
}

}  // namespace

// Logging and popping share one lock, so with several threads calling the same operation its n-th
// log entry still belongs to its n-th answer. The mutex is not recursive: a thread that holds
// lock() must release it before calling an operation.
template <class Answer>
Answer FakeProductionPort::take(FakeAnswers<Answer>& answers, FakePortCall call) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(call));
  return answers.next();
}

// A cancellation replaces the answer, even a scripted error, and that answer is already gone from
// its queue. With A and B scripted, a cancelled first call uses up A and the next call gets B.
FakeOutcome FakeProductionPort::run_in_unity(UnityProgressRelay& relay, FakeOutcome answer) {
  std::vector<UnityProgress> progress;
  {
    // Works on a copy so that the relay is called without the lock; a relay that looks at calls()
    // from report() would otherwise block on this same mutex.
    std::lock_guard guard(mutex_);
    progress = script.unity_progress;
  }
  for (const auto& p : progress) relay.report(p);
  // Asked once, after the last report, so a request raised from inside report() still counts.
  if (relay.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  return answer;
}

std::vector<FakePortCall> FakeProductionPort::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// Walks calls_ directly, because going through calls() would lock the mutex a second time on the
// same thread.
std::vector<std::string> FakeProductionPort::operations() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> names;
  for (const auto& c : calls_) names.push_back(c.operation);
  return names;
}

std::expected<std::vector<ProductionSource>, AppErrorV1> FakeProductionPort::list_local_inputs() {
  return take(script.list_local_inputs, fake_call("list_local_inputs"));
}

std::expected<std::map<std::string, ProductionSource>, AppErrorV1> FakeProductionPort::resolve_recipe_materials(
    const std::vector<RecipeMaterial>& materials) {
  FakePortCall call = fake_call("resolve_recipe_materials");
  call.materials = materials;
  return take(script.resolve_recipe_materials, std::move(call));
}

// The second map is not logged, so a test can check the materials of this call but not that map.
std::expected<std::map<std::string, std::vector<std::string>>, AppErrorV1> FakeProductionPort::find_material_sources(
    const std::vector<RecipeMaterial>& materials, const std::map<std::string, std::vector<std::string>>&) {
  FakePortCall call = fake_call("find_material_sources");
  call.materials = materials;
  return take(script.find_material_sources, std::move(call));
}

std::vector<ProductionEditor> FakeProductionPort::list_production_editors() {
  return take(script.list_production_editors, fake_call("list_production_editors"));
}

std::expected<ProductionEditor, AppErrorV1> FakeProductionPort::verify_editor(std::string_view editor_path) {
  auto answer = take(script.verify_editor, fake_call("verify_editor", nullptr, editor_path));
  // This tests the outer optional, meaning "was anything scripted", not success. A scripted error
  // therefore goes back to the caller as it is, and only an empty optional reaches the default
  // below.
  if (answer) return std::move(*answer);
  return ProductionEditor{std::string(editor_path), "2022.3.22f1"};
}

// The task context is ignored here and in the other operations that take one; cancellation is
// simulated through the relay alone.
std::expected<void, AppErrorV1> FakeProductionPort::prepare_work_project(const ProductionRun& line, TaskContext&) {
  return take(script.prepare_work_project, fake_call("prepare_work_project", &line));
}

std::expected<std::vector<PreparedSource>, AppErrorV1> FakeProductionPort::import_sources(const ProductionRun& line,
                                                                                         TaskContext&) {
  return take(script.import_sources, fake_call("import_sources", &line));
}

// The default answer is an empty list, not an echo of `replaced`, so a test that needs sources
// back has to script them.
std::expected<std::vector<PreparedSource>, AppErrorV1> FakeProductionPort::replace_sources(
    const ProductionRun& line, const std::vector<PreparedSource>& replaced, TaskContext&) {
  FakePortCall call = fake_call("replace_sources", &line);
  call.replaced = replaced;
  return take(script.replace_sources, std::move(call));
}

std::expected<void, AppErrorV1> FakeProductionPort::reset_work_scene(const ProductionRun& line) {
  return take(script.reset_work_scene, fake_call("reset_work_scene", &line));
}

std::expected<UnityExchangeOutcome, AppErrorV1> FakeProductionPort::inspect_in_unity(const ProductionRun& line,
                                                                                     UnityProgressRelay& relay) {
  // The inner take() finishes, and drops its lock, before run_in_unity() starts and locks the same
  // mutex.
  return run_in_unity(relay, take(script.inspect_in_unity, fake_unity_call("inspect_in_unity", line, relay)));
}

std::expected<UnityExchangeOutcome, AppErrorV1> FakeProductionPort::assemble(const ProductionRun& line,
                                                                             const AssemblySelection& selection,
                                                                             const std::vector<GarmentFit>& fits,
                                                                             UnityProgressRelay& relay) {
  FakePortCall call = fake_unity_call("assemble", line, relay);
  call.selection = selection;
  call.fits = fits;
  return run_in_unity(relay, take(script.assemble, std::move(call)));
}

std::expected<UnityExchangeOutcome, AppErrorV1> FakeProductionPort::assemble_recipe(
    const ProductionRun& line, const AssemblySelection& selection, const std::vector<GarmentFit>& fits,
    const RecipeApplyTarget& target, UnityProgressRelay& relay) {
  FakePortCall call = fake_unity_call("assemble_recipe", line, relay);
  call.selection = selection;
  call.fits = fits;
  // Set by this operation alone; in other log entries `target` stays empty.
  call.target = target;
  return run_in_unity(relay, take(script.assemble_recipe, std::move(call)));
}

std::expected<std::string, AppErrorV1> FakeProductionPort::project_fingerprint(std::string_view project_root) {
  return take(script.project_fingerprint, fake_call("project_fingerprint", nullptr, project_root));
}

// Has its own queue, apart from project_fingerprint(), so scripting one leaves the other on its
// default.
std::expected<std::string, AppErrorV1> FakeProductionPort::project_fingerprint_v1(std::string_view project_root) {
  return take(script.project_fingerprint_v1, fake_call("project_fingerprint_v1", nullptr, project_root));
}

std::expected<UnityExchangeOutcome, AppErrorV1> FakeProductionPort::run_sdk_fixes(
    const ProductionRun& line, const std::vector<std::string>& fixes, UnityProgressRelay& relay) {
  FakePortCall call = fake_unity_call("run_sdk_fixes", line, relay);
  call.sdk_fixes = fixes;
  return run_in_unity(relay, take(script.run_sdk_fixes, std::move(call)));
}

// Does its own locking instead of using take(), so that the log entry, the counter and the answer
// change together.
std::expected<std::string, AppErrorV1> FakeProductionPort::protect_project(const ProductionRun& line) {
  std::lock_guard guard(mutex_);
  calls_.push_back(fake_call("protect_project", &line));
  // Scripted answers and errors count too. After one scripted error, the next two default answers
  // are "snap-2" and "snap-3".
  ++snapshots_taken_;
  auto answer = script.protect_project.next();
  if (answer) return std::move(*answer);
  return "snap-" + std::to_string(snapshots_taken_);
}

std::expected<UnityExchangeOutcome, AppErrorV1> FakeProductionPort::apply_face_tracking_patch(
    const ProductionRun& line, const FaceTrackingPatch& patch, UnityProgressRelay& relay) {
  FakePortCall call = fake_unity_call("apply_face_tracking_patch", line, relay);
  call.patch = patch;
  return run_in_unity(relay, take(script.apply_face_tracking_patch, std::move(call)));
}

std::expected<void, AppErrorV1> FakeProductionPort::restore_snapshot(const ProductionRun& line,
                                                                     std::string_view snapshot_id) {
  return take(script.restore_snapshot, fake_call("restore_snapshot", &line, snapshot_id));
}

// The default is a success holding an empty optional, which callers must tell apart from an error.
std::expected<std::optional<std::string>, AppErrorV1> FakeProductionPort::source_sha256(std::string_view source_id) {
  return take(script.source_sha256, fake_call("source_sha256", nullptr, source_id));
}

// The logged argument is the snapshot to keep, not one to delete.
std::vector<std::string> FakeProductionPort::delete_snapshot(const ProductionRun& line,
                                                             std::string_view keep_snapshot_id) {
  return take(script.delete_snapshot, fake_call("delete_snapshot", &line, keep_snapshot_id));
}

std::expected<codec::Value, AppErrorV1> FakeProductionPort::open_in_unity(const ProductionRun& line, TaskContext&) {
  return take(script.open_in_unity, fake_call("open_in_unity", &line));
}

std::expected<UnityExchangeOutcome, AppErrorV1> FakeProductionPort::bake_turntable(const ProductionRun& line,
                                                                                   UnityProgressRelay& relay) {
  return run_in_unity(relay, take(script.bake_turntable, fake_unity_call("bake_turntable", line, relay)));
}

// Unlike the Unity operations, this one is logged after its progress has been sent, so a callback
// that reads calls() does not find the upload there yet.
std::expected<UploadReceipt, AppErrorV1> FakeProductionPort::upload_avatar(const ProductionRun& line,
                                                                           const AvatarUploadRequest& request,
                                                                           const UploadProgressCallback& progress,
                                                                           TaskContext&) {
  FakePortCall call = fake_call("upload_avatar", &line);
  call.upload = request;
  std::vector<UploadLine> lines;
  {
    std::lock_guard guard(mutex_);
    lines = script.upload_lines;
  }
  for (const auto& l : lines) {
    // An empty callback is accepted, and the scripted lines are then dropped.
    if (progress) progress(l);
  }
  return take(script.upload_avatar, std::move(call));
}

bool FakeProductionPort::is_project_open(std::string_view project_root) {
  return take(script.is_project_open, fake_call("is_project_open", nullptr, project_root));
}

void RecordingRelay::report(const UnityProgress& progress) {
  std::lock_guard guard(mutex_);
  reports_.push_back(progress);
}

bool RecordingRelay::is_cancel_requested() {
  std::lock_guard guard(mutex_);
  return cancel_requested_;
}

// Nothing sets the flag back, so a relay stays cancelled for good; use a new one for a run that
// should finish.
void RecordingRelay::request_cancel() {
  std::lock_guard guard(mutex_);
  cancel_requested_ = true;
}

// Returns a copy, so a test can go through it while another thread is still reporting.
std::vector<UnityProgress> RecordingRelay::reports() const {
  std::lock_guard guard(mutex_);
  return reports_;
}

}  // namespace qor::orchestrator::testing
