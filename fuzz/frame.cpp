// The provider's input: standard input cut into lines as the host's reader
// cuts it, each line read as a frame and checked as the host loop does. The
// lines together are the input, byte for byte. A frame that reads is written
// back as the provider writes frames, and that line reads as the same frame.

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "provider-host/host/input_lines.h"
#include "support/json/frame.h"

namespace qor::fuzz::frame_target {

namespace json = qor::support::json;
namespace host = qor::host;

namespace {

class BufferOutput : public json::FrameOutput {
 public:
  bool write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  bool flush() override { return true; }
  std::string text;
};

void check_line(std::string line) {
  if (line.size() > host::MAX_FRAME_LINE_BYTES) return;
  host::trim_line_ending(line);
  auto frame = json::parse_inbound_frame(line);
  if (!frame) {
    qor::fuzz::check(!frame.error().message.empty(), "refusal without a reason");
    return;
  }
  if (json::check_inbound_frame(*frame)) return;
  BufferOutput out;
  json::FrameBatch batch(out);
  batch.add(frame->frame_id, frame->kind, frame->payload);
  auto written = batch.send();
  if (!written) qor::fuzz::fail("accepted frame cannot be written", written.error().message);
  qor::fuzz::check(out.text.ends_with('\n') && out.text.find('\n') == out.text.size() - 1,
                   "written frame is not one line", out.text);
  out.text.pop_back();
  auto again = json::parse_inbound_frame(out.text);
  if (!again) qor::fuzz::fail("written frame does not read back", out.text);
  qor::fuzz::check(again->frame_id == frame->frame_id && again->kind == frame->kind &&
                       json::equal_strict(again->payload, frame->payload, true),
                   "written frame reads back as another frame", out.text);
}

}  // namespace

QOR_FUZZ_TARGET(frame, data, size) {
  const int fd = ::memfd_create("fuzz-frames", MFD_CLOEXEC);
  if (fd < 0) qor::fuzz::fail("memfd_create failed");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) qor::fuzz::fail("write to memfd failed");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  host::LineReader reader(fd);
  std::string joined;
  for (;;) {
    std::string line;
    std::string failure;
    const auto r = reader.read_line(line, host::MAX_LINE_READ_BYTES, failure);
    if (r == host::LineReader::Result::eof) break;
    if (r == host::LineReader::Result::failure) qor::fuzz::fail("read failure", failure);
    qor::fuzz::check(!line.empty() && line.size() <= host::MAX_LINE_READ_BYTES, "line size out of bounds");
    joined += line;
    check_line(std::move(line));
  }
  qor::fuzz::check(joined == std::string_view(reinterpret_cast<const char*>(data), size),
                   "lines do not add up to the input");
  return 0;
}

}  // namespace qor::fuzz::frame_target
