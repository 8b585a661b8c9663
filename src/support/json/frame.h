#pragma once
// Frames: the provider and its client exchange one JSON object per line,
// {"frameVersion", "frameId", "kind", "payload"}. This is the line codec:
// reading one input line into an InboundFrame, the two checks every frame
// must pass before dispatch (and the protocol-error answers when it does not),
// and writing one outbound frame as a flushed line.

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
    Encode,  // the JSON object could not be written
    Io,      // the line feed or the flush failed
  };
  Kind kind;
  std::string message;
};

// Writes {"frameVersion":"0.1","frameId":..,"kind":..,"payload":..} as
// compact JSON straight into `out` (no copy of the whole line is built),
// then one line feed, then flushes. `payload` is consumed.
std::expected<void, FrameWriteError> write_frame(FrameOutput& out, std::string_view frame_id,
                                                 std::string_view kind, Value payload);
std::expected<void, FrameWriteError> write_frame(std::FILE* out, std::string_view frame_id,
                                                 std::string_view kind, Value payload);
// The same frame around a payload already written as compact JSON text
// (one value, written as it is), given whole or in two pieces written one
// after the other.
std::expected<void, FrameWriteError> write_frame_text(FrameOutput& out, std::string_view frame_id,
                                                      std::string_view kind, std::string_view payload_text,
                                                      std::string_view payload_text_rest = {});
std::expected<void, FrameWriteError> write_frame_text(std::FILE* out, std::string_view frame_id,
                                                      std::string_view kind, std::string_view payload_text,
                                                      std::string_view payload_text_rest = {});

}  // namespace qor::support::json
