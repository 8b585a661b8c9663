/*
 * Turns the process list and the window list into one observation of the game's window. Process
 * ids are fetched first and decide everything after: with none the state stays absent and no
 * window is asked for; otherwise the windows are filtered, one is chosen and the foreground is
 * queried only for a chosen one. The codec records at the top fix the JSON names used when the
 * result is serialised. Nothing is cached, so each call reflects the source at that moment.
 */
#include "project-manager/game_window.h"

#include <algorithm>

#include "orchestrator/process/process_identity.h"
#include "orchestrator/process/process_list.h"
#include "support/text.h"

namespace qor::codec {

using pm::GameWindowFacts;
using pm::GameWindowObservationV01;
using pm::RectPhysical;

// The table is built on first use and lives until the program ends, which is what makes returning
// a reference valid. The fields are written in the order listed, so reordering them changes the
// JSON text.
const Members<RectPhysical>& Record<RectPhysical>::members() {
  static const auto m = codec::members<RectPhysical>(
      required("x", &RectPhysical::x, i32), required("y", &RectPhysical::y, i32),
      required("width", &RectPhysical::width, i32), required("height", &RectPhysical::height, i32));
  return m;
}

const Members<GameWindowFacts>& Record<GameWindowFacts>::members() {
  static const auto m = codec::members<GameWindowFacts>(
      required("sessionId", &GameWindowFacts::session_id), required("rectPhysical", &GameWindowFacts::rect_physical),
      required("minimized", &GameWindowFacts::minimized), required("foreground", &GameWindowFacts::foreground));
  return m;
}

const Members<GameWindowObservationV01>& Record<GameWindowObservationV01>::members() {
  static const auto m = codec::members<GameWindowObservationV01>(
      required("schemaVersion", &GameWindowObservationV01::schema_version),
      required("capturedAt", &GameWindowObservationV01::captured_at),
      required("state", &GameWindowObservationV01::state), optional("window", &GameWindowObservationV01::window));
  return m;
}

}  // namespace qor::codec

namespace qor::pm {

HostGameWindowSource::HostGameWindowSource(std::shared_ptr<const platform::WindowSystem> windows)
    : windows_(std::move(windows)) {}

std::expected<std::vector<std::uint32_t>, std::string> HostGameWindowSource::game_process_ids() const {
  auto processes = orchestrator::list_running_processes();
  if (!processes) return std::unexpected(processes.error().message);
  std::vector<std::uint32_t> ids;
  for (const auto& p : *processes) {
    // The name is lowered before comparing, so "VRChat.exe" matches as well.
    if (support::to_ascii_lowercase(p.executable_name) != "vrchat.exe") continue;
    // An ended game (a zombie not yet reaped) no longer runs; one whose
    // identity cannot be read for another reason still does.
    const auto identity = orchestrator::read_process_identity(static_cast<pid_t>(p.process_id));
    // Only a definite "gone" removes a process. Dropping it on other read errors would report a
    // running game as absent.
    if (!identity && identity.error().gone) continue;
    ids.push_back(p.process_id);
  }
  return ids;
}

std::expected<std::vector<platform::TopLevelWindow>, std::string> HostGameWindowSource::top_level_windows() const {
  return windows_->top_level_windows();
}

std::optional<std::uint32_t> HostGameWindowSource::foreground_process() const {
  return windows_->foreground_process();
}

std::expected<GameWindowObservationV01, std::string> observe_game_window(const GameWindowSource& source,
                                                                         const support::Clock& clock) {
  // A failed listing is an error, while an empty list is a valid answer that leaves the state at
  // its default, absent.
  const auto ids = source.game_process_ids();
  if (!ids) return std::unexpected(ids.error());
  const auto of_game = [&](std::uint32_t pid) { return std::find(ids->begin(), ids->end(), pid) != ids->end(); };
  GameWindowObservationV01 observation;
  if (!ids->empty()) {
    const auto windows = source.top_level_windows();
    if (!windows) return std::unexpected(windows.error());
    // Points into the windows list, so it may be used only inside this block; the facts below are
    // copied out of it.
    const platform::TopLevelWindow* chosen = nullptr;
    // Widened before multiplying: the product of two 32-bit sides can exceed 32 bits but fits in
    // 64.
    const auto area = [](const platform::TopLevelWindow& w) {
      return static_cast<std::int64_t>(w.width) * static_cast<std::int64_t>(w.height);
    };
    for (const auto& w : *windows) {
      if (!of_game(w.process_id) || !w.visible || w.tool_window || w.width <= 0 || w.height <= 0) continue;
      // The handle settles ties, so the choice does not depend on listing order: 1080x1920 with
      // handle 9 and 1920x1080 with handle 3 have equal areas, and handle 3 is taken.
      if (!chosen || area(w) > area(*chosen) || (area(w) == area(*chosen) && w.handle < chosen->handle)) chosen = &w;
    }
    observation.state = chosen ? GameWindowState::ready : GameWindowState::waiting;
    if (chosen) {
      // Any game process counts here, not just the chosen window's owner. No foreground process
      // reads as false.
      const auto foreground = source.foreground_process();
      observation.window = GameWindowFacts{
          std::to_string(chosen->process_id) + ":" + std::to_string(chosen->handle),
          RectPhysical{chosen->x, chosen->y, chosen->width, chosen->height}, chosen->minimized,
          foreground.has_value() && of_game(*foreground)};
    }
  }
  observation.captured_at = clock.now_text();
  return observation;
}

codec::Value serialize_game_window_observation_v01(const GameWindowObservationV01& observation) {
  return codec::encode(observation);
}

}  // namespace qor::pm
