// Entries another program can plant where the provider keeps its documents,
// through the real provider with the stand-in editor: a symbolic link or a
// FIFO at a document store's temporary name, and a hard link into a work
// project. The file outside stays byte for byte as it was, the store's entry
// ends as a regular file of its own, and the provider goes on answering.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_store_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using test_support::tree_contents;

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class Plant { symlink, fifo, hard_link };

const char* plant_name(Plant plant) {
  switch (plant) {
    case Plant::symlink: return "link";
    case Plant::fifo: return "FIFO";
    case Plant::hard_link: return "hard link";
  }
  return "?";
}

TEST(ProviderStoreSafety, PlantedEntriesNeitherCarryAWriteOutNorHoldTheProvider) {
  RoadSetup setup;
  const std::string shirt2 =
      setup.seed_source("Shirt2", {{"Assets/Shirt/Shirt.prefab", "Prefab\n  SkinnedMeshRenderer\n  second cut\n"}});
  RoadSession s(setup);
  const RoadLine line = prepare_line(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  const std::string by_id = R"("runId":")" + line.run_id + "\"";
  const fs::path project = s.value("g", "wyk.production.get", RoadSession::query(by_id))["projectRoot"].get<std::string>();
  const fs::path recipes = setup.data() / "production/recipes";

  struct Case {
    std::string store;       // what is written
    Plant plant;
    fs::path planted;        // where the entry is planted
    fs::path entry;          // the store's entry the frame writes
    std::string method, members;  // the request's members after its method
    bool task = false;             // the frame starts a task
  };
  const auto save_recipe = [](const std::string& id) {
    return R"(,"params":{"baseRevision":0,"recipeDocument":{"recipeId":")" + id + R"("}})";
  };
  // The outfit's prefab, which the second shirt brings with other bytes.
  const fs::path shirt = project / "Assets/Shirt/Shirt.prefab";
  const std::vector<Case> cases{
      {"recipe", Plant::symlink, recipes / ".r1.tmp", recipes / "r1.json", "recipe.save", save_recipe("r1")},
      {"recipe", Plant::fifo, recipes / ".r2.tmp", recipes / "r2.json", "recipe.save", save_recipe("r2")},
      {"line settings", Plant::symlink, setup.production() / "settings.pending", setup.production() / "settings.json",
       "wyk.production.setCapacity", RoadSession::command(R"("capacity":2)")},
      {"line settings", Plant::fifo, setup.production() / "settings.pending", setup.production() / "settings.json",
       "wyk.production.setCapacity", RoadSession::command(R"("capacity":3)")},
      {"changed sources", Plant::hard_link, shirt, shirt, "wyk.production.changeSources",
       RoadSession::command(by_id + R"(,"sources":[{"sourceId":")" + setup.avatar_copy +
                            R"(","role":"avatar"},{"sourceId":")" + shirt2 + R"(","role":"outfit"}])"),
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store + " with a " + plant_name(c.plant));
    const std::string id = std::to_string(++n);
    const fs::path outside = setup.root() / ("outside-" + id);
    fs::create_directories(c.planted.parent_path());
    // The hard link is the user's own name for the project's file, so the
    // project itself is as the line left it.
    if (c.plant == Plant::hard_link) {
      fs::create_directories(outside);
      fs::create_hard_link(c.planted, outside / "keep.txt");
    } else {
      test_support::write_file(outside / "keep.txt", "the user's own file\n");
      fs::remove(c.planted);
      if (c.plant == Plant::symlink) fs::create_symlink(outside / "keep.txt", c.planted);
      else ASSERT_EQ(::mkfifo(c.planted.c_str(), 0600), 0);
    }
    const auto before = tree_contents(outside);

    const std::string answer = s.answer("w" + id, c.method, c.members);
    ASSERT_NE(answer, "") << "no answer";
    EXPECT_EQ(answer.find(R"("error")"), std::string::npos) << answer;
    if (c.task) {
      const std::string task = task_of(answer);
      ASSERT_FALSE(task.empty()) << answer;
      const auto events = s.task_events(task);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(event_state(events.back()), "succeeded") << events.back();
      EXPECT_NE(test_support::read_file(c.entry).find("second cut"), std::string::npos);
    }
    EXPECT_NE(s.answer("t" + id, "task.list", RoadSession::query()), "");
    EXPECT_EQ(tree_contents(outside), before);
    EXPECT_TRUE(is_plain_file(c.entry));
    EXPECT_EQ(fs::hard_link_count(outside / "keep.txt"), 1u);
  }
}

}  // namespace
}  // namespace qor::e2e::provider_store_safety_test
