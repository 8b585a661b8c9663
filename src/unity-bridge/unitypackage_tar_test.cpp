#include "unity-bridge/unitypackage_tar.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/digest.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::unitypackage_tar_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The first entry's name of a pass over `file`, or the error's message.
std::string first_name(const PackageFile& file) {
  TarPass pass;
  if (auto opened = pass.open(file); !opened) return opened.error().message;
  auto entry = pass.next();
  if (!entry || !*entry) return "no entry";
  return TarPass::path_text(**entry).value_or("bad name");
}

// A FIFO at a package's name is refused at the open and never read, even
// with a writer waiting there to feed it a real package.
TEST(TarPass, RefusesAFifoAtThePackageName) {
  TempDir dir;
  testing::write_unitypackage(dir / "real.unitypackage", {{"g1/pathname", "Assets/a.png"}});
  const std::string bytes = read_file(dir / "real.unitypackage");
  const fs::path fifo = dir / "fifo.unitypackage";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The pass may open the FIFO and close it again before this write: the
    // write then fails with EPIPE, and the SIGPIPE it raises stays blocked
    // on this thread (and goes with it) rather than ending the test binary.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  });
  const auto opened = testing::open_package_at(fifo);
  // The test's own reader lets the writer go when the pass never opened it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  ASSERT_FALSE(opened) << "the FIFO was read as a package";
  EXPECT_EQ(opened.error().message, "open " + fifo.string() + ": not a regular file");
  fs::create_directories(dir / "folder.unitypackage");
  EXPECT_FALSE(testing::open_package_at(dir / "folder.unitypackage")) << "a folder is no package";
}

// An opened package is the file that was opened: one renamed over its name
// afterwards is neither digested nor read, and every pass starts at the
// beginning.
TEST(PackageFile, DigestAndPassesReadTheFileThatWasOpened) {
  TempDir dir;
  const fs::path package = dir / "p.unitypackage";
  testing::write_unitypackage(package, {{"first/pathname", "Assets/a.png"}});
  const std::string bytes = read_file(package);
  auto file = testing::open_package_at(package);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size, bytes.size());
  testing::write_unitypackage(dir / "other.unitypackage", {{"second/pathname", "Assets/b.png"}});
  fs::rename(dir / "other.unitypackage", package);
  EXPECT_EQ(package_sha256_hex(*file), support::sha256_hex(bytes));
  EXPECT_EQ(first_name(*file), "first/pathname");
  EXPECT_EQ(first_name(*file), "first/pathname");
}

}  // namespace
}  // namespace qor::bridge::unitypackage_tar_test
