#include "provider-host/host/host_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "orchestrator/task_store/project_leases.h"
#include "platform/file_lock.h"
#include "provider-host/host/demo_tasks.h"
#include "provider-host/host/dispatch.h"
#include "provider-host/faces/editor_verifier.h"
#include "provider-host/faces/environment_service.h"
#include "provider-host/faces/identity_probe.h"
#include "provider-host/host/event_forwarding.h"
#include "provider-host/host/client_watch.h"
#include "provider-host/host/input_lines.h"
#include "provider-host/host/roots.h"
#include "provider-host/faces/library_service.h"
#include "provider-host/faces/material_vpm.h"
#include "provider-host/routes/projects/release_handoff.h"
#include "provider-host/faces/project_command_service.h"
#include "provider-host/new_databases/new_database_images.h"
#include "provider-host/host/shutdown.h"
#include "provider-host/routes/common/task_views.h"
#include "provider-host/routes/production/material_plan_task.h"
#include "unity-bridge/bridge_runner.h"
#include "provider-host/routes/environment/unity_license_probe.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/routes/wyk_production/line_routes.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "support/fs/sqlite_vfs.h"
#include "support/json/frame.h"
#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;
namespace json = support::json;
using oc::TaskState;

namespace {

HostError store_error(const oc::TaskStoreError& e) { return HostError{HostError::Store{e.message()}}; }

// A write refused because the journal's file was moved, replaced or removed
// under its connection: reads go on, each request is answered.
bool journal_moved(const oc::TaskStoreError& e) {
  return e.is<oc::TaskStoreError::Database>() && e.as<oc::TaskStoreError::Database>().error.code == SQLITE_READONLY_DBMOVED;
}

// Says on standard error, once each, which databases were found moved
// under their connections (their writes are refused from then on).
void report_moved_databases() {
  for (const auto& moved : support::sqlite_vfs::take_moved_databases()) {
    std::fprintf(stderr,
                 "QOR provider: %s was moved, replaced or removed while the provider had it open, so it is written "
                 "no more; put it back at its name to go on, or end the provider: what it wrote is then kept in %s "
                 "(put that file at the database's name to go on from it)\n",
                 moved.database.c_str(), moved.kept.c_str());
  }
}

// Says on standard error where what the provider wrote to each database
// found moved is, once its connection has closed.
void report_kept_databases() {
  for (const auto& kept : support::sqlite_vfs::take_kept_databases()) {
    if (kept.kept.empty()) {
      std::fprintf(stderr,
                   "QOR provider: what the provider wrote to %s could not be written beside it; it is in %s, the "
                   "log at its name: put the moved database file back beside it, then start the provider\n",
                   kept.database.c_str(), kept.log.c_str());
    } else if (!kept.log.empty()) {
      std::fprintf(stderr,
                   "QOR provider: what the provider wrote to %s is kept in %s; its log %s stays at its name for "
                   "another program that uses it (put the kept file at the database's name beside it to go on from "
                   "both)\n",
                   kept.database.c_str(), kept.kept.c_str(), kept.log.c_str());
    } else {
      std::fprintf(stderr,
                   "QOR provider: what the provider wrote to %s is kept in %s (put that file at the database's name "
                   "to go on from it)\n",
                   kept.database.c_str(), kept.kept.c_str());
    }
  }
}

// One provider per journal. The provider lock `<database>.provider.lock`
// beside the task database is a lock file of its own: a link, a FIFO or a
// hard link at its name is replaced as a name, never opened (see
// platform::NameLock). A name can be taken away or replaced, so the
// provider also holds a byte of each file of the journal itself, on the
// files its connection has open: the database, its "-wal" and its "-shm".
// Before it makes anything, a starting provider looks at the files the
// names it would use lead to now (the database, "-wal" and "-shm", each by
// its one name, no link followed), and is refused with "another Provider
// already owns this store" when a running provider holds any of them. So
// whatever reaches a running provider's files (its data folder through a
// link, a hard link of the database in this or another folder, a file
// renamed over the lock file, the lock file deleted, the database renamed
// with the lock file left, or renamed with a copy at its name and the lock
// file deleted) meets its lock, and no second provider opens any of them.
// The limit: where nothing is shared (every file of the journal moved
// away, or the data folder renamed and made again), a second provider may
// run on what it finds at the names, and neither touches the other's
// files. The first goes on as its files lead it: with its data folder
// renamed it writes on into the renamed folder (it holds the folder, not
// its name); with its database file moved away from its name in the
// folder it writes no more (see support/fs/sqlite_vfs.h).
struct ProviderLock {
  support::BeneathDir folder;
  platform::NameLock lock;
  std::vector<platform::HeldLock> held;  // the journal's own files, once open
};

// The byte of each file of the journal that a provider holds while it
// runs. SQLite locks the bytes from 1 GiB (0x40000000) to 1 GiB + 513 of
// the database (its pending, reserved and shared bytes) and bytes 120 to
// 128 of the "-shm", on its own connections and on other processes' alike,
// and none of the "-wal"; this byte lies far above those and above any
// size the files reach (2^32 pages of 64 KiB), so it is never read,
// written, nor met by SQLite's own locking.
constexpr std::uint64_t kJournalHeldByte = std::uint64_t{1} << 62;

HostError lock_refused(const platform::FileLockError& e) {
  if (e.kind == platform::FileLockError::Kind::busy) return HostError{HostError::AlreadyRunning{}};
  return HostError{HostError::Io{e.message}};
}

// Refused when a running provider holds a file that a name of the journal
// leads to now (looked at, nothing taken; nothing opened but for reading,
// never blocking, a link never followed).
std::expected<void, HostError> refuse_held_journal_files(const support::BeneathDir& folder, const std::string& leaf) {
  for (const std::string& name : {leaf, leaf + "-wal", leaf + "-shm"}) {
    auto file = folder.open_for_reading(name);
    if (!file) continue;  // nothing there, or nothing a provider could hold
    auto held = platform::HeldLock::held_elsewhere(file->get(), kJournalHeldByte, 1);
    if (!held) return std::unexpected(lock_refused(held.error()));
    if (*held) return std::unexpected(HostError{HostError::AlreadyRunning{}});
  }
  return {};
}

std::expected<ProviderLock, HostError> acquire_provider_lock(const support::ConfiguredText& database_path) {
  const std::filesystem::path database(database_path.text());
  const std::string leaf = database.filename().string();
  const support::RootName folder_name = provider_host::folder_of_configured_file(database_path);
  // What the store would refuse is refused before anything is made: a name
  // that is not one plain name ("<folder>/tasks.db/"), and, in a folder
  // that exists, what stands at the database's name.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return std::unexpected(HostError{HostError::Store{"SQLite task store failed: open database " +
                                                      database.string() + ": not one plain name"}});
  }
  if (auto existing = support::BeneathDir::open_root(folder_name)) {
    if (auto r = refuse_held_journal_files(*existing, leaf); !r) return std::unexpected(r.error());
    if (const std::string why = support::sqlite_vfs::database_refusal(*existing, leaf); !why.empty()) {
      return std::unexpected(HostError{HostError::Store{"SQLite task store failed: unable to open database file: " + why}});
    }
  }
  auto folder = support::open_or_make_root(folder_name);
  if (!folder) return std::unexpected(HostError{HostError::Io{platform::os_error_text(folder.error().error_number)}});
  // The data folder holds many names, so its own flock is shared.
  auto lock = platform::NameLock::try_acquire(
      *folder, leaf + ".provider.lock",
      platform::NameLock::Spec{.offset = 0,
                               .length = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
                               .folder = platform::NameLock::FolderHold::shared});
  if (!lock) return std::unexpected(lock_refused(lock.error()));
  // Looked at again under the lock: a provider that held it until now may
  // have been the one that held the files.
  if (auto r = refuse_held_journal_files(*folder, leaf); !r) return std::unexpected(r.error());
  return ProviderLock{std::move(*folder), std::move(*lock), {}};
}

