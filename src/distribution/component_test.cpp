// Pack downloads and component staging against the loopback HTTPS server:
// reuse without requests, resume with Range, restart when Range is ignored,
// a broken source followed by a good one, exact Content-Range, cancellation,
// per-file ranges and the whole-pack fallback.

#include "distribution/component.h"

#include <gtest/gtest.h>

#include <thread>

#include "distribution/test_support.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"

namespace qor::dist::component_test {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;

// The pattern repeats after 23 letters, and 23 divides none of the offsets used below, so bytes
// written at a wrong offset change the content. Byte 60000 is 'a' + 60000 % 23 = 'a' + 16 = 'q',
// for example, while byte 0 is 'a'.
std::string pack_bytes() {
  std::string s;
  for (int i = 0; i < 150000; ++i) s.push_back(static_cast<char>('a' + i % 23));
  return s;
}

// Serves one known pack from the loopback server and gives the tests a destination, its partial
// file and a transfer context whose progress reports are collected. gtest builds a new fixture for
// each test, so counters, log and cache start fresh every time.
class PackTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    server_.export_environment();
    testing::write_file(server_.files() / "p/pack.bin", content_);
    pack_.bytes = content_.size();
    pack_.sha256 = support::sha256_hex(content_);
    fs::create_directories(dir_.path() / "cache");  // callers make it before any download
    ctx_ = build_transfer_context(nullptr, [this](const Progress& p) { reports_.push_back(p); },
                                  make_network_client());
  }

  // Size and digest stay those of the real content whatever the sources are, so a source that
  // delivers other bytes cannot pass verification.
  Pack with_sources(std::vector<std::string> sources) const {
    Pack p = pack_;
    p.sources = std::move(sources);
    return p;
  }

  // The folder every download and staging writes below, as the installation
  // root is for the real callers.
  support::BeneathDir tree() const { return *support::BeneathDir::open_root(support::RootName::named(dir_.path())); }

  // The user's pack file "in/wyk.bin", opened as stage opens "--pack".
  SuppliedPack supplied_pack() const {
    // The test has to write "in/wyk.bin" before calling this, because the result of the open is
    // dereferenced directly.
    auto fd = tree().open_for_reading("in/wyk.bin");
    return SuppliedPack{std::move(*fd), dir_.path() / "in/wyk.bin"};
  }

  std::string content_ = pack_bytes();
  // Declared before the server and the paths, whose initializers call dir_.path(). Members are
  // initialized in declaration order, so moving this below them would read an unconstructed
  // object.
  testing::TempDir dir_;
  LoopbackServer server_{dir_.path() / "server"};
  Pack pack_;
  TransferContext ctx_;
  std::vector<Progress> reports_;
  fs::path dest_ = dir_.path() / "cache/wyk.bin";
  // Must match the name download_pack derives from dest_: "wyk.bin" with its extension replaced
  // gives "wyk.partial". Tests plant bytes here to force a resume.
  fs::path partial_ = dir_.path() / "cache/wyk.partial";
};

TEST_F(PackTransfer, VerifiedDestinationMakesNoRequest) {
  testing::write_file(dest_, content_);
  ASSERT_TRUE(download_pack(ctx_, tree(), with_sources({"https://downloads.qor.test/p/pack.bin"}), dest_));
  // An empty log also rules out a probe: the digest check of the existing file comes before any
  // contact with a source.
  EXPECT_EQ(server_.log(), "");
  EXPECT_EQ(ctx_.reused_bytes, content_.size());
}

TEST_F(PackTransfer, ResumesThePartialFile) {
  testing::write_file(partial_, content_.substr(0, 100000));
  ASSERT_TRUE(download_pack(ctx_, tree(), with_sources({"https://downloads.qor.test/p/pack.bin"}), dest_));
  EXPECT_EQ(testing::read_file(dest_), content_);
  EXPECT_FALSE(fs::exists(partial_));
  // The first request is the probe for the leading 64 KiB, the second the resume from the partial
  // file's length to the end.
  EXPECT_EQ(server_.log(), "/p/pack.bin bytes=0-65535\n/p/pack.bin bytes=100000-\n");
  // 150000 - 100000 = 50000, so neither the probe's 65536 bytes nor the bytes already on disk
  // count as transferred.
  EXPECT_EQ(ctx_.transferred_bytes, 50000u);
  EXPECT_EQ(reports_.back().phase, "verifying");
  // Progress is measured against the whole pack, including the resumed part, so it ends at 150000
  // and not at 50000.
  EXPECT_EQ(reports_.back().completed, content_.size());
}

