#pragma once
// Frames: the provider and its client exchange one JSON object per line,
// {"frameVersion", "frameId", "kind", "payload"}. This is the line codec:
// reading one input line into an InboundFrame, the two checks every frame
// must pass before dispatch (and the protocol-error answers when it does not),
// and writing outbound frames, one line each, in batches.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.h"

namespace qor::support::json {

inline constexpr std::string_view kFrameVersion = "0.1";
// Nesting allowed in one line, the frame object itself included.
inline constexpr std::size_t kFrameMaxDepth = 127;

struct InboundFrame {
  std::string frame_version;
  std::string frame_id;
  std::string kind;  // any text; the dispatcher answers kinds it does not know
  Value payload;     // null when the member is absent
  // The payload's bytes as the line held them (empty when absent), for the
  // few readers that must see what the value cannot keep, such as a key
  // written twice.
  std::string payload_text;
};

// Reads one input line (its line ending already removed). The line must hold
// exactly one JSON text, surrounded by whitespace at most, that is either an
// object whose members are exactly frameVersion, frameId, kind (strings,
// required) and payload (any value, optional), in any order, each at most
// once; or the positional array [frameVersion, frameId, kind] or
// [frameVersion, frameId, kind, payload]. Nesting is limited to
// kFrameMaxDepth levels and strings must be valid UTF-8. On failure the
// error describes the fault for diagnosis only; callers answer every failure
// with invalid_frame_answer().
std::expected<InboundFrame, JsonError> parse_inbound_frame(std::string_view line);

// A protocol-error frame to write instead of dispatching.
struct ProtocolErrorAnswer {
  std::string frame_id;
  std::string kind;  // "protocol_error"
  Value payload;     // {"code": <code>}
};

// The answer to an unparsable line: frame id "invalid", code
// "qor.provider.invalid_frame".
ProtocolErrorAnswer invalid_frame_answer();

// The frame checks, in order: frameVersion must be exactly "0.1", frameId
// must not be empty. Returns none when the frame may be dispatched, else the
// answer (the frame's own frameId, unchanged even when empty, and code
// "qor.provider.unsupported_frame_version").
std::optional<ProtocolErrorAnswer> check_inbound_frame(const InboundFrame& frame);

// Where outbound frames go: standard output in the provider, a buffer in tests.
class FrameOutput : public ByteSink {
 public:
  // Pushes everything written so far to its destination; false on failure.
  virtual bool flush() = 0;
};

// A FrameOutput over a C stream the caller keeps open.
class FileFrameOutput : public FrameOutput {
 public:
  explicit FileFrameOutput(std::FILE* file) : file_(file) {}
  bool write(std::string_view bytes) override;
  bool flush() override;

 private:
  std::FILE* file_;  // not owned; open for writing
};

struct FrameWriteError {
  enum class Kind {
    Encode,  // the frames' text could not be handed over while it was built
    Io,      // handing over the last of it, or the flush, failed
  };
  Kind kind;
  std::string message;
};

// Outbound frames gathered and handed to `out` together, so that the frames
// ready at one moment cost one write and one flush. Each frame's text is
// built straight into the batch's buffer: a payload value is written there
// once, never copied into a frame value first. While a frame is built, a
// buffer grown past a chunk (64 KiB) is handed to `out` at once, so a huge
// frame's text never exists whole. Frames reach `out` in the order they were
// added, each as one line: {"frameVersion":"0.1","frameId":..,"kind":..,
// "payload":..} and a line feed.
class FrameBatch {
 public:
  // Writes to `out`, which must outlive the batch.
  explicit FrameBatch(FrameOutput& out) : out_(out) {}
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;

  // Begins a frame: its text up to the payload's value.
  void begin(std::string_view frame_id, std::string_view kind);
  // The text of the frame begun, to append small pieces of the payload's
  // compact JSON to (append() hands a value's text over as it grows). Valid
  // for the batch's lifetime; it may be emptied by any other call.
  std::string& text() { return text_; }
  // Appends the compact text of `v` to the frame begun.
  void append(const Value& v);
  // Appends `piece`, JSON text written already, to the frame begun: a large
  // piece is handed to `out` as it is, after what came before it, not copied.
  void append_text(std::string_view piece);
  // Ends the frame begun (its closing brace and line feed).
  void end();
  // One whole frame around `payload`.
  void add(std::string_view frame_id, std::string_view kind, const Value& payload);
  // The same frame around a payload already written as compact JSON text
  // (one value, written as it is), given whole or in two pieces.
  void add_text(std::string_view frame_id, std::string_view kind, std::string_view payload_text,
                std::string_view payload_text_rest = {});

  // Hands what was added and not yet handed over to `out` in one write,
  // then flushes `out`; nothing is written when nothing was added. The batch
  // is empty afterwards, whatever the outcome.
  std::expected<void, FrameWriteError> send();

 private:
  void put(std::string_view piece);
  void hand_over_if_full();
  void hand_over();

  FrameOutput& out_;
  std::string text_;      // added, not yet handed over
  bool added_ = false;    // something was added since the last send()
  bool refused_ = false;  // `out` refused bytes handed over early; nothing more is offered
};

}  // namespace qor::support::json