// Holds the journal's files that the store's connection has open and this
// provider does not hold yet: the database as soon as the store is made
// (before any statement reads it), the "-wal" and "-shm" once it is open.
std::expected<void, HostError> hold_journal_files(ProviderLock& lock, oc::SqliteTaskStore& store, bool companions) {
  auto files = [&] {
    auto conn = store.lock();
    return support::sqlite_vfs::open_files_of(conn.db().raw());
  }();
  if (!files) {
    const auto& e = files.error();
    if (e.file.empty()) {
      return std::unexpected(
          HostError{HostError::Io{std::string("the task journal's files cannot be held: ") + sqlite3_errstr(e.code)}});
    }
    std::string text = "the task journal's files cannot be held: " + e.file + ": " + std::strerror(e.error_number);
    if (e.error_number == EACCES || e.error_number == EPERM) {
      text += " (the file is not this user's to write, as one a run as another user leaves: give it to this user, "
              "then start the provider again)";
    }
    return std::unexpected(HostError{HostError::Io{std::move(text)}});
  }
  std::vector<support::OwnedFd> take;
  if (!companions) take.push_back(std::move(files->database));
  if (companions) {
    if (files->wal) take.push_back(std::move(files->wal));
    if (files->shm) take.push_back(std::move(files->shm));
  }
  for (auto& fd : take) {
    auto held = platform::HeldLock::lock_range(std::move(fd), kJournalHeldByte, 1);
    if (!held) return std::unexpected(lock_refused(held.error()));
    lock.held.push_back(std::move(*held));
  }
  return {};
}

