// A link planted at an inner folder of the installation root, pointing at a
// folder outside it that holds a faithful copy of what stood there: no
// command reads, runs, writes or removes anything through it. Each command
// fails with its error, and the outside folder keeps its bytes.

#include <gtest/gtest.h>

#include <map>

#include "distribution/commands.h"
#include "distribution/release_set_test_util.h"

namespace qor::dist::inner_link_test {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* folder;   // below the root, replaced by a link to its copy outside
  const char* command;  // run with "--root" (and "--input" for install)
  const char* error;
};

// Every file below `folder` by its relative path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = testing::read_file(entry.path());
    }
  }
  return files;
}

class InnerLink : public testing::ReleaseSets, public ::testing::WithParamInterface<Case> {};

TEST_P(InnerLink, CommandFailsAndTheOutsideFolderKeepsItsBytes) {
  const Case& c = GetParam();
  const fs::path set = make_set("r1", "1.0.0", "1.0.0");
  {
    auto ctx = context();
    ASSERT_TRUE(install_from_input(layout_, ctx, input(set), envelope_of(set)));
  }
  const fs::path inner = root() / c.folder;
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(fs::is_directory(inner)) << c.folder;
  fs::copy(inner, outside, fs::copy_options::recursive);
  fs::remove_all(inner);
  fs::create_directory_symlink(outside, inner);
  const auto before = files_below(outside);
  ASSERT_FALSE(before.empty());

  std::vector<std::string> args{c.command, "--root", root().string()};
  if (std::string_view(c.command) == "install") args.insert(args.end(), {"--input", set.string()});
  const auto result = run_command(args, std::make_shared<std::atomic<bool>>(false), nullptr, CommandEnvironment{});
  ASSERT_FALSE(result) << c.command << " through a link at " << c.folder;
  EXPECT_EQ(result.error(), c.error) << c.command << " through a link at " << c.folder;
  EXPECT_EQ(files_below(outside), before) << c.folder;
  EXPECT_TRUE(fs::is_symlink(inner));
}

// Whether the command would read and start, write into or remove the outside
// copy, the link is met below the opened root where the command first names
// a path through it.
INSTANTIATE_TEST_SUITE_P(
    Folders, InnerLink,
    ::testing::Values(Case{"runtime", "launch", "release_path_is_link"},
                      Case{"payloads", "launch", "release_path_is_link"},
                      Case{"payloads/wyk", "launch", "release_path_is_link"},
                      Case{"runtime", "install", "release_path_is_link"},
                      Case{"cache", "install", "release_path_is_link"},
                      Case{"manifests", "install", "release_path_is_link"},
                      Case{"payloads/host", "remove", "owned_tree_is_link"},
                      Case{"runtime", "remove", "release_path_is_link"}));

}  // namespace
}  // namespace qor::dist::inner_link_test
