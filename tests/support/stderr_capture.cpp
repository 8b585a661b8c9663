/*
 * Redirects file descriptor 2 to record what is written there. StderrCapture points this process's
 * own at an unlinked temporary file until text() puts it back, while run_in_child gives a forked
 * child a pipe and collects both its output and how it ended.
 */
#include "tests/support/stderr_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace qor::test_support {

StderrCapture::StderrCapture() {
  std::string name = (std::filesystem::temp_directory_path() / "qor-stderr-XXXXXX").string();
  file_ = ::mkstemp(name.data());
  if (file_ < 0) {
    ADD_FAILURE() << "cannot make a file to capture standard error in: " << name;
    return;
  }
  ::unlink(name.c_str());
  // Flushed before the switch, so text buffered earlier still goes to the old standard error.
  std::fflush(stderr);
  std::cerr.flush();
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
  if (saved_ < 0) return "";
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string out;
  char buf[4096];
  off_t at = 0;
  // file_ shares its offset with the redirected descriptor, so it stands past the captured text;
  // pread reads from 0 regardless.
  for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<std::size_t>(n));
  ::close(file_);
  file_ = -1;
  return out;
}

Ending run_in_child(const std::function<void()>& body) {
  Ending ending;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return ending;
  }
  // Output still buffered here would be copied by fork and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return ending;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads to end of file before waiting: a child blocked on a full pipe would never exit.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      ending.stderr_text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ending.died = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  return ending;
}

}  // namespace qor::test_support
