/*
 * Exercises frame reading, the frame checks and frame writing through their public functions.
 * RecordingOutput takes the place of a real stream: it keeps the bytes, counts writes and flushes,
 * and refuses one when told to. The batch tests take the bytes of frames sent alone, through
 * sent_alone(), as the expected text, so batching may change how bytes are grouped but not the
 * bytes. The last test goes through C streams, where a failure may show only at the flush.
 */
#include "support/json/frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qor::support::json::frame_test {
namespace {

// Two levels give [[]]. The frame around the payload adds one more, so 126 levels here reach
// kFrameMaxDepth exactly.
std::string nested_payload(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The payload is pasted in as it is, so a caller can pass invalid JSON or odd spacing.
std::string frame_with_payload(const std::string& payload) {
  return R"({"frameVersion":"0.1","frameId":"f1","kind":"request","payload":)" + payload + "}";
}

TEST(FrameRead, UnparsableLines) {
  // A payload given twice is refused even when both are null, because the duplicate check looks at
  // the key and not the value. A lone surrogate escape, low or high, has no valid UTF-8 form. The
  // 127 nested arrays and the frame make 128 levels, one over the limit.
  const std::string lines[] = {
      "",
      "   ",
      frame_with_payload("{}") + " {}",
      R"({"frameVersion":"0.1","frameId":"f1","kind":"request","payload":{},"extra":1})",
      R"({"frameVersion":"0.1","frameId":"f1","kind":"request","trace":null})",
      R"({"frameVersion":"0.1","frameId":"f1","kind":"request","kind":"request"})",
      R"({"frameVersion":"0.1","frameId":"f1","kind":"request","payload":null,"payload":null})",
      R"({"frameVersion":"0.1","FrameId":"f1","kind":"request"})",
      R"({"frameVersion":"0.1","frameId":7,"kind":"request"})",
      R"({"frameVersion":null,"frameId":"f1","kind":"request"})",
      R"({"frameVersion":"0.1","frameId":"f1"})",
      R"({"frameVersion":"0.1","frameId":"f1","kind":"request",})",
      R"({"frameVersion":"0.1","frameId":"f\x","kind":"request"})",
      R"({"frameVersion":"0.1","frameId":"\udc00","kind":"request"})",
      R"({"frameVersion":"0.1","frameId":"\ud800","kind":"request"})",
      frame_with_payload("\"\xff\""),
      frame_with_payload(nested_payload(127)),
      R"([])",
      R"(["0.1","f1"])",
      R"(["0.1","f1","handshake",null,"more"])",
      R"(["0.1",1,"handshake"])",
      R"("frame")",
      R"(42)",
      R"({"frameVersion":"0.1","frameId":"f1","kind":"request")",
  };
  for (const auto& line : lines) {
    EXPECT_FALSE(parse_inbound_frame(line).has_value()) << line;
  }
}

TEST(FrameRead, AcceptedForms) {
  // `payload` is the expected compact text; a null pointer means it is not compared.
  struct Case { std::string line; const char* id; const char* kind; const char* payload; };
  // Members may come in reverse order, and an absent payload reads the same as an explicit null.
  // The tab before and the carriage return after a frame count as plain whitespace. The last case
  // sits right at the depth limit and pairs with the 127-level line refused above.
  const Case cases[] = {
      {frame_with_payload(R"({"a":[1,2.5]})"), "f1", "request", R"({"a":[1,2.5]})"},
      {R"( {"payload":7,"kind":"handshake","frameId":"x","frameVersion":"0.1"} )", "x", "handshake", "7"},
      {R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})", "h", "handshake", "null"},
      {R"({"frameVersion":"0.1","frameId":"h","kind":"handshake","payload":null})", "h", "handshake", "null"},
      {R"(["0.1","h2","handshake"])", "h2", "handshake", "null"},
      {R"(["0.1","r2","request",{"m":"x"}])", "r2", "request", R"({"m":"x"})"},
      {"\t" + frame_with_payload("[]") + "\r", "f1", "request", "[]"},
      {R"({"frameVersion":"0.1","frameId":"a\"b\u00e9","kind":"other"})", "a\"b\xc3\xa9", "other", "null"},
      {frame_with_payload(nested_payload(126)), "f1", "request", nullptr},
  };
  for (const auto& c : cases) {
    auto f = parse_inbound_frame(c.line);
    // Must stop the test on failure, since the lines below read through `f`.
    ASSERT_TRUE(f.has_value()) << c.line << ": " << f.error().message;
    EXPECT_EQ(f->frame_version, "0.1");
    EXPECT_EQ(f->frame_id, c.id);
    EXPECT_EQ(f->kind, c.kind);
    if (c.payload != nullptr) {
      EXPECT_EQ(write_compact(f->payload), c.payload);
    }
  }
}