// Finishes the demonstration and production tasks a previous run left
// unfinished; failures are ignored task by task, and no events are sent. A
// material run cut off in the middle ends with the build record its marker
// in `records` (the production face's, when present) leaves, so that it can
// be rolled back as a failed run can.
void recover_interrupted_tasks(const ProviderHostState& state, const std::vector<oc::StoredTask>& tasks,
                               const std::optional<orchestrator::StoreFolder>& records) {
  for (const auto& t : tasks) {
    if (!(t.task_id.starts_with("prod-") || t.task_id.starts_with("demo-"))) continue;
    if (oc::task_state_is_terminal(t.state) || !state.inspect_required_tasks.contains(t.task_id)) continue;
    TaskCompletion completion;
    NamedKeptCopies named;
    if (t.state == TaskState::queued || t.state == TaskState::preparing) {
      completion.state = TaskState::cancelled;
    } else {
      completion.state = TaskState::failed;
      completion.error = app_error_new("qor.task.interrupted", ErrorCategory::external_failure,
                                       "errors.task.interrupted", t.correlation_id);
      if (records && t.task_id.starts_with("prod-"))
        completion.result = settle_interrupted_material_run(*records, t.task_id, support::utc_now_text_millis(), {}, &named);
      name_kept_copies_in_error(completion);
    }
    // The copies the result names are let go of only once it is stored.
    if (auto completed = complete_task_by_id(*state.task_store, t.task_id, completion); completed && *completed)
      let_go_of_named_kept_copies(std::move(named));
  }
}

// The loop writes its frames through one batch: the frames ready at one
// point of a turn (the events taken from the queues, an answer) are added,
// then sent in one write before the loop goes on to anything that may wait.
class Loop {
 public:
  Loop(ProviderHostState& state, std::FILE* out) : state_(state), out_(out), frames_(out_) {}

  // Writes what was added since the last send.
  std::expected<void, HostError> send() {
    auto r = frames_.send();
    // Freed once their frames are out: a large payload (an import's whole
    // result) takes a while to free, and the client need not wait for it.
    written_.clear();
    if (!r) {
      if (r.error().kind == json::FrameWriteError::Kind::Encode) return std::unexpected(HostError{HostError::Encode{r.error().message}});
      return std::unexpected(HostError{HostError::Io{r.error().message}});
    }
    return {};
  }

  // Adds one delivery: `first` (the demonstration step's events), then the
  // completed events, then the runtime events, taken with the queues
  // unlocked on return.
  void add_events(std::vector<oc::TaskEvent> first = {}) {
    auto events = take_events_for_delivery(state_, std::move(first));
    for (const auto& e : events) add_task_event_frame(frames_, e);
    std::ranges::move(events, std::back_inserter(written_));
  }

  void add_pending_intents() {
    if (!state_.download_intents) return;
    state_.download_intents->write_pending([&](const DownloadIntent& intent) {
      frames_.add(intent.frame_id(), "event", intent.payload());
      return true;
    });
  }

  // The answer to one frame, added and sent.
  std::expected<void, HostError> answer(std::string_view frame_id, std::string_view kind, const Value& payload) {
    frames_.add(frame_id, kind, payload);
    return send();
  }

