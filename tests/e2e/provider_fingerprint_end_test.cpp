// qor_wyk_provider and the end of its client. The end of standard input
// changes no answer: a client that closed it after its last request still
// reads every answer, in order. A client that can no longer read (standard
// output's reader closed), or SIGTERM, ends the provider within 5 s, also
// while a plan request holds its loop waiting for the project's fingerprint
// pass (held here at a test point, as a pass over a huge project is for
// minutes) and lines wait behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/support/fifo_hold.h"
#include "wire_lines.h"

namespace qor::e2e::provider_fingerprint_end_test {
namespace {

namespace fs = std::filesystem;

// The bound on the end once the client has gone.
constexpr auto kEndBound = std::chrono::seconds(5);
// Only so that a broken provider fails the test instead of holding the run.
constexpr auto kWait = std::chrono::seconds(120);

// A fresh folder in the build tree, removed with everything in it.
class BuildTreeFolder {
 public:
  BuildTreeFolder() {
    const fs::path base = bin_dir().parent_path() / "test-work";
    fs::create_directories(base);
    std::string name = (base / "fingerprint-end-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "cannot make a folder in " << base;
    path_ = name;
  }
  ~BuildTreeFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BuildTreeFolder(const BuildTreeFolder&) = delete;
  BuildTreeFolder& operator=(const BuildTreeFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A target project whose Assets hold `files` files (empty but for a few,
// a thousand to a folder), beside a source folder with a package of two
// assets; each provider run gets a journal and data folder of its own.
class Rig {
 public:
  explicit Rig(std::size_t files) {
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
      test_support::write_file(project() / "Packages" / "com.nw-d.qor" / script, "// entry\n");
    test_support::write_file(project() / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    for (std::size_t k = 0; k < files; ++k) {
      const fs::path folder = project() / "Assets" / ("f" + std::to_string(k / 1000));
      if (k % 1000 == 0) fs::create_directories(folder);
      const fs::path file = folder / (std::to_string(k) + ".txt");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ADD_FAILURE() << "cannot make " << file;
        return;
      }
      if (k % 1000 == 0) {
        EXPECT_EQ(::write(fd, "asset\n", 6), 6);
      }
      ::close(fd);
    }
    const fs::path tree = root() / "tree";
    test_support::write_file(tree / "g0" / "pathname", "Assets/Kitsune/body.fbx");
    test_support::write_file(tree / "g0" / "asset", "mesh");
    test_support::write_file(tree / "g1" / "pathname", "Assets/Kitsune/skin.png");
    test_support::write_file(tree / "g1" / "asset", "png");
    fs::create_directories(source());
    fs::create_directories(holds());
    EXPECT_EQ(std::system(("tar czf '" + (source() / "avatar.unitypackage").string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  }
  fs::path root() const { return dir_.path(); }
  fs::path source() const { return root() / "source"; }
  fs::path project() const { return root() / "work" / "Kitsune"; }
  fs::path holds() const { return root() / "holds"; }
  RunOptions options(const std::string& run) const {
    return {.args = {"--database", (root() / run / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (root() / run / "data").string()},
                    {"QOR_TEST_HOLD_FOLDER", holds().string()},
                    {"QOR_UNITY_EDITOR", fs::absolute(bin_dir() / "unity-standin").string()}}};
  }
  std::string inspection_params() const {
    return R"(,"commandId":"insp","params":{"sourceFolder":")" + source().string() + R"(","projectRoot":")" +
           project().string() + R"(","artifactOutputRoot":")" + (root() / "artifacts").string() +
           R"(","projectId":"proj-1"})";
  }

 private:
  BuildTreeFolder dir_;
};

std::string handshake(const std::string& id) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"handshake"})";
}

// The first text member `key` of a line ("" when it has none).
std::string member(const std::string& line, const std::string& key) {
  const std::regex re("\"" + key + R"re(":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// Whether `line` is a response frame, and to which frame.
std::optional<std::string> response_to(const std::string& line) {
  static const std::regex re(R"re(^\{"frameVersion":"0\.1","frameId":"([^"]*)","kind":"response")re");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return m[1].str();
}

// Whether the process ends within `bound` of now (a pidfd turns readable
// when it does). One that runs on is killed, so the test goes on.
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ADD_FAILURE() << "pidfd_open failed";
    return false;
  }
  pollfd ended{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  if (ready > 0) return true;
  ::kill(pid, SIGKILL);
  return false;
}

// The provider, started with SIGTERM as its starter leaves it.
enum class SigtermAtStart { as_usual, ignored, blocked };

// SIGTERM ignored or blocked in this process (this thread's mask) from
// construction to restore(): a program started meanwhile inherits both.
class SigtermForTheStart {
 public:
  explicit SigtermForTheStart(SigtermAtStart how) : how_(how) {
    ::sigemptyset(&term_);
    ::sigaddset(&term_, SIGTERM);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    if (how_ == SigtermAtStart::ignored) ::sigaction(SIGTERM, &ignore, &action_before_);
    if (how_ == SigtermAtStart::blocked) ::pthread_sigmask(SIG_BLOCK, &term_, &mask_before_);
  }
  void restore() {
    if (how_ == SigtermAtStart::ignored) ::sigaction(SIGTERM, &action_before_, nullptr);
    if (how_ == SigtermAtStart::blocked) ::pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
    how_ = SigtermAtStart::as_usual;
  }
  ~SigtermForTheStart() { restore(); }

 private:
  SigtermAtStart how_;
  sigset_t term_{}, mask_before_{};
  struct sigaction action_before_ {};
};

struct Provider {
  wire_lines::Frames f;
  SigtermForTheStart sigterm_at_start;
  ProgramRun run;
  std::vector<std::string> lines;  // every output line read, in order

  Provider(const Rig& rig, const std::string& name, SigtermAtStart sigterm = SigtermAtStart::as_usual)
      : sigterm_at_start(sigterm), run("qor_wyk_provider", rig.options(name)) {
    sigterm_at_start.restore();
  }

  void send(const std::string& line) { ASSERT_TRUE(run.write_line(line)); }
  void send_request(const std::string& id, const std::string& method, const std::string& members) {
    send(f.request(id, method, members));
  }
  // The response to frame `id`, reading on ("" when the output ends first).
  std::string response(const std::string& id) {
    for (const auto& line : lines) {
      if (response_to(line) == id) return line;
    }
    while (auto line = run.read_line(kWait)) {
      lines.push_back(*line);
      if (response_to(*line) == id) return *line;
    }
    return "";
  }
  // Reads every line up to the end of the output.
  void read_to_the_end() {
    while (auto line = run.read_line(kWait)) lines.push_back(*line);
  }
  // The frames answered so far, in order.
  std::vector<std::string> answered() const {
    std::vector<std::string> ids;
    for (const auto& line : lines) {
      if (auto id = response_to(line)) ids.push_back(*id);
    }
    return ids;
  }
  // Once the provider has read everything written to it (it may not have
  // handled the last line yet).
  bool input_taken() {
    return eventually([&] {
      int waiting = -1;
      return ::ioctl(run.stdin_fd(), FIONREAD, &waiting) == 0 && waiting == 0;
    });
  }
};

// Piped input: the handshake, the inspection, and the plan request as the
// last line, the input closed at once after it (as `printf ... |` does) or
// kept open until the plan is answered. Every answer is the same, masked
// of the ids and times that differ from run to run.
TEST(ProviderFingerprintEnd, TheEndOfInputChangesNoAnswer) {
  for (const std::size_t files : {std::size_t{3}, std::size_t{3'000}, std::size_t{30'000}}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    const Rig rig(files);
    std::vector<std::string> answers[2];
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "input closed after the plan request" : "input open until the plan is answered");
      Provider p(rig, piped ? "piped" : "open");
      p.send(handshake("h"));
      ASSERT_NE(p.response("h"), "");
      p.send_request("i", "production.startInspection", rig.inspection_params());
      const std::string inspection = member(p.response("i"), "inspectionId");
      ASSERT_NE(inspection, "") << p.run.stderr_text();
      p.send_request("p", "production.requestPlan",
                     R"(,"commandId":"plan","params":{"inspectionId":")" + inspection +
                         R"(","mode":"direct_unity_package"})");
      if (piped) p.run.close_stdin();
      const std::string plan = p.response("p");
      EXPECT_NE(member(plan, "planId"), "") << plan;
      p.run.close_stdin();
      p.read_to_the_end();
      EXPECT_EQ(p.run.wait(kWait), 0) << p.run.stderr_text();
      wire_lines::LineMasks masks(rig.root().string());
      masks.name(inspection, "INSPECTION");
      static const std::regex made_here(R"re("(providerInstanceId|taskId|planId)":"([^"]*)")re");
      for (const auto& line : p.lines) {
        if (!response_to(line)) continue;
        for (std::sregex_iterator m(line.begin(), line.end(), made_here), end; m != end; ++m)
          masks.name((*m)[2].str(), (*m)[1].str());
        answers[piped].push_back(masks.masked(line));
      }
    }
    EXPECT_EQ(answers[1], answers[0]);
  }
}

// What ends the provider, or must not, while a plan request waits on a held
// pass with another line behind it. Closing the output's reading end, or
// SIGTERM (also when whoever started the provider ignored or blocked it),
// ends it within the bound, without the pass ever being let go; an input
// closed while the output is read is not an end: once the pass is let go
// every line is answered, in order, and the provider ends normally.
TEST(ProviderFingerprintEnd, AGoneClientEndsTheProviderAndAClosedInputDoesNot) {
  enum class Act { close_both, close_output_idle, sigterm, close_input };
  struct Case {
    const char* what;
    Act act;
    SigtermAtStart sigterm;
    bool line_behind;               // one more line queued behind the plan request
    std::vector<std::string> answered;  // close_input: the frames answered after the release
  };
  const Case cases[] = {
      {"input and output closed, a line queued", Act::close_both, SigtermAtStart::as_usual, true, {}},
      {"output closed while idle, input open", Act::close_output_idle, SigtermAtStart::as_usual, false, {}},
      {"SIGTERM, a line queued", Act::sigterm, SigtermAtStart::as_usual, true, {}},
      {"SIGTERM, started with it ignored", Act::sigterm, SigtermAtStart::ignored, true, {}},
      {"SIGTERM, started with it blocked", Act::sigterm, SigtermAtStart::blocked, true, {}},
      {"input closed, output read, a line queued", Act::close_input, SigtermAtStart::as_usual, true, {"p", "q"}},
      {"input closed, output read, the plan request last", Act::close_input, SigtermAtStart::as_usual, false, {"p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rig rig(3);
    test_support::FifoHold hold(rig.holds() / "fingerprint-pass");
    Provider p(rig, "run", c.sigterm);
    p.send(handshake("h"));
    ASSERT_NE(p.response("h"), "");
    if (c.act == Act::close_output_idle) {
      p.run.close_stdout();
      EXPECT_TRUE(ends_within(p.run.pid(), kEndBound)) << "the provider ran on once no one read its output";
      p.run.wait(kWait);
      continue;
    }
    p.send_request("i", "production.startInspection", rig.inspection_params());
    const std::string inspection = member(p.response("i"), "inspectionId");
    ASSERT_NE(inspection, "") << p.run.stderr_text();
    ASSERT_TRUE(hold.reached(kWait));
    p.send_request("p", "production.requestPlan",
                   R"(,"commandId":"plan","params":{"inspectionId":")" + inspection +
                       R"(","mode":"direct_unity_package"})");
    ASSERT_TRUE(p.input_taken());
    if (c.line_behind) p.send(handshake("q"));
    switch (c.act) {
      case Act::close_both:
        p.run.close_stdin();
        p.run.close_stdout();
        EXPECT_TRUE(ends_within(p.run.pid(), kEndBound)) << "the provider ran on once no one read its output";
        p.run.wait(kWait);
        break;
      case Act::sigterm:
        ASSERT_EQ(::kill(p.run.pid(), SIGTERM), 0);
        EXPECT_TRUE(ends_within(p.run.pid(), kEndBound)) << "the provider ran on after SIGTERM";
        EXPECT_EQ(p.run.wait(kWait), 128 + SIGTERM);
        break;
      case Act::close_input: {
        p.run.close_stdin();
        hold.release();
        p.read_to_the_end();
        EXPECT_EQ(p.run.wait(kWait), 0) << p.run.stderr_text();
        std::vector<std::string> after;
        for (const auto& id : p.answered()) {
          if (id != "h" && id != "i") after.push_back(id);
        }
        EXPECT_EQ(after, c.answered);
        EXPECT_NE(member(p.response("p"), "planId"), "") << p.response("p");
        break;
      }
      case Act::close_output_idle:
        break;
    }
  }
}

}  // namespace
}  // namespace qor::e2e::provider_fingerprint_end_test