// The payload's text is kept byte for byte, a repeated key and spacing included.
TEST(FrameRead, PayloadTextAsWritten) {
  // The value can hold only one "a", the later [2, 3], so the 1 survives in payload_text alone.
  const std::string payload = R"({ "a":1, "a" : [2, 3] })";
  auto object_form = parse_inbound_frame(frame_with_payload(payload));
  ASSERT_TRUE(object_form.has_value());
  EXPECT_EQ(object_form->payload_text, payload);
  EXPECT_EQ(write_compact(object_form->payload), R"({"a":[2,3]})");
  // The spaces before the payload and the one before the closing bracket lie outside the value and
  // must not show up in its text.
  auto array_form = parse_inbound_frame(R"(["0.1","r","request",  )" + payload + " ]");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->payload_text, payload);
  auto none = parse_inbound_frame(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->payload_text, "");
}

TEST(FrameChecks, ProtocolErrorAnswers) {
  struct Case { const char* version; const char* id; bool passes; const char* answer_id; };
  // The version " 0.1" shows that nothing is trimmed before the comparison. With both faults at
  // once there is still a single answer, and an empty id comes back empty rather than as
  // "invalid".
  const Case cases[] = {
      {"0.1", "f1", true, ""},
      {"0.2", "f1", false, "f1"},
      {"0.1", "", false, ""},
      {"0.2", "", false, ""},
      {" 0.1", "f1", false, "f1"},
      {"", "f1", false, "f1"},
  };
  for (const auto& c : cases) {
    // Filled by position, so the order of InboundFrame's fields matters here; payload_text is left
    // empty.
    InboundFrame f{c.version, c.id, "request", nullptr};
    auto answer = check_inbound_frame(f);
    ASSERT_EQ(!answer.has_value(), c.passes) << c.version << "/" << c.id;
    if (answer) {
      EXPECT_EQ(answer->frame_id, c.answer_id);
      EXPECT_EQ(answer->kind, "protocol_error");
      EXPECT_EQ(write_compact(answer->payload), R"({"code":"qor.provider.unsupported_frame_version"})");
    }
  }
  auto invalid = invalid_frame_answer();
  EXPECT_EQ(invalid.frame_id, "invalid");
  EXPECT_EQ(invalid.kind, "protocol_error");
  EXPECT_EQ(write_compact(invalid.payload), R"({"code":"qor.provider.invalid_frame"})");
}

// Records what the frame writer sends; can refuse a given write or the flush.
class RecordingOutput : public FrameOutput {
 public:
  bool write(std::string_view bytes) override {
    // The count goes up before it is compared, so 1 refuses the first write and 0 matches none. A
    // refused write is counted but adds no text, and the writes after it are accepted again.
    if (++writes_ == refuse_at_) return false;
    text += bytes;
    return true;
  }
  int writes() const { return writes_; }
  bool flush() override {
    // Counted even when refused, so a test can tell a failed flush from one that was not tried.
    ++flushes;
    return !refuse_flush_;
  }
  std::string text;
  int flushes = 0;
  int refuse_at_ = 0;  // 1-based index of the write to refuse, 0 for none
  bool refuse_flush_ = false;

 private:
  int writes_ = 0;
};

// A frame sent on its own.
template <class Add>
RecordingOutput sent_alone(Add&& add) {
  // Declared before the batch, which keeps a reference to it and must not outlive it.
  RecordingOutput out;
  FrameBatch batch(out);
  add(batch);
  EXPECT_TRUE(batch.send());
  return out;
}