  std::expected<bool, HostError> handle_line(std::string& line) {
    if (line.size() > MAX_FRAME_LINE_BYTES) return std::unexpected(HostError{HostError::OversizedFrame{}});
    trim_line_ending(line);
    auto demo_events = advance_demo_tasks(state_);
    if (!demo_events && !journal_moved(demo_events.error())) return std::unexpected(store_error(demo_events.error()));
    add_events(demo_events ? std::move(*demo_events) : std::vector<oc::TaskEvent>());
    add_pending_intents();
    if (auto r = send(); !r) return std::unexpected(r.error());

    auto frame = json::parse_inbound_frame(line);
    if (!frame) {
      auto a = json::invalid_frame_answer();
      if (auto r = answer(a.frame_id, a.kind, a.payload); !r) return std::unexpected(r.error());
      return true;
    }
    if (auto refusal = json::check_inbound_frame(*frame)) {
      if (auto r = answer(refusal->frame_id, refusal->kind, refusal->payload); !r) return std::unexpected(r.error());
      return true;
    }
    auto outcome = dispatch_frame(state_, *frame);
    if (!outcome) return std::unexpected(outcome.error());
    const std::string& id = frame->frame_id;
    std::expected<void, HostError> r;
    bool keep_going = true;
    std::visit(
        [&](auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, DispatchOutcome::Response>) {
            r = answer(id, "response", o.payload);
          } else if constexpr (std::is_same_v<O, DispatchOutcome::TextResponse>) {
            frames_.add_text(id, "response", o.payload_head, o.payload_rest ? *o.payload_rest : std::string_view());
            r = send();
          } else if constexpr (std::is_same_v<O, DispatchOutcome::ProtocolError>) {
            r = answer(id, "protocol_error", o.payload);
          } else if constexpr (std::is_same_v<O, DispatchOutcome::ResponseAndEvent>) {
            frames_.add(id, "response", o.response_payload);
            r = answer(o.event_frame_id, "event", o.event_payload);
          } else {
            keep_going = false;
            if (auto c = oc::task_store_checkpoint(*state_.task_store); !c) {
              r = std::unexpected(store_error(c.error()));
              return;
            }
            r = answer(id, "response", o.payload);
          }
        },
        outcome->value);
    if (!r) return std::unexpected(r.error());
    return keep_going;
  }

  // Reads standard input on this thread: a line is handled as soon as it
  // arrives, with no hand-over from another thread. While no line comes an
  // event is written as soon as it is queued: the wait for input also ends
  // when an event queue is filled (event_wake_fds), and in any case after
  // `turn_wait` (100 ms in the programs).
  // The forwarders' threads start after the first turn: after the answer to
  // the first line is written, or when the first wait ends without one.
  // Once `client` has gone no turn begins, whatever lines are still to
  // read: no one could read their answers. A line read is always handled.
  std::expected<void, HostError> run(LineReader& input, EventForwarders& forwarders, const ClientWatch& client,
                                     std::chrono::milliseconds turn_wait) {
    std::string line, failure;
    const std::vector<int> wakes = event_wake_fds(state_);
    for (;;) {
      if (client.gone()) return std::unexpected(HostError{HostError::Io{std::string(CLIENT_GONE_TEXT)}});
      add_events();
      if (auto r = send(); !r) return r;
      switch (input.read_line_within(line, MAX_LINE_READ_BYTES, failure, turn_wait, wakes)) {
        case LineReader::Result::timeout:
        case LineReader::Result::woken:
          forwarders.start();
          continue;
        case LineReader::Result::eof:
          forwarders.start();
          // A clean end leaves no project held: the tasks that hold one get
          // their bounded while to let go (the client may still be reading,
          // and is sent their completions); the wait ends at once should the
          // client go.
          wait_for_tasks_to_let_go(state_, TASKS_LET_GO_BOUND, [&client] { return client.gone(); });
          report_moved_databases();
          add_events();
          add_pending_intents();
          return send();
        case LineReader::Result::failure:
          return std::unexpected(HostError{HostError::Io{failure}});
        case LineReader::Result::line:
          break;
      }
      auto more = handle_line(line);
      report_moved_databases();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      forwarders.start();
    }
  }

 private:
  ProviderHostState& state_;
  json::FileFrameOutput out_;
  json::FrameBatch frames_;  // over out_
  std::vector<oc::TaskEvent> written_;  // events added to frames_ since the last send
};

// The licence probe with the production editor lister, and the context the
// licence routes share; built in both programs.
std::shared_ptr<UnityLicenseContext> build_unity_license_context(const support::ConfiguredText& database_path,
                                                                 const std::shared_ptr<WykProductionRoutes>& routes) {
  auto probe = create_unity_license_probe(oc::process_environment_variables(), oc::default_install_locations());
  probe = unity_license_probe_with_editor_lister(probe, [routes]() -> DetectedEditors {
    if (!routes) return DetectedEditors{};
    return routes->list_available_editors();
  });
  auto context = std::make_shared<UnityLicenseContext>();
  context->data_folder = provider_host::folder_of_configured_file(database_path);
  context->probe = std::move(probe);
  context->process_runner = std::make_shared<const oc::SystemProcessRunner>();
  context->clock = [] { return support::utc_now_text_millis(); };
  context->wyk_production = routes;
  return context;
}

