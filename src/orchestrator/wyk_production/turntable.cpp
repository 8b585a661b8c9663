/*
 * Bakes a turntable through the service's port, checks the frames it left on disk, and later reads
 * single frames for display. run_turntable_bake sets the order: preconditions, a begun step, the
 * bake itself, pruning, then the step's outcome and the saved line. The command id in the release
 * record joins the two halves: it is stored only after build_turntable has looked at the frames,
 * and reading and pruning both go by it. Frames are checked, read and removed through a BeneathDir
 * opened on the work project, not by joined paths.
 */
#include "orchestrator/wyk_production/turntable.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/release.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTurntablesFolder = ".qor/turntables";
// Eight bytes with no NUL among them, so the view made from the literal covers the whole
// signature.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

AppErrorV1 receipt_invalid(std::string detail) { return production_error("receipt_invalid", std::move(detail)); }

bool is_id_lead(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

AppErrorV1 project_missing(const support::BeneathError& error) {
  return production_error("project_missing", os_error_text(error.error_number));
}

// `.qor/turntables/<commandId>/frame-NN.png`.
std::string frame_relative_text(std::string_view command_id, std::uint32_t index) {
  // The index is padded to two digits: 7 gives frame-07.png, and the last of 60 frames is
  // frame-59.png.
  return fmt::format("{}/{}/frame-{:02}.png", kTurntablesFolder, command_id, index);
}

// The bake after its step began: the port's run judged and recorded.
std::expected<void, AppErrorV1> bake_in_unity(WykProductionService& service, ProductionRun& line, LineTask& task) {
  // The lambda limits the relay's life to the port call: it is destroyed before the outcome is
  // judged and the line is changed below.
  std::expected<UnityExchangeOutcome, AppErrorV1> outcome = [&] {
    LineUnityProgressRelay relay(service, line, task);
    return service.port().bake_turntable(line, relay);
  }();
  if (!outcome) return std::unexpected(outcome.error());
  // An error from the port is answered before this, so a cancel request decides only over a bake
  // that came back without one. Nothing has been recorded yet at this point.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  if (outcome->editor_version != line.editor.version) {
    return std::unexpected(production_error("editor_drift", "The actual Editor version changed."));
  }
  // Compared with unity_fingerprint, the value Unity reports; project_fingerprint is a separate
  // field, renewed at the end of this function.
  if (outcome->project_fingerprint != line.unity_fingerprint) {
    return std::unexpected(production_error(
        "project_drift", "The Avatar changed in Unity since its last check. Check it again, then bake the turntable."));
  }
  // Stays null when the facts lack the nested `facts.turntable`. build_turntable refuses a null
  // like any other value that is no object, so the missing case needs no error of its own here.
  support::json::Value reported = nullptr;
  if (outcome->facts.is_object() && outcome->facts.contains("facts") && outcome->facts["facts"].is_object() &&
      outcome->facts["facts"].contains("turntable")) {
    reported = outcome->facts["facts"]["turntable"];
  }
  auto project = service.open_line_project(line);
  if (!project) return std::unexpected(project_missing(project.error()));
  auto turntable = build_turntable(reported, *project, line.unity_fingerprint, service.now_text_millis());
  if (!turntable) return std::unexpected(turntable.error());
  // The record is loaded only after the frames passed, and only its turntable is replaced, so a
  // refused bake leaves the recorded one as it was.
  auto record = load_release_record(service.data_root(), line.run_id);
  if (!record) return std::unexpected(record.error());
  record->turntable = std::move(*turntable);
  if (auto saved = save_release_record(service.data_root(), *record); !saved) return saved;
  // Held by name so that it lives until the function returns and thus spans the fingerprint call
  // below.
  const FingerprintProgressGuard guard = report_line_progress(service, line, task);
  auto fingerprint = service.port().project_fingerprint(line.project_root);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // Changes the line in memory only; run_turntable_bake saves it. The release record is already on
  // disk by now, so a failed fingerprint ends the step with an error after the new turntable was
  // recorded.
  line.project_fingerprint = std::move(*fingerprint);
  return {};
}

}  // namespace