TEST(FrameWrite, ExactLines) {
  auto invalid = invalid_frame_answer();
  auto out = sent_alone([&](FrameBatch& b) { b.add(invalid.frame_id, invalid.kind, invalid.payload); });
  // Compared as whole literal lines rather than parsed back, so a change in member order, spacing
  // or escaping shows up.
  EXPECT_EQ(out.text,
            "{\"frameVersion\":\"0.1\",\"frameId\":\"invalid\",\"kind\":\"protocol_error\","
            "\"payload\":{\"code\":\"qor.provider.invalid_frame\"}}\n");
  EXPECT_EQ(out.flushes, 1);

  Value payload = Value::object();
  payload["text"] = "a\x1f" "b\xc3\xa9/\x7f";
  // 100.0 keeps its fraction because it is held as a float, and 1e16 is written without a plus
  // sign.
  payload["n"] = Value::array({1, -2, 0.5, 1e16, 100.0});
  out = sent_alone([&](FrameBatch& b) { b.add("id\"1", "event", payload); });
  EXPECT_EQ(out.text,
            "{\"frameVersion\":\"0.1\",\"frameId\":\"id\\\"1\",\"kind\":\"event\","
            "\"payload\":{\"text\":\"a\\u001fb\xc3\xa9/\x7f\",\"n\":[1,-2,0.5,1e16,100.0]}}\n");
}

TEST(FrameWrite, PayloadGivenAsTextMakesTheSameLine) {
  Value payload = Value::object();
  payload["text"] = "a\x1f" "b\xc3\xa9";
  payload["list"] = Value::array({Value::object(), 2});
  const std::string text = write_compact(payload);
  const auto as_value = sent_alone([&](FrameBatch& b) { b.add("id\"1", "response", payload); });
  // The text whole, or in two pieces cut anywhere, makes the same line.
  for (std::size_t cut : {text.size(), std::size_t{0}, std::size_t{1}, text.size() / 2}) {
    // A cut at the text's size leaves the second piece empty and a cut at 0 the first. The
    // substr() results live until add_text() returns, and pieces this small have been copied into
    // the buffer by then.
    const auto as_text =
        sent_alone([&](FrameBatch& b) { b.add_text("id\"1", "response", text.substr(0, cut), text.substr(cut)); });
    EXPECT_EQ(as_text.text, as_value.text) << cut;
    EXPECT_EQ(as_text.flushes, 1);
  }
}

// The frames added between two sends go out in one write and one flush, in
// the order they were added, each the line it makes alone; a frame larger
// than the hand-over chunk (its payload a value or a text) is handed over
// while it is built and still makes the same bytes. A send with nothing
// added writes nothing and does not flush.
TEST(FrameWrite, ABatchIsTheLinesOfItsFramesInOneWrite) {
  Value big = Value::object();
  big["files"] = Value::array();
  // The shortest item, with number 0, takes 35 bytes as compact text, so 5000 of them come to at
  // least 175000 bytes, more than two chunks of 65536.
  for (int i = 0; i < 5000; ++i) big["files"].push_back({{"relativePath", "d\\f" + std::to_string(i) + ".meta"}, {"n", i}});
  const std::string big_text = write_compact(big);
  // Guards the premise: with a smaller text the frames below might not be handed over while they
  // are built.
  ASSERT_GT(big_text.size(), 2 * 64 * 1024u);
  std::vector<std::pair<std::string, Value>> frames;
  for (int i = 0; i < 50; ++i) frames.emplace_back("p" + std::to_string(i), Value{{"files", i}, {"bytes", 1024}});
  frames.emplace_back("big", big);
  frames.emplace_back("after", nullptr);

  std::string alone;
  for (const auto& [id, payload] : frames) alone += sent_alone([&](FrameBatch& b) { b.add(id, "event", payload); }).text;
  // The second piece is larger than a chunk, so it takes the path in put() that skips the buffer.
  alone += sent_alone([&](FrameBatch& b) { b.add_text("t", "response", big_text.substr(0, 10), big_text.substr(10)); }).text;

  RecordingOutput out;
  FrameBatch batch(out);
  // Nothing was begun yet, so send() returns before it writes or flushes.
  ASSERT_TRUE(batch.send());
  EXPECT_EQ(out.writes(), 0);
  EXPECT_EQ(out.flushes, 0);
  for (const auto& [id, payload] : frames) batch.add(id, "event", payload);
  batch.add_text("t", "response", big_text.substr(0, 10), big_text.substr(10));
  ASSERT_TRUE(batch.send());
  EXPECT_EQ(out.text, alone);
  EXPECT_EQ(out.flushes, 1);
  // The large frames leave in several writes whose number depends on the compact writer, so only a
  // bound is checked. It is still far below one write per frame for the 53 frames.
  EXPECT_LT(out.writes(), 10);

  // Small frames alone: one write.
  RecordingOutput small;
  FrameBatch few(small);
  // Each of these lines is under 100 bytes, so all 50 stay under 5000 and never reach the chunk
  // size.
  for (int i = 0; i < 50; ++i) few.add(frames[static_cast<std::size_t>(i)].first, "event", frames[static_cast<std::size_t>(i)].second);
  ASSERT_TRUE(few.send());
  EXPECT_EQ(small.writes(), 1);
  EXPECT_EQ(small.flushes, 1);
  // The same 50 frames come first in `alone`, so their text must be its beginning.
  EXPECT_EQ(small.text, alone.substr(0, small.text.size()));
}

