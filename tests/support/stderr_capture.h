#pragma once
// Test-only: what code writes to standard error, and whether code ends its
// process. GoogleTest's own capture (CaptureStderr, and the death tests, which
// use it) makes its file in /tmp whatever TMPDIR says; these keep everything
// in pipes and below the test's temporary folder.

#include <functional>
#include <string>

namespace qor::test_support {

// Standard error of this process from construction to text() (or to the
// end of the object): written to a file below the temporary folder, so that
// output of any size never blocks the writer.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns what was written to it meanwhile
  // (empty on a second call).
  std::string text();

 private:
  int saved_ = -1;  // the original standard error, while captured
  int file_ = -1;   // the capture file, already unlinked
};

// How `body`, run in a child forked from this process, ended: whether it
// died (a signal, or an exit status other than 0; a body that returns exits
// with 0) and what it wrote to standard error.
struct Ending {
  bool died = false;
  std::string stderr_text;
};
Ending run_in_child(const std::function<void()>& body);

}  // namespace qor::test_support
