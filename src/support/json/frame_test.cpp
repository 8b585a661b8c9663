#include "support/json/frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qor::support::json::frame_test {
namespace {

std::string nested_payload(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

std::string frame_with_payload(const std::string& payload) {
  return R"({"frameVersion":"0.1","frameId":"f1","kind":"request","payload":)" + payload + "}";
}

TEST(FrameRead, UnparsableLines) {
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
  struct Case { std::string line; const char* id; const char* kind; const char* payload; };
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
  const std::string payload = R"({ "a":1, "a" : [2, 3] })";
  auto object_form = parse_inbound_frame(frame_with_payload(payload));
  ASSERT_TRUE(object_form.has_value());
  EXPECT_EQ(object_form->payload_text, payload);
  EXPECT_EQ(write_compact(object_form->payload), R"({"a":[2,3]})");
  auto array_form = parse_inbound_frame(R"(["0.1","r","request",  )" + payload + " ]");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->payload_text, payload);
  auto none = parse_inbound_frame(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->payload_text, "");
}

TEST(FrameChecks, ProtocolErrorAnswers) {
  struct Case { const char* version; const char* id; bool passes; const char* answer_id; };
  const Case cases[] = {
      {"0.1", "f1", true, ""},
      {"0.2", "f1", false, "f1"},
      {"0.1", "", false, ""},
      {"0.2", "", false, ""},
      {" 0.1", "f1", false, "f1"},
      {"", "f1", false, "f1"},
  };
  for (const auto& c : cases) {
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
    if (refuse_at_ != 0 && ++writes_ == refuse_at_) return false;
    if (refuse_newline_ && bytes == "\n") return false;
    text += bytes;
    return true;
  }
  bool flush() override {
    ++flushes;
    return !refuse_flush_;
  }
  std::string text;
  int flushes = 0;
  int refuse_at_ = 0;  // 1-based index of the write to refuse, 0 for none
  bool refuse_newline_ = false;
  bool refuse_flush_ = false;

 private:
  int writes_ = 0;
};

TEST(FrameWrite, ExactLines) {
  RecordingOutput out;
  auto invalid = invalid_frame_answer();
  ASSERT_TRUE(write_frame(out, invalid.frame_id, invalid.kind, invalid.payload));
  EXPECT_EQ(out.text,
            "{\"frameVersion\":\"0.1\",\"frameId\":\"invalid\",\"kind\":\"protocol_error\","
            "\"payload\":{\"code\":\"qor.provider.invalid_frame\"}}\n");
  EXPECT_EQ(out.flushes, 1);

  out.text.clear();
  Value payload = Value::object();
  payload["text"] = "a\x1f" "b\xc3\xa9/\x7f";
  payload["n"] = Value::array({1, -2, 0.5, 1e16, 100.0});
  ASSERT_TRUE(write_frame(out, "id\"1", "event", std::move(payload)));
  EXPECT_EQ(out.text,
            "{\"frameVersion\":\"0.1\",\"frameId\":\"id\\\"1\",\"kind\":\"event\","
            "\"payload\":{\"text\":\"a\\u001fb\xc3\xa9/\x7f\",\"n\":[1,-2,0.5,1e16,100.0]}}\n");
}

TEST(FrameWrite, PayloadGivenAsTextMakesTheSameLine) {
  Value payload = Value::object();
  payload["text"] = "a\x1f" "b\xc3\xa9";
  payload["list"] = Value::array({Value::object(), 2});
  RecordingOutput as_value, as_text;
  const std::string text = write_compact(payload);
  ASSERT_TRUE(write_frame(as_value, "id\"1", "response", payload));
  ASSERT_TRUE(write_frame_text(as_text, "id\"1", "response", text));
  EXPECT_EQ(as_text.text, as_value.text);
  EXPECT_EQ(as_text.flushes, 1);
  // The text in two pieces, cut anywhere, makes the same line.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size()}) {
    RecordingOutput in_pieces;
    ASSERT_TRUE(write_frame_text(in_pieces, "id\"1", "response", text.substr(0, cut), text.substr(cut)));
    EXPECT_EQ(in_pieces.text, as_value.text) << cut;
    EXPECT_EQ(in_pieces.flushes, 1);
  }

  RecordingOutput refuse_flush;
  refuse_flush.refuse_flush_ = true;
  auto r = write_frame_text(refuse_flush, "f", "response", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);
}

TEST(FrameWrite, FailureKinds) {
  RecordingOutput refuse_json;
  refuse_json.refuse_at_ = 1;
  auto r = write_frame(refuse_json, "f", "response", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Encode);

  RecordingOutput refuse_newline;
  refuse_newline.refuse_newline_ = true;
  r = write_frame(refuse_newline, "f", "response", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);

  RecordingOutput refuse_flush;
  refuse_flush.refuse_flush_ = true;
  r = write_frame(refuse_flush, "f", "response", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);
}

TEST(FrameWrite, CStream) {
  // std::tmpfile() makes its file in /tmp whatever TMPDIR says.
  std::string name = (std::filesystem::temp_directory_path() / "qor-frame-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  ASSERT_GE(fd, 0) << name;
  ::unlink(name.c_str());
  std::FILE* f = ::fdopen(fd, "w+");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(write_frame(f, "a", "response", Value::object()));
  ASSERT_TRUE(write_frame(f, "b", "response", Value::array()));
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "{\"frameVersion\":\"0.1\",\"frameId\":\"a\",\"kind\":\"response\",\"payload\":{}}\n"
            "{\"frameVersion\":\"0.1\",\"frameId\":\"b\",\"kind\":\"response\",\"payload\":[]}\n");

  // A full device accepts the buffered bytes and fails when they are flushed.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full != nullptr) {
    auto r = write_frame(full, "a", "response", nullptr);
    std::fclose(full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameWriteError::Kind::Io);
  }
}

}  // namespace
}  // namespace qor::support::json