TEST_F(PackTransfer, IgnoredRangeRestartsAtByteZero) {
  testing::write_file(partial_, std::string(100000, '?'));  // wrong bytes: kept only when resumed
  ASSERT_TRUE(download_pack(ctx_, tree(), with_sources({"https://downloads.qor.test/norange/p/pack.bin"}), dest_));
  EXPECT_EQ(testing::read_file(dest_), content_);
  // The full 150000 bytes are counted because the planted partial gives no head start. Had the
  // reply been appended to it, the file would be 250000 bytes long and fail its digest.
  EXPECT_EQ(ctx_.transferred_bytes, content_.size());
}

TEST_F(PackTransfer, BrokenSourceLeavesAPartialTheNextResumes) {
  // The slow source loses the probe race, so the cutting mirror goes first;
  // its delay leaves room for a loaded machine.
  const Pack p = with_sources({"https://downloads.qor.test/slow/1500/p/pack.bin",
                               "https://mirror.qor.test/cut/70000/p/pack.bin"});
  ASSERT_TRUE(download_pack(ctx_, tree(), p, dest_));
  EXPECT_EQ(testing::read_file(dest_), content_);
  const std::string log = server_.log();
  // The dash marks a request without a Range header: no partial file exists yet, so the first
  // source is asked for the whole pack.
  EXPECT_NE(log.find("/cut/70000/p/pack.bin -\n"), std::string::npos) << log;
  // The mirror breaks off after 70000 bytes, and those are kept across the change of source: the
  // next one is asked only for the remaining 80000. Searching for these two entries leaves the
  // test independent of how the racing probes are logged.
  EXPECT_NE(log.find("/slow/1500/p/pack.bin bytes=70000-\n"), std::string::npos) << log;
}

// With a single source there is nothing to move on to, so every kind of failure ends in the same
// general error, and the destination must stay absent.
TEST_F(PackTransfer, SourceFailuresAndTheirEnd) {
  struct Case {
    std::string source;
    std::string partial;  // written before the download
  };
  const Case cases[] = {
      {"https://downloads.qor.test/status/404", ""},
      {"https://downloads.qor.test/badrange/p/pack.bin", content_.substr(0, 10)},  // total differs
      {"https://downloads.qor.test/redirect-http/p/pack.bin", ""},
      {"https://downloads.qor.test/cut/1000/p/pack.bin", ""},
  };
  for (const Case& c : cases) {
    // Only the bad range case starts with a partial, ten bytes long, so that its transfer begins
    // as a resume.
    if (!c.partial.empty()) testing::write_file(partial_, c.partial);
    EXPECT_EQ(download_pack(ctx_, tree(), with_sources({c.source}), dest_).error(), "sources_failed_retry_or_offline")
        << c.source;
    EXPECT_FALSE(fs::exists(dest_));
    // Clears what a broken transfer may have left, so that the next case does not start as a
    // resume.
    fs::remove(partial_);
  }
  // A partial longer than the pack is dropped and fetched again.
  testing::write_file(partial_, content_ + "extra");
  // The partial holds 150005 bytes, five more than the pack, so there is no valid offset to resume
  // from.
  ASSERT_TRUE(download_pack(ctx_, tree(), with_sources({"https://downloads.qor.test/p/pack.bin"}), dest_));
  EXPECT_EQ(testing::read_file(dest_), content_);
}

TEST_F(PackTransfer, CancelDuringASilentSource) {
  // The thread captures only its own copy of the cancel handle and nothing of the fixture, so it
  // can run detached. The 300 ms delay gives the download time to be waiting on the silent source
  // when the flag is set.
  std::thread([flag = ctx_.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  }).detach();
  EXPECT_EQ(download_pack(ctx_, tree(), with_sources({"https://downloads.qor.test/silent/p"}), dest_).error(), "cancelled");
  EXPECT_FALSE(fs::exists(dest_));
}

class ComponentStaging : public PackTransfer {
 protected:
  // Three files tiling the pack, one of them empty.
  std::vector<FileObject> files() const {
    // The empty file shares offset 60000 with the file after it, so offsets alone do not identify
    // a file. The sizes add up to 60000 + 0 + 90000 = 150000, the whole pack.
    return {{"a/one.bin", 60000, support::sha256_hex(content_.substr(0, 60000)), 0},
            {"empty.txt", 0, support::sha256_hex(""), 60000},
            {"b/two.bin", 90000, support::sha256_hex(content_.substr(60000)), 60000}};
  }
  fs::path staging_ = dir_.path() / "payloads/wyk/x";
};

