// The revisioned JSON document store on a real folder: revisions and
// conflicts, the id rule, missing folders and files, damaged documents, the
// listing's file rules and order, and the file form.

#include "orchestrator/production_docs/recipe_document_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::orchestrator::recipe_document_store_test {
namespace {

using support::json::Value;

struct Store {
  test_support::TempDir dir;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  RecipeDocumentStore store{store_folder_at(dir / "docs"), clock};
  std::string write(std::string_view id, std::string_view recipe, std::uint64_t base) {
    auto r = write_recipe_document(store, id, *support::json::parse(recipe), base);
    return r ? "ok " + std::to_string(r->revision) : r.error().text();
  }
};

TEST(RecipeDocumentStore, RevisionsConflictsAndIds) {
  Store s;
  EXPECT_EQ(s.write("a", R"({"title":"A"})", 5), "revision conflict: stored revision is 0");
  EXPECT_FALSE(std::filesystem::exists(s.dir / "docs"));
  EXPECT_EQ(s.write("a", R"({"title":"A"})", 0), "ok 1");
  EXPECT_EQ(s.write("a", R"({"title":"A"})", 1), "ok 2");
  EXPECT_EQ(s.write("a", R"({"title":"B"})", 1), "revision conflict: stored revision is 2");
  EXPECT_EQ(read_recipe_document(s.store, "a").value()->revision, 2u);
  EXPECT_EQ(read_recipe_document(s.store, "a").value()->recipe["title"], "A");
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                               std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(s.write(id, "{}", 0), "invalid recipe id") << id;
  }
  EXPECT_EQ(s.write(std::string(128, 'Z'), "1", 0), "ok 1");
  EXPECT_EQ(read_recipe_document(s.store, "none").value(), std::nullopt);
  EXPECT_EQ(read_recipe_document(RecipeDocumentStore{store_folder_at(s.dir / "nowhere"), s.clock}, "a").value(), std::nullopt);
  // A damaged document blocks reads and writes of its id.
  test_support::write_file(s.dir / "docs" / "bad.json", "{}");
  EXPECT_TRUE(read_recipe_document(s.store, "bad").error().text().starts_with("recipe store io: "));
  EXPECT_TRUE(s.write("bad", "{}", 0).starts_with("recipe store io: "));
  // The file form: pretty, recipe first, no final newline.
  EXPECT_EQ(test_support::read_file(s.dir / "docs" / "a.json"),
            "{\n  \"recipe\": {\n    \"title\": \"A\"\n  },\n  \"revision\": 2,\n  \"updatedAt\": \"1970-01-01T00:00:00.000Z\"\n}");
}

// A clock read between a writer's revision check and its rename: the first
// reader waits (for a bounded while) until a second writer reaches the same
// point, which only an unserialised store lets it do.
class RendezvousClock final : public support::Clock {
 public:
  support::SystemTime now() const override {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return arrived_ >= 2; });
    return support::SystemTime{};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int arrived_ = 0;
};

TEST(RecipeDocumentStore, TwoWritersOfOneRevisionOneConflicts) {
  Store s;
  ASSERT_EQ(s.write("shared", R"({"title":"A"})", 0), "ok 1");
  // The second writer names the same folder another way; it shares the lock.
  std::filesystem::create_directories(s.dir / "x");
  auto clock = std::make_shared<RendezvousClock>();
  const RecipeDocumentStore first{store_folder_at(s.dir / "docs"), clock};
  const RecipeDocumentStore second{StoreFolder(support::RootName::named(s.dir / "x" / ".."), "docs"), clock};
  std::string outcomes[2];
  auto writer = [](const RecipeDocumentStore* store, const char* title, std::string* outcome) {
    auto r = write_recipe_document(*store, "shared", Value{{"title", title}}, 1);
    *outcome = r ? "ok " + std::to_string(r->revision) : r.error().text();
  };
  std::thread a(writer, &first, "B", &outcomes[0]);
  std::thread b(writer, &second, "C", &outcomes[1]);
  a.join();
  b.join();
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes[0], "ok 2");
  EXPECT_EQ(outcomes[1], "revision conflict: stored revision is 2");
  EXPECT_EQ(read_recipe_document(s.store, "shared").value()->revision, 2u);
}

// A file put in the store's place by anything else is a store failure: a
// FIFO is not waited on, a link is not followed (the document it leads to
// stays unread), a folder is not a document.
TEST(RecipeDocumentStore, ForeignFilesInTheStoreAreFailuresNotWaits) {
  Store s;
  ASSERT_EQ(s.write("real", R"({"title":"R"})", 0), "ok 1");
  ASSERT_EQ(::mkfifo((s.dir / "docs" / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(s.dir / "docs" / "real.json", s.dir / "docs" / "link.json");
  std::filesystem::create_directory(s.dir / "docs" / "folder.json");
  for (const char* id : {"fifo", "link", "folder"}) {
    auto read = read_recipe_document(s.store, id);
    EXPECT_FALSE(read.has_value()) << id;
    EXPECT_NE(s.write(id, "{}", 0), "ok 1") << id;
  }
  EXPECT_EQ(read_recipe_document(s.store, "real").value()->revision, 1u);
}

TEST(RecipeDocumentStore, Listing) {
  Store s;
  EXPECT_TRUE(list_recipe_documents(s.store).value().empty());
  s.clock->set(support::SystemTime{std::chrono::milliseconds(1714557600000)});
  EXPECT_EQ(s.write("old", R"({"title":"Old"})", 0), "ok 1");
  s.clock->set(support::SystemTime{std::chrono::milliseconds(1714557600001)});
  EXPECT_EQ(s.write("new", R"({"title":7})", 0), "ok 1");
  EXPECT_EQ(s.write("list", R"(["x"])", 0), "ok 1");
  for (const char* ignored : {"notes.txt", "A.JSON", ".draft.json", ".old.tmp"}) {
    test_support::write_file(s.dir / "docs" / ignored, "x");
  }
  auto listed = list_recipe_documents(s.store);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[2].recipe_id, "old");
  EXPECT_EQ((*listed)[2].title, "Old");
  EXPECT_EQ((*listed)[2].updated_at, "2024-05-01T10:00:00.000Z");
  for (const auto& e : *listed) {
    if (e.recipe_id != "old") {
      EXPECT_EQ(e.title, "");
    }
  }
  test_support::write_file(s.dir / "docs" / "my recipe.json", "x");
  EXPECT_EQ(list_recipe_documents(s.store).error().text(), "invalid recipe id");
}

}  // namespace
}  // namespace qor::orchestrator