// With neither "/" nor "." allowed, an id is a single folder name and can never be "..", which is
// what lets callers join it into a path.
bool is_valid_turntable_command_id(std::string_view id) {
  if (id.empty() || id.size() > 160 || !is_id_lead(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!is_id_lead(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::expected<void, AppErrorV1> check_turntable_preconditions(WykProductionService& service,
                                                              std::string_view run_id) {
  auto line = load_releasable_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (service.port().is_project_open(line->project_root)) {
    return std::unexpected(
        production_error("project_open", "Close Unity for this work project, then bake the turntable."));
  }
  // Two different failures: an error means the comparison itself could not be made, while `first`
  // being false means it was made and found a difference.
  auto compared = compare_project_fingerprint(service, *line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) {
    return std::unexpected(production_error(
        "project_drift", "The work project changed since its last check. Check it again, then bake the turntable."));
  }
  return {};
}

std::expected<void, AppErrorV1> run_turntable_bake(WykProductionService& service, std::string_view run_id,
                                                   LineTask& task) {
  // Returning here leaves no trace in the line, since the step has not begun. Once begin_line_step
  // has succeeded, success and failure alike run on to finish_release_step and save_line.
  if (auto ready = check_turntable_preconditions(service, run_id); !ready) return ready;
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  line.task_id = task.id();
  if (auto begun = begin_line_step(service, line, task, "turntable", "Bake the 60-frame turntable"); !begun) {
    return begun;
  }
  std::expected<void, AppErrorV1> outcome = bake_in_unity(service, line, task);
  // Old frame folders go only after a bake that succeeded and a record that
  // says which folder is current: a failed bake keeps what it found, and an
  // unreadable record must not cost the recorded turntable its frames.
  if (outcome) {
    auto record = load_release_record(service.data_root(), line.run_id);
    auto project = service.open_line_project(line);
    // Both must be at hand. A record that loads without a turntable gives no name to keep, and
    // then all the frame folders go. Trouble in this block does not change the outcome.
    if (record && project) {
      prune_turntable_folders(*project,
                              record->turntable ? std::optional(record->turntable->command_id) : std::nullopt);
    }
  }
  finish_release_step(line.steps, outcome);
  // A failed save takes the place of the bake's own outcome, even of an error.
  if (auto saved = save_line(service, line); !saved) return saved;
  return outcome;
}

std::expected<Turntable, AppErrorV1> build_turntable(const support::json::Value& reported,
                                                     const support::BeneathDir& project,
                                                     std::string_view unity_fingerprint, std::string_view baked_at) {
  // Points into `reported`, which outlives the call. It stays null when the value is no object or
  // the key is missing or not a string, so one error covers these cases and get_ref below is sure
  // of a string.
  const support::json::Value* folder = nullptr;
  if (reported.is_object()) {
    const auto found = reported.find("folder");
    if (found != reported.end() && found->is_string()) folder = &*found;
  }
  if (folder == nullptr) return std::unexpected(receipt_invalid("The Bridge reported no turntable."));
  const std::string& text = folder->get_ref<const std::string&>();
  const std::string prefix = std::string(kTurntablesFolder) + "/";
  // The rest after the prefix must be one valid id: ".qor/turntables/abc-1" gives "abc-1", while
  // ".qor/turntables/abc/x" fails on its second "/".
  if (!text.starts_with(prefix) || !is_valid_turntable_command_id(std::string_view(text).substr(prefix.size()))) {
    return std::unexpected(receipt_invalid("The turntable folder is outside the work project's turntable folder."));
  }
  const std::string command_id = text.substr(prefix.size());
  // Matches only a number held as unsigned, so a negative value or the text "60" is refused.
  // Calling find is in order because a non-null folder has already shown `reported` to be an
  // object.
  const auto is_exactly = [&](std::string_view key, std::uint64_t value) {
    const auto found = reported.find(key);
    return found != reported.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == value;
  };
  if (!is_exactly("frames", TURNTABLE_FRAMES) || !is_exactly("size", TURNTABLE_SIZE)) {
    return std::unexpected(receipt_invalid("The turntable has another frame count or size."));
  }
  // The paths are dropped; only the check matters here. The first bad frame ends the loop and its
  // code goes into the detail, as in "Frame 7: turntable_missing".
  for (std::uint32_t index = 0; index < TURNTABLE_FRAMES; ++index) {
    if (auto frame = turntable_frame_path(project, command_id, index); !frame) {
      return std::unexpected(receipt_invalid(fmt::format("Frame {}: {}", index, frame.error().code)));
    }
  }
  return Turntable{command_id, TURNTABLE_FRAMES, TURNTABLE_SIZE, std::string(baked_at), std::string(unity_fingerprint)};
}

std::expected<fs::path, AppErrorV1> turntable_frame_path(const support::BeneathDir& project,
                                                         std::string_view command_id, std::uint32_t index) {
  const std::string relative = frame_relative_text(command_id, index);
  const auto outside = [&] {
    return production_error("turntable_invalid",
                            "A turntable frame is outside the work project's turntable folder: " + relative);
  };
  // `relative` was built from the raw arguments, but up to here it serves only as message text;
  // the file system is not touched before this test.
  if (!is_valid_turntable_command_id(command_id) || index >= TURNTABLE_FRAMES) return std::unexpected(outside());
  const auto missing = [&](int error_number) {
    return production_error("turntable_missing", fmt::format("{}: {}", relative, os_error_text(error_number)));
  };
  // Every name on the way is taken below the project without following a
  // link: a link at `.qor`, `.qor/turntables` or the frames' folder (ELOOP)
  // leads the frame out of the folder it must lie in, wherever it points;
  // the frame itself is looked at as itself.
  auto st = project.status(relative);
  // The status has three ways to fail: a link on the way counts as outside, another error keeps
  // its own number, and a status without an entry is reported as ENOENT.
  if (!st && st.error().is_link()) return std::unexpected(outside());
  if (!st) return std::unexpected(missing(st.error().error_number));
  if (!st->has_value()) return std::unexpected(missing(ENOENT));
  // The mode is that of the entry itself, so a link in the frame's place is no regular file. The
  // size is signed and must be found positive before the cast. 655,360 bytes pass, 655,361 do not.
  if (!S_ISREG((*st)->st_mode) || (*st)->st_size <= 0 ||
      static_cast<std::uint64_t>((*st)->st_size) > MAX_TURNTABLE_FRAME_BYTES) {
    return std::unexpected(
        production_error("turntable_unusable", "A turntable frame is not a bounded image file: " + relative));
  }
  return project.path() / relative;
}

void prune_turntable_folders(const support::BeneathDir& project, const std::optional<std::string>& keep) {
  // Listed and removed through descriptors from the project root: a link at
  // `.qor` or `.qor/turntables` leaves nothing to list, so a user's folder it
  // points at is never pruned.
  auto folder = project.open_folder(kTurntablesFolder);
  if (!folder) return;
  auto entries = folder->list();
  if (!entries) return;
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type != support::BeneathEntryType::folder) continue;
    // Without `keep` no name is spared, so callers pass nothing only when no turntable is current.
    if (keep && entry.name == *keep) continue;
    (void)folder->remove_tree(entry.name);
  }
}

std::expected<std::string, AppErrorV1> read_turntable_frame(WykProductionService& service, std::string_view run_id,
                                                            std::uint32_t index) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  auto record = load_release_record(service.data_root(), run_id);
  if (!record) return std::unexpected(record.error());
  if (!record->turntable) {
    return std::unexpected(production_error("turntable_missing", "This Avatar has no turntable yet."));
  }
  // The recorded count is the first bound; turntable_frame_path then applies TURNTABLE_FRAMES as
  // well, so an index must pass both.
  if (index >= record->turntable->frames) {
    return std::unexpected(production_error("turntable_invalid", "The turntable has fewer frames."));
  }
  auto project = service.open_line_project(*line);
  if (!project) return std::unexpected(project_missing(project.error()));
  // Called for its distinct errors; the path itself is not used for the read.
  auto path = turntable_frame_path(*project, record->turntable->command_id, index);
  if (!path) return std::unexpected(path.error());
  // Read below the project as checked: a link swapped in since is refused,
  // never followed.
  auto bytes = support::read_untrusted_beneath(*project, frame_relative_text(record->turntable->command_id, index),
                                               MAX_TURNTABLE_FRAME_BYTES + 1);
  if (!bytes) {
    return std::unexpected(production_error("turntable_missing", os_error_text(bytes.error().error_number)));
  }
  // The size is judged again on the bytes actually read, as the file may have changed since its
  // status was taken. Eight is the signature's length. Nothing past the signature is examined, so
  // a damaged image can still be returned.
  if (bytes->size() < 8 || bytes->size() > MAX_TURNTABLE_FRAME_BYTES || !bytes->starts_with(kPngSignature)) {
    return std::unexpected(production_error("turntable_invalid", "The turntable frame is not a bounded PNG image."));
  }
  return std::move(*bytes);
}

}  // namespace qor::orchestrator