// The job execution face's bridge runner: the configured editor (else an
// empty path, which no run can start), the bridge's 1,200-second limit.
std::shared_ptr<const bridge::BridgeCommandRunner> build_job_bridge_runner(const std::string& editor) {
  auto runner = std::make_shared<bridge::BridgeRunner>();
  runner->editor_path = editor;
  runner->time_limit = oc::RunDuration{1200, 0};
  runner->process_runner = std::make_shared<const oc::SystemProcessRunner>();
  return runner;
}

// The production line routes over the library service's task runtime, with
// the work-project adapter over the BDL store; the data folder is
// "wyk-production" beside the warehouse root.
std::shared_ptr<WykProductionRoutes> build_production_line_routes(const WarehouseLibraryService& library,
                                                                  const ProviderHostConfig& config) {
  const auto data_folder = provider_host::production_data_beside_warehouse(library.configured_root());
  std::vector<std::string> editors_roots;
  if (!config.editors_root.empty()) editors_roots.push_back(config.editors_root);
  ProductionTrees trees{data_folder, provider_host::root_named_by_configuration(library.configured_root())};
  auto port = std::make_shared<WykProductionAdapter>(std::move(trees), std::move(editors_roots),
                                                     config.configured_editor, config.bdl_store, nullptr);
  auto service = std::make_shared<orchestrator::WykProductionService>(data_folder, std::move(port));
  auto routes = new_wyk_production_routes(std::move(service), library.task_runtime());
  finish_interrupted_line_tasks(*routes);
  return routes;
}

// The services of the present faces, in build order. The production line
// routes come with the library service (they run on its task runtime); the
// Unity licence context is built in both programs.
std::expected<void, HostError> build_host_services(const ProviderHostConfig& config, ProviderHostState& state) {
  if (config.production) {
    state.production = std::make_shared<ProductionService>();
    state.production->records = config.production->records;
    state.production->material = config.production->material;
  }
  if (config.bdl_store) state.download_intents = std::make_shared<DownloadIntentService>();
  if (config.job_execution) {
    const auto& face = *config.job_execution;
    auto jobs = std::make_shared<JobExecutionService>();
    jobs->plans = face.plans;
    jobs->records = face.records;
    jobs->evidence = face.evidence;
    jobs->inspections = face.inspections;
    jobs->recipes = face.recipes;
    jobs->project_root = face.project_root;
    jobs->editor_version = face.editor_version;
    if (state.library && state.library->task_runtime() && state.bdl_store && config.warehouse) {
      jobs->has_library_handles = true;
      jobs->task_runtime = state.library->task_runtime();
      jobs->bdl_store = state.bdl_store;
      jobs->default_mode = config.warehouse->default_mode;
    }
    jobs->editor_selection = face.editor_selection;
    jobs->bridge_runner = build_job_bridge_runner(face.bridge_editor);
    jobs->identity_probe =
        new_project_identity_probe(support::new_system_clock(), static_cast<std::uint64_t>(::getpid()));
    // A configured editor is verified when the hand-off uses it; a detected
    // one waits for the first-use confirmation, as job execution does.
    if (const auto* configured = std::get_if<orchestrator::EditorSelection::Configured>(&face.editor_selection.value)) {
      jobs->editor_folder = configured->path;
    }
    jobs->handoff_launcher = new_editor_handoff_launcher(bridge::new_shared_bridge_context());
    state.job_execution = std::move(jobs);
  }
  if (config.project_commands) {
    auto commands = new_project_command_service(state.task_store, *config.project_commands);
    if (!commands) return std::unexpected(store_error(commands.error()));
    state.project_commands = std::move(*commands);
  }
  if (config.environment) {
    auto environment = new_environment_service(state.task_store, *config.environment, support::new_system_clock(),
                                               nullptr, config.deployment_backend);
    if (!environment) return std::unexpected(store_error(environment.error()));
    state.environment = std::move(*environment);
    if (config.environment_built) config.environment_built(state.environment);
  }
  state.editor_verifier = config.editor_verifier ? config.editor_verifier : default_editor_verifier();
  state.packages = config.packages;
  if (auto* library = dynamic_cast<WarehouseLibraryService*>(state.library.get())) {
    state.wyk_production = build_production_line_routes(*library, config);
  }
  state.unity_license = build_unity_license_context(*config.database_path, state.wyk_production);
  return {};
}

