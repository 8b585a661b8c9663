/*
 * Turns one input line into an InboundFrame, and gathers outbound frames in one buffer for a
 * FrameOutput. The first byte that is not a space picks the object or the array form, and both
 * pass each member through read_member, so one found by name meets the same rules as one found by
 * position. For output, begin(), the payload and end() must come in that order. Text collects in
 * text_ and leaves when it reaches 64 KiB or at send(). A refusal along the way is only noted in
 * refused_, and send() reports it.
 */
#include "support/json/frame.h"

#include <array>
#include <utility>

namespace qor::support::json {
namespace {

// The order is the array form's positional order, and kPayload, text_member() and the seen flags
// use the same indexes, so they must change together.
constexpr std::array<std::string_view, 4> kMembers = {"frameVersion", "frameId", "kind", "payload"};
constexpr std::size_t kPayload = 3;

// Index 3 must not come here, as the default would store the payload in kind; read_member() deals
// with it first.
std::string* text_member(InboundFrame& f, std::size_t index) {
  switch (index) {
    case 0: return &f.frame_version;
    case 1: return &f.frame_id;
    default: return &f.kind;
  }
}

// Reads member `index` of the frame (by name or by position) at the lexer.
std::expected<void, JsonError> read_member(std::string_view line, Lexer& lex, InboundFrame& f,
                                           std::size_t index) {
  if (index == kPayload) {
    (void)lex.peek_nonspace();
    // Taken after the peek has passed any spaces, so the kept text starts at the value's first
    // byte.
    const std::size_t start = lex.offset();
    auto v = read_value(lex);
    if (!v) return std::unexpected(std::move(v.error()));
    f.payload = std::move(*v);
    // Lexer offsets serve as offsets into `line`, so `lex` must have been built on this same view.
    f.payload_text = std::string(line.substr(start, lex.offset() - start));
    return {};
  }
  // The wrong value is read through first, so broken JSON gives its own error and only a
  // well-formed value gives the type error.
  if (lex.peek_nonspace() != '"') {
    if (auto skipped = lex.skip_value(); !skipped) return skipped;
    return std::unexpected(lex.error("invalid type, expected a string"));
  }
  return lex.read_string_into(*text_member(f, index));
}

std::expected<void, JsonError> read_object_form(std::string_view line, Lexer& lex, InboundFrame& f) {
  bool seen[4] = {};
  bool first = true;
  std::string key;
  for (;;) {
    auto more = lex.object_next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The match is exact: "FrameId" runs to index 4 and is refused as unknown.
    std::size_t index = 0;
    while (index < kMembers.size() && kMembers[index] != key) ++index;
    if (index == kMembers.size()) {
      return std::unexpected(lex.error("unknown field `" + key +
                                       "`, expected one of `frameVersion`, `frameId`, `kind`, `payload`"));
    }
    // Tested before the value is read, so a second value never overwrites the first.
    if (seen[index]) return std::unexpected(lex.error("duplicate field `" + key + "`"));
    seen[index] = true;
    if (auto r = lex.object_colon(); !r) return r;
    if (auto r = read_member(line, lex, f, index); !r) return r;
  }
  if (auto r = lex.end_object(); !r) return r;
  // Stops short of kPayload, which may be absent; the payload then stays null and its text empty.
  for (std::size_t index = 0; index < kPayload; ++index) {
    if (!seen[index]) return std::unexpected(lex.error("missing field `" + std::string(kMembers[index]) + "`"));
  }
  return {};
}

std::expected<void, JsonError> read_array_form(std::string_view line, Lexer& lex, InboundFrame& f) {
  bool first = true;
  for (std::size_t index = 0; index < kMembers.size(); ++index) {
    auto more = lex.array_has_next(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (index == kPayload) break;  // three elements: no payload
      // ["0.1","f1"] runs out at index 2, so the message says length 2.
      return std::unexpected(lex.error("invalid length " + std::to_string(index) +
                                       ", expected struct InboundFrame with 4 elements"));
    }
    if (auto r = read_member(line, lex, f, index); !r) return r;
  }
  return lex.end_array();  // a fifth element is trailing text
}

ProtocolErrorAnswer protocol_error(std::string frame_id, std::string_view code) {
  ProtocolErrorAnswer a;
  a.frame_id = std::move(frame_id);
  a.kind = "protocol_error";
  a.payload = Value::object();
  a.payload["code"] = code;
  return a;
}

}  // namespace

std::expected<InboundFrame, JsonError> parse_inbound_frame(std::string_view line) {
  Lexer lex(line, kFrameMaxDepth);
  InboundFrame f;
  auto c = lex.peek_nonspace();
  if (!c) return std::unexpected(lex.peek_error("EOF while parsing a value"));
  if (*c != '{' && *c != '[') {
    if (auto skipped = lex.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    return std::unexpected(lex.error("invalid type, expected struct InboundFrame"));
  }
  // The frame itself takes one of the 127 levels, which leaves 126 for the payload.
  if (auto r = lex.enter(); !r) return std::unexpected(std::move(r.error()));
  lex.advance();
  auto body = *c == '{' ? read_object_form(line, lex, f) : read_array_form(line, lex, f);
  if (!body) return std::unexpected(std::move(body.error()));
  lex.leave();
  if (auto r = lex.finish(); !r) return std::unexpected(std::move(r.error()));
  return f;
}

ProtocolErrorAnswer invalid_frame_answer() { return protocol_error("invalid", "qor.provider.invalid_frame"); }

std::optional<ProtocolErrorAnswer> check_inbound_frame(const InboundFrame& frame) {
  // Both faults share one code, so an empty frameId under the right version is answered as an
  // unsupported version too.
  if (frame.frame_version != kFrameVersion || frame.frame_id.empty()) {
    return protocol_error(frame.frame_id, "qor.provider.unsupported_frame_version");
  }
  return std::nullopt;
}

bool FileFrameOutput::write(std::string_view bytes) {
  // A short write counts as failure; an empty piece succeeds, since 0 equals its size.
  return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
}

bool FileFrameOutput::flush() { return std::fflush(file_) == 0; }

namespace {

// What is handed to the output before the frame is done: as much as the
// compact writer keeps at most before it hands its text over.
constexpr std::size_t kHandOver = 64 * 1024;
// A buffer grown larger than this by one huge piece is let go after a send.
constexpr std::size_t kKeptCapacity = 256 * 1024;

}  // namespace

void FrameBatch::begin(std::string_view frame_id, std::string_view kind) {
  added_ = true;
  // The version is spelled out here apart from kFrameVersion, so a change of version must touch
  // both.
  text_.append(R"({"frameVersion":"0.1","frameId":)");
  write_string(frame_id, text_);
  text_.append(R"(,"kind":)");
  write_string(kind, text_);
  text_.append(R"(,"payload":)");
}

void FrameBatch::append(const Value& v) {
  if (refused_) return;
  if (!write_compact(v, text_, out_)) refused_ = true;
}

void FrameBatch::append_text(std::string_view piece) { put(piece); }

void FrameBatch::end() {
  text_.append("}\n");
  hand_over_if_full();
}

void FrameBatch::add(std::string_view frame_id, std::string_view kind, const Value& payload) {
  begin(frame_id, kind);
  append(payload);
  end();
}

void FrameBatch::add_text(std::string_view frame_id, std::string_view kind, std::string_view payload_text,
                          std::string_view payload_text_rest) {
  begin(frame_id, kind);
  put(payload_text);
  put(payload_text_rest);
  end();
}

void FrameBatch::put(std::string_view piece) {
  // A piece of 65535 bytes is copied into the buffer, one of 65536 is not.
  if (piece.size() < kHandOver) {
    text_.append(piece);
    hand_over_if_full();
    return;
  }
  // A large piece goes to the output as it is, after what came before it.
  hand_over();
  // hand_over() may just have set refused_; writing the piece then would leave a gap before it.
  if (!refused_ && !out_.write(piece)) refused_ = true;
}

void FrameBatch::hand_over_if_full() {
  if (text_.size() >= kHandOver) hand_over();
}

void FrameBatch::hand_over() {
  if (!refused_ && !text_.empty() && !out_.write(text_)) refused_ = true;
  // Cleared even after a refusal, so a refusing output does not make the buffer pile up.
  text_.clear();
}

std::expected<void, FrameWriteError> FrameBatch::send() {
  using Kind = FrameWriteError::Kind;
  if (!added_) return {};
  const bool refused = refused_;
  // After a refusal no write is tried and this is true, so the error below is Encode and not Io.
  // Empty text is normal when end() has just handed everything over; the flush is still due.
  const bool written = refused || text_.empty() || out_.write(text_);
  text_.clear();
  if (text_.capacity() > kKeptCapacity) std::string().swap(text_);
  added_ = false;
  refused_ = false;
  if (refused) return std::unexpected(FrameWriteError{Kind::Encode, "failed to write the frame"});
  if (!written) return std::unexpected(FrameWriteError{Kind::Io, "failed to write the frames"});
  if (!out_.flush()) return std::unexpected(FrameWriteError{Kind::Io, "failed to flush the frame"});
  return {};
}

}  // namespace qor::support::json
