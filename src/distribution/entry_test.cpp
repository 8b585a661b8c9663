// The entry's rules: the default command word, which words get the
// standard-input watcher, the output code rule, the line forms, the watcher's
// reading of "cancel", and option lookup.

#include "distribution/entry.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "distribution/commands.h"

namespace qor::dist::entry_test {
namespace {

using Args = std::vector<std::string>;

// Only the first argument decides. With {"--headless", "install"} the command word becomes
// "launch", and "install" stays behind as an ordinary argument. A single "-" is too short to count
// as an option, while "--" is just long enough.
TEST(Entry, DefaultArguments) {
  const std::pair<Args, Args> cases[] = {
      {{}, {"launch"}},
      {{"--root", "/r"}, {"launch", "--root", "/r"}},
      {{"--headless", "install"}, {"launch", "--headless", "install"}},
      {{"-x"}, {"-x"}},
      {{"--"}, {"launch", "--"}},
      {{"-"}, {"-"}},
      {{"install", "--headless"}, {"install", "--headless"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(default_arguments(in), out);
}

// The comparison is exact and respects case, so "Launch" and the empty word do get the watcher.
TEST(Entry, WatcherRunsForAllButThreeWords) {
  EXPECT_FALSE(watches_stdin("apply-update"));
  EXPECT_FALSE(watches_stdin("install"));
  EXPECT_FALSE(watches_stdin("launch"));
  for (std::string_view w : {"check", "stage", "rollback-launch", "-x", "Launch", ""}) EXPECT_TRUE(watches_stdin(w));
}

TEST(Entry, OutputCodeRule) {
  // 79 characters is the longest code that passes; the case with 80 falls on the other side of the
  // limit.
  const std::string allowed79(79, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"installation_busy", "installation_busy"},
      {"", ""},
      {allowed79, allowed79},
      {std::string(80, 'a'), "distribution_failed"},
      {"code1", "distribution_failed"},
      {"with-hyphen", "distribution_failed"},
      {"No such file or directory (os error 2)", "distribution_failed"},
      {"Upper", "distribution_failed"},
  };
  for (const auto& [code, out] : cases) EXPECT_EQ(output_code(code), out) << code;
}

TEST(Entry, LineForms) {
  // The four numbers differ from one another, so two swapped fields would show up in the expected
  // text.
  Progress p{"downloading", 5, 10, 7, 3, true};
  EXPECT_EQ(progress_line(p),
            R"({"schemaVersion":"0.1","kind":"progress","progress":{"phase":"downloading","completed":5,"total":10,)"
            R"("bytesPerSecond":7,"reusedBytes":3,"fullPack":true}})");
  support::json::Value v = support::json::Value::object();
  v["staged"] = true;
  EXPECT_EQ(result_line(v), R"({"schemaVersion":"0.1","kind":"result","value":{"staged":true}})");
  // The space and the "!" are outside a-z and "_", so the code is replaced before it reaches the
  // line.
  EXPECT_EQ(error_line("bad code!"), R"({"schemaVersion":"0.1","kind":"error","code":"distribution_failed"})");
}

TEST(Entry, WatcherCancelsOnlyOnTheExactLine) {
  // In the "cancel\r\r\n" case the line feed ends the line and one carriage return is removed,
  // which leaves "cancel\r" and no match. The "noise" case shows that other lines are skipped and
  // reading goes on.
  const std::pair<std::string, bool> cases[] = {
      {"cancel\n", true},
      {"cancel\r\n", true},
      {"cancel", true},
      {"noise\ncancel\n", true},
      {"cancel \n", false},
      {"Cancel\n", false},
      {" cancel\n", false},
      {"cancel\r\r\n", false},
      {"", false},
  };
  for (const auto& [input, cancels] : cases) {
    // fmemopen takes a writable buffer and reads straight from it, so this copy has to live until
    // fclose.
    std::string buffer = input;
    std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
    // Whether fmemopen accepts a size of zero depends on the C library, so empty input is read
    // from /dev/null, which ends at once.
    if (buffer.empty()) in = std::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    watch_stdin_for_cancel(in, flag);
    std::fclose(in);
    EXPECT_EQ(flag->load(), cancels) << input;
  }
}

TEST(Entry, OptionValue) {
  // "--manifest" stands at positions 1 and 3. The first one wins, so its value is position 2,
  // "--pack", although that looks like an option itself.
  const Args args{"stage", "--manifest", "--pack", "--manifest", "x", "--root"};
  EXPECT_EQ(option_value(args, "--manifest"), "--pack");  // the first match, whatever follows
  EXPECT_EQ(option_value(args, "--pack"), "--manifest");
  EXPECT_EQ(option_value(args, "stage"), "--manifest");   // the command word is searched too
  EXPECT_EQ(option_value(args, "--root"), std::nullopt);  // last argument
  EXPECT_EQ(option_value(args, "--MANIFEST"), std::nullopt);
}

}  // namespace
}  // namespace qor::dist
