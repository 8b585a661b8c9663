// A provider whose loop is held by production.requestPlan, waiting for the
// fingerprint pass over a project that takes minutes to read (one 100 GiB
// sparse file in Assets), still ends when it is told to: its standard input
// closing, or SIGTERM. The time it takes is printed, never asserted; the
// bound only keeps a provider that reads on from holding the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "harness.h"
#include "material_road.h"

namespace qor::e2e::provider_fingerprint_end_test {
namespace {

using material_road::member;
using material_road::MaterialSession;
using material_road::Workspace;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);

// A workspace whose project holds one 100 GiB file of holes.
void add_huge_sparse_file(const Workspace& w) {
  const auto path = w.project() / "Assets" / "huge.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{100} << 30), 0);
  ::close(fd);
}

// Inspects the source (which starts the project's pass), then sends the
// plan request without waiting for its answer.
void request_plan_over_the_pass(MaterialSession& s, const Workspace& w) {
  const std::string inspected =
      s.ask("i", "production.startInspection",
            R"(,"commandId":"insp","params":{"sourceFolder":")" + w.source().string() + R"(","projectRoot":")" +
                w.project().string() + R"(","artifactOutputRoot":")" + (w.root() / "artifacts").string() +
                R"(","projectId":"proj-1"})");
  ASSERT_NE(member(inspected, "inspectionId"), "") << inspected;
  ASSERT_TRUE(s.run.write_line(s.f.request("p", "production.requestPlan",
                                           R"(,"commandId":"plan","params":{"inspectionId":")" +
                                               member(inspected, "inspectionId") +
                                               R"(","mode":"direct_unity_package"})")));
}

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ProviderFingerprintEnd, ClosedInputEndsAProviderHeldByAPass) {
  Workspace w;
  add_huge_sparse_file(w);
  MaterialSession s(w);
  request_plan_over_the_pass(s, w);
  const auto closed = Clock::now();
  s.run.close_stdin();
  const int status = s.run.wait(kBound);
  const long long took = millis_since(closed);
  std::cout << "provider ended " << took << " ms after its standard input closed\n";
  RecordProperty("ended_after_ms", std::to_string(took));
  EXPECT_EQ(status, 0) << s.run.stderr_text();
  // The plan request answers the failed fingerprint, or is not answered.
  const std::string rest = s.run.remaining_stdout();
  std::cout << "left on standard output: " << rest;
  EXPECT_EQ(rest.find(R"("planId")"), std::string::npos) << rest;
}

TEST(ProviderFingerprintEnd, SigtermEndsAProviderHeldByAPass) {
  Workspace w;
  add_huge_sparse_file(w);
  MaterialSession s(w);
  request_plan_over_the_pass(s, w);
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(s.run.pid(), SIGTERM), 0);
  // Standard input stays open: only the signal ends the provider.
  while (Clock::now() - signalled < kBound && s.run.read_line(kBound)) {
  }
  const int status = s.run.wait(std::chrono::seconds(5));
  const long long took = millis_since(signalled);
  std::cout << "provider ended " << took << " ms after SIGTERM\n";
  RecordProperty("ended_after_ms", std::to_string(took));
  EXPECT_EQ(status, 128 + SIGTERM);
}

}  // namespace
}  // namespace qor::e2e::provider_fingerprint_end_test