// Bytes refused while a frame was built make the send fail as Encode, the
// last write or the flush refused as Io; each failure leaves the batch empty
// for the next frames.
TEST(FrameWrite, FailureKinds) {
  Value big = Value::array();
  // The numbers 0 to 19999 take 108891 bytes as a compact array, so some of the text is handed
  // over, and here refused, before send().
  for (int i = 0; i < 20000; ++i) big.push_back(i);
  RecordingOutput refuse_early;
  refuse_early.refuse_at_ = 1;
  FrameBatch early(refuse_early);
  early.add("f", "response", big);
  auto r = early.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Encode);
  EXPECT_EQ(refuse_early.flushes, 0);
  // Only the first write is refused, so this frame passes if send() has cleared the refusal. The
  // exact text below also shows that nothing of frame "f" was left behind.
  early.add("g", "response", nullptr);
  ASSERT_TRUE(early.send());
  EXPECT_EQ(refuse_early.text, "{\"frameVersion\":\"0.1\",\"frameId\":\"g\",\"kind\":\"response\",\"payload\":null}\n");

  RecordingOutput refuse_last;
  // This frame is far below a chunk, so its first write is the one inside send(), which gives Io
  // instead of Encode.
  refuse_last.refuse_at_ = 1;
  FrameBatch last(refuse_last);
  last.add("f", "response", nullptr);
  r = last.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);

  RecordingOutput refuse_flush;
  refuse_flush.refuse_flush_ = true;
  FrameBatch flush(refuse_flush);
  flush.add_text("f", "response", "{}");
  r = flush.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);
}

TEST(FrameWrite, CStream) {
  // std::tmpfile() makes its file in /tmp whatever TMPDIR says.
  std::string name = (std::filesystem::temp_directory_path() / "qor-frame-XXXXXX").string();
  // mkstemp() fills in the six X characters in place, so it needs a writable string.
  const int fd = ::mkstemp(name.data());
  ASSERT_GE(fd, 0) << name;
  ::unlink(name.c_str());
  // The name is already unlinked, but the open descriptor keeps the file until fclose(), so no
  // file is left in the directory.
  std::FILE* f = ::fdopen(fd, "w+");
  ASSERT_NE(f, nullptr);
  FileFrameOutput file(f);
  FrameBatch batch(file);
  batch.add("a", "response", Value::object());
  ASSERT_TRUE(batch.send());
  batch.add("b", "response", Value::array());
  ASSERT_TRUE(batch.send());
  // Without this the read would start at the end of what was written and find nothing.
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "{\"frameVersion\":\"0.1\",\"frameId\":\"a\",\"kind\":\"response\",\"payload\":{}}\n"
            "{\"frameVersion\":\"0.1\",\"frameId\":\"b\",\"kind\":\"response\",\"payload\":[]}\n");

  // A full device accepts the buffered bytes and fails when they are flushed.
  std::FILE* full = std::fopen("/dev/full", "w");
  // Where the system has no such device, this part is skipped.
  if (full != nullptr) {
    FileFrameOutput device(full);
    FrameBatch to_full(device);
    to_full.add("a", "response", nullptr);
    auto r = to_full.send();
    // Closed before the assertions, since FileFrameOutput does not close it and a failed ASSERT
    // would return with it open.
    std::fclose(full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);
  }
}

}  // namespace
}  // namespace qor::support::json
