// Test-only stand-in for the terms PDF text extractor child.
//
//   qor-terms-text-standin                 the real extractor
//   qor-terms-text-standin crash           reads its input, then dies of SIGSEGV
//   qor-terms-text-standin hang            never reads, never writes
//   qor-terms-text-standin endless         streams text frames without end
//   qor-terms-text-standin text N          N bytes "a" in text frames, then the end frame
//   qor-terms-text-standin badframe        a frame of an unknown kind
//   qor-terms-text-standin exit N          the end frame, then exit status N
//
// Frames: one kind byte ('T' text, 'P' problem word, 'E' end), the payload
// length as four bytes (most significant first), the payload.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "acquisition/terms/pdf_reader/pdf_reader.h"

namespace {

bool send_frame(char kind, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += payload;
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t w = ::write(1, rest.data(), rest.size());
    if (w <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void drain_input() {
  char buffer[65536];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) return qor::acquisition::run_terms_pdf_text_child();
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  drain_input();
  if (mode == "crash") {
    ::raise(SIGSEGV);
    return 0;
  }
  if (mode == "endless") {
    const std::string piece(4096, 'a');
    while (send_frame('T', piece)) {
    }
    return 0;
  }
  if (mode == "text" && argc > 2) {
    std::size_t left = std::strtoull(argv[2], nullptr, 10);
    while (left > 0) {
      const std::size_t n = left < 4096 ? left : 4096;
      if (!send_frame('T', std::string(n, 'a'))) return 1;
      left -= n;
    }
    return send_frame('E', "") ? 0 : 1;
  }
  if (mode == "badframe") return send_frame('Z', "x") ? 0 : 1;
  if (mode == "exit" && argc > 2) {
    send_frame('T', "text");
    send_frame('E', "");
    return std::atoi(argv[2]);
  }
  return 2;
}