// What a route may wait for on the loop, cancelled once the client has gone:
// the fingerprint passes (their callers then answer at once).
void cancel_held_work(const ProviderHostState& state) {
  if (state.production) state.production->fingerprint_passes.stop();
}

}  // namespace

std::string new_provider_instance_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "provider-" + std::to_string(::getpid()) + "-" + std::to_string(ns);
}

namespace {

std::expected<void, HostError> run_host(ProviderHostConfig config);

}  // namespace

std::expected<void, HostError> run_provider_host(ProviderHostConfig config) {
  auto result = run_host(std::move(config));
  // The host state and the config are gone, and with them the connections
  // no task still holds: what a moved database's connection kept is said.
  report_kept_databases();
  return result;
}

namespace {

std::expected<void, HostError> run_host(ProviderHostConfig config) {
  end_on_sigterm();
  if (!config.database_path) return std::unexpected(HostError{HostError::Io{"no task database was named"}});
  auto lock = acquire_provider_lock(*config.database_path);
  if (!lock) return std::unexpected(lock.error());

  auto store = oc::SqliteTaskStore::create(lock->folder, std::filesystem::path(config.database_path->text()).filename().string(),
                                          built_task_journal_image());
  if (!store) return std::unexpected(store_error(store.error()));
  if (auto held = hold_journal_files(*lock, **store, false); !held) return std::unexpected(held.error());
  if (auto r = oc::task_store_open(**store); !r) return std::unexpected(store_error(r.error()));
  if (auto held = hold_journal_files(*lock, **store, true); !held) return std::unexpected(held.error());
  if (config.legacy_task_db) {
    if (auto r = oc::task_store_import_legacy_split(
            **store, provider_host::root_named_by_configuration(*config.legacy_task_db), config.legacy_side); !r) {
      return std::unexpected(store_error(r.error()));
    }
  }

  ProviderHostState state;
  state.task_store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*store));
  state.provider_instance_id = new_provider_instance_id();
  auto tasks = oc::task_store_list_tasks(*state.task_store);
  if (!tasks) return std::unexpected(store_error(tasks.error()));
  for (const auto& t : *tasks) {
    if (!oc::task_state_is_terminal(t.state)) state.inspect_required_tasks.insert(t.task_id);
  }
  auto marked = oc::mark_foreign_leases_for_recovery(*state.task_store, state.provider_instance_id,
                                                     support::utc_now_text_millis());
  if (!marked) return std::unexpected(store_error(marked.error()));
  // With no lease marked nothing was written since the tasks were read.
  if (*marked > 0) {
    tasks = oc::task_store_list_tasks(*state.task_store);
    if (!tasks) return std::unexpected(store_error(tasks.error()));
  }
  recover_interrupted_tasks(state, *tasks,
                            config.production ? std::optional<orchestrator::StoreFolder>(config.production->records)
                                              : std::nullopt);

  state.runtime_events = std::make_shared<RuntimeEvents>("runtime events");
  // The library service comes before the services that borrow its handles.
  state.bdl_store = config.bdl_store;
  if (config.warehouse && config.bdl_store) {
    auto library = build_library_service(*config.warehouse, config.bdl_store, state.task_store, state.runtime_events);
    if (!library) return std::unexpected(store_error(library.error()));
    // Generation runs through the material pipeline of the production face;
    // without it warehouse.generateVpm stays unavailable.
    if (config.production && config.production->material)
      (*library)->vpm_generation = std::make_shared<MaterialVpmGeneration>(config.production->material);
    state.library = std::move(*library);
  }
  if (auto built = build_host_services(config, state); !built) return built;
  EventForwarders forwarders(state);

  LineReader input(config.stdin_fd);
  // A client that can no longer read the answers cancels what a route holding
  // the loop waits for, so the provider ends within moments of its going,
  // not once a pass over a large project is done. Destroyed before the state
  // it cancels.
  ClientWatch client(::fileno(config.stdout_file), [&state] { cancel_held_work(state); });
  Loop loop(state, config.stdout_file);
  return loop.run(input, forwarders, client, config.turn_wait);
}

}  // namespace

}  // namespace qor::host
