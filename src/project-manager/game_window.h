#pragma once
// Where the VR game's window is: the game's processes, the one window that
// stands for the game (the largest visible, non-tool window of positive
// size; the smaller handle among equals), its rectangle in physical pixels,
// whether it is minimised and whether the game owns the foreground window.
// A pure observation: nothing is kept between calls, and a game started by
// hand is found as well as one the play session started.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system.h"
#include "support/codec/codec.h"
#include "support/time.h"

namespace qor::pm {

inline constexpr std::string_view GAME_WINDOW_SCHEMA = "qor.game-window-observe/v0.1";

// The window system as the observation asks it, in this order.
class GameWindowSource {
 public:
  virtual ~GameWindowSource() = default;
  virtual std::expected<std::vector<std::uint32_t>, std::string> game_process_ids() const = 0;
  virtual std::expected<std::vector<platform::TopLevelWindow>, std::string> top_level_windows() const = 0;
  virtual std::optional<std::uint32_t> foreground_process() const = 0;
};

// The provider's source: the running processes named "vrchat.exe" (ASCII
// case ignored; an ended one not yet reaped is left out) and the windows of
// `windows`.
class HostGameWindowSource final : public GameWindowSource {
 public:
  explicit HostGameWindowSource(std::shared_ptr<const platform::WindowSystem> windows);
  std::expected<std::vector<std::uint32_t>, std::string> game_process_ids() const override;
  std::expected<std::vector<platform::TopLevelWindow>, std::string> top_level_windows() const override;
  std::optional<std::uint32_t> foreground_process() const override;

 private:
  const std::shared_ptr<const platform::WindowSystem> windows_;  // never null
};

enum class GameWindowState : std::uint8_t { absent, waiting, ready };

struct RectPhysical {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const RectPhysical&, const RectPhysical&) = default;
};

struct GameWindowFacts {
  std::string session_id;  // "<process id>:<window handle>", both decimal
  RectPhysical rect_physical;
  bool minimized = false;
  bool foreground = false;  // the foreground window belongs to any game process
  friend bool operator==(const GameWindowFacts&, const GameWindowFacts&) = default;
};

struct GameWindowObservationV01 {
  std::string schema_version{GAME_WINDOW_SCHEMA};
  std::string captured_at;
  GameWindowState state = GameWindowState::absent;
  std::optional<GameWindowFacts> window;  // only when ready; written as null otherwise
  friend bool operator==(const GameWindowObservationV01&, const GameWindowObservationV01&) = default;
};

// The observation, or the source's error. The windows are asked for only
// when the game runs; `clock` stamps the result last.
std::expected<GameWindowObservationV01, std::string> observe_game_window(const GameWindowSource& source,
                                                                         const support::Clock& clock);

codec::Value serialize_game_window_observation_v01(const GameWindowObservationV01& observation);

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Words<pm::GameWindowState> {
  static constexpr std::string_view names[] = {"absent", "waiting", "ready"};
};
template <>
struct Record<pm::RectPhysical> {
  static constexpr std::string_view name = "RectPhysical";
  static const Members<pm::RectPhysical>& members();
};
template <>
struct Record<pm::GameWindowFacts> {
  static constexpr std::string_view name = "GameWindowFacts";
  static const Members<pm::GameWindowFacts>& members();
};
template <>
struct Record<pm::GameWindowObservationV01> {
  static constexpr std::string_view name = "GameWindowObservationV01";
  static const Members<pm::GameWindowObservationV01>& members();
};

}  // namespace qor::codec