TEST_F(ComponentStaging, RangesPerFile) {
  const Pack p = with_sources({"https://downloads.qor.test/p/pack.bin"});
  ASSERT_TRUE(stage_component(ctx_, tree(), files(), p, staging_, std::nullopt, nullptr, dir_.path() / "cache/x.bin"));
  EXPECT_EQ(testing::read_file(staging_ / "b/two.bin"), content_.substr(60000));
  // Range ends are inclusive: the second file ends at 60000 + 90000 - 1 = 149999. The empty file
  // causes no request, since no valid range describes zero bytes.
  EXPECT_EQ(server_.log(), "/p/pack.bin bytes=0-59999\n/p/pack.bin bytes=60000-149999\n");
  EXPECT_FALSE(ctx_.full_pack);

  // Everything in place: no request, every file counted as reused.
  server_.clear_log();
  // The counter accumulates in the context, so it is reset to measure the second run alone.
  ctx_.reused_bytes = 0;
  ASSERT_TRUE(stage_component(ctx_, tree(), files(), p, staging_, std::nullopt, nullptr, dir_.path() / "cache/x.bin"));
  EXPECT_EQ(server_.log(), "");
  EXPECT_EQ(ctx_.reused_bytes, content_.size());
}

TEST_F(ComponentStaging, NoRangesFallBackToOneWholePack) {
  const Pack p = with_sources({"https://downloads.qor.test/norange/p/pack.bin"});
  ASSERT_TRUE(stage_component(ctx_, tree(), files(), p, staging_, std::nullopt, nullptr, dir_.path() / "cache/x.bin"));
  // The flag in the context and the "full-pack" report below are two separate signals of the
  // fallback, and both are checked.
  EXPECT_TRUE(ctx_.full_pack);
  EXPECT_EQ(testing::read_file(staging_ / "a/one.bin"), content_.substr(0, 60000));
  EXPECT_EQ(testing::read_file(staging_ / "b/two.bin"), content_.substr(60000));
  // One range attempt for the first file, the probe, then the whole pack once.
  EXPECT_EQ(server_.log(), "/norange/p/pack.bin bytes=0-59999\n/norange/p/pack.bin bytes=0-65535\n/norange/p/pack.bin -\n");
  bool saw_full_pack = false;
  for (const Progress& r : reports_) saw_full_pack = saw_full_pack || r.phase == "full-pack";
  EXPECT_TRUE(saw_full_pack);
}

TEST_F(ComponentStaging, SuppliedPackAndPreviousVersionNeedNoNetwork) {
  testing::write_file(dir_.path() / "in/wyk.bin", content_);
  const SuppliedPack supplied = supplied_pack();
  const Pack p = with_sources({"https://downloads.qor.test/p/pack.bin"});
  ASSERT_TRUE(stage_component(ctx_, tree(), files(), p, staging_, std::nullopt, &supplied,
                              dir_.path() / "cache/x.bin"));
  const fs::path next = dir_.path() / "payloads/wyk/y";
  // The tree staged above now serves as the previous version. No pack is supplied this time, so
  // its files are the only local source for the new directory.
  ASSERT_TRUE(stage_component(ctx_, tree(), files(), p, next, staging_, nullptr, dir_.path() / "cache/x.bin"));
  EXPECT_EQ(server_.log(), "");
  EXPECT_EQ(testing::read_file(next / "b/two.bin"), content_.substr(60000));
}

TEST_F(ComponentStaging, WrongDigestAndLinkedPath) {
  testing::write_file(dir_.path() / "in/wyk.bin", content_);
  const SuppliedPack supplied = supplied_pack();
  std::vector<FileObject> bad = files();
  // The pack still verifies as a whole, so the error must come from the check of the single file
  // against its own digest.
  bad[2].sha256 = support::sha256_hex("other");
  EXPECT_EQ(stage_component(ctx_, tree(), bad, with_sources({"https://downloads.qor.test/p/pack.bin"}), staging_,
                            std::nullopt, &supplied, dir_.path() / "cache/x.bin")
                .error(),
            "component_integrity_failed");
  fs::create_directories(dir_.path() / "elsewhere");
  // Files written before the failure stay, so the staging directory exists and can hold the link
  // that takes the place of "b".
  fs::remove_all(staging_ / "b");
  fs::create_directory_symlink(dir_.path() / "elsewhere", staging_ / "b");
  // The link's target lies inside the opened root and is still refused: the rule is about links in
  // the path, not only about where they lead.
  EXPECT_EQ(stage_component(ctx_, tree(), files(), with_sources({"https://downloads.qor.test/p/pack.bin"}), staging_,
                            std::nullopt, &supplied, dir_.path() / "cache/x.bin")
                .error(),
            "release_path_is_link");
}

}  // namespace
}  // namespace qor::dist
