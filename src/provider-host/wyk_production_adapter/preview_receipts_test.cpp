// Preview images named by a bridge answer: the receipt check of one path and
// the validation of a whole answer's `data`.

#include "provider-host/wyk_production_adapter/preview_receipts.h"

#include <gtest/gtest.h>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::host::preview_receipts_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using test_support::TempDir;

// The eight-byte PNG signature with filler after it, not a complete image; OneReceipt expects a
// file with just this content to count as usable.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n-image-";

// The sentence an error carries. Throws when the error has no "detail" text, which fails the
// calling test.
std::string detail(const orchestrator::AppErrorV1& error) { return std::get<std::string>(error.params->at("detail")); }

// A temporary work project opened for the checks. `opened` is initialised from `dir.path()`, so
// `dir` has to stay declared before it.
struct Project {
  TempDir dir;
  support::BeneathDir opened = *support::BeneathDir::open_root(support::RootName::named(dir.path()));
  // Points into this object, so the Project must outlive each context built from it.
  const support::BeneathDir* root() const { return &opened; }
  // Writes an image at `relative` and hands the same relative path back, so a test can create a
  // file and name it in one expression.
  std::string png(const std::string& relative) const {
    dir.write(relative, kPng);
    return relative;
  }
};

// One context serves all the calls below, so its `left_out` list collects over the whole test and
// the last check sees the effect of each call.
TEST(PreviewReceipts, OneReceipt) {
  Project p;
  PreviewReceiptContext context = new_preview_receipt_context(p.root(), "cmd-1");
  EXPECT_EQ(context.prefix, ".qor/previews/cmd-1/");
  // An expected value equals `true` only when it holds a value, so an error would fail this line
  // as well as `false`.
  EXPECT_EQ(check_preview_receipt(context, p.png(".qor/previews/cmd-1/front.png")), true);
  // Another command's folder fails the answer, even with a file there.
  auto other = check_preview_receipt(context, p.png(".qor/previews/cmd-2/front.png"));
  // An error rather than `false`: the file exists and is a good image, so only its folder can be
  // the cause.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "qor.wyk_production.receipt_invalid");
  EXPECT_EQ(detail(other.error()), "A preview belongs to another Bridge command: .qor/previews/cmd-2/front.png");
  // A path the reader finds invalid fails with the reader's text after it.
  auto upper = check_preview_receipt(context, ".qor/previews/cmd-1/front.PNG");
  // No front.PNG is written here, yet the answer is an error and not a left-out file: the form of
  // the path is judged, not whether the file exists.
  ASSERT_FALSE(upper);
  // The path appears twice because the check puts it before the reader's detail, and that detail
  // already ends with it.
  EXPECT_EQ(detail(upper.error()),
            ".qor/previews/cmd-1/front.PNG: A preview path is outside the work project's preview folder: "
            ".qor/previews/cmd-1/front.PNG");
  // A missing, empty or linked file is only left out.
  p.dir.write(".qor/previews/cmd-1/empty.png", "");
  // The link's target is the image accepted above, so it is the link itself that makes the path
  // unusable.
  fs::create_symlink(p.dir / ".qor/previews/cmd-1/front.png", p.dir / ".qor/previews/cmd-1/link.png");
  for (const char* path : {".qor/previews/cmd-1/side.png", ".qor/previews/cmd-1/empty.png",
                           ".qor/previews/cmd-1/link.png"})
    EXPECT_EQ(check_preview_receipt(context, path), false) << path;
  // In call order, and without cmd-2/front.png or front.PNG: paths that fail with an error are not
  // added to the list.
  EXPECT_EQ(context.left_out, (std::vector<std::string>{".qor/previews/cmd-1/side.png", ".qor/previews/cmd-1/empty.png",
                                                        ".qor/previews/cmd-1/link.png"}));
}

// Dereferences the parse result unchecked, so the fixtures must be valid JSON.
Value data_of(std::string_view json) { return *support::json::parse(json); }

// Accepted answers: each part compares the whole `data` afterwards, so an unexpected change to
// another key would show too.
TEST(PreviewReceipts, ValidListsAreTrimmed) {
  Project p;
  p.png(".qor/previews/c/front.png");
  p.png(".qor/previews/c/back.png");
  p.png(".qor/previews/c/p1.png");

  // No previews at all: an empty list, nothing left out.
  Value none = data_of(R"({"x": 1})");
  // Command id "c" gives the prefix ".qor/previews/c/", which the paths in this test share.
  auto none_out = validate_preview_list(none, p.root(), "c");
  ASSERT_TRUE(none_out);
  EXPECT_TRUE(none_out->empty());
  // The `previews` key is added where the answer had none, and a null one becomes an empty list in
  // the next part.
  EXPECT_EQ(none, data_of(R"({"x": 1, "previews": []})"));
  Value null_previews = data_of(R"({"previews": null})");
  ASSERT_TRUE(validate_preview_list(null_previews, p.root(), "c"));
  EXPECT_EQ(null_previews, data_of(R"({"previews": []})"));

  // side.png and p2.png are never written, so they are the two missing files. The `z` numbers show
  // that a prefab keeps its other keys, and the bare 7 that an entry which is no object passes
  // through unchanged.
  Value data = data_of(R"({
    "previews": [{"view": "back", "path": ".qor/previews/c/back.png"},
                 {"view": "side", "path": ".qor/previews/c/side.png"},
                 {"view": "front", "path": ".qor/previews/c/front.png"}],
    "prefabs": [{"name": "a", "preview": ".qor/previews/c/p1.png", "z": 1},
                {"name": "b", "preview": ".qor/previews/c/p2.png", "z": 2},
                {"name": "c", "preview": "", "z": 3},
                {"name": "d", "preview": null, "z": 4},
                {"name": "e", "z": 5},
                7]})");
  auto out = validate_preview_list(data, p.root(), "c");
  ASSERT_TRUE(out) << detail(out.error());
  // Views come before prefabs in the list. The empty and null previews of "c" and "d" are removed
  // from their prefabs but not reported, since they name no file.
  EXPECT_EQ(*out, (std::vector<std::string>{".qor/previews/c/side.png", ".qor/previews/c/p2.png"}));
  // The remaining views keep the answer's order, back before front; they are not sorted.
  EXPECT_EQ(data, data_of(R"({
    "previews": [{"view": "back", "path": ".qor/previews/c/back.png"},
                 {"view": "front", "path": ".qor/previews/c/front.png"}],
    "prefabs": [{"name": "a", "preview": ".qor/previews/c/p1.png", "z": 1},
                {"name": "b", "z": 2}, {"name": "c", "z": 3}, {"name": "d", "z": 4}, {"name": "e", "z": 5}, 7]})"));
}

TEST(PreviewReceipts, EveryRefusal) {
  Project p;
  // The one file on disk. Cases that name it fail for another reason than a missing image.
  p.png(".qor/previews/c/front.png");
  // One sentence covers an unknown view, another letter case, an extra key and a repeated view.
  const std::string once = "Previews name each of front, side and back at most once.";
  // Pairs of an answer and its exact sentence. In the last one the path "y" lies outside the
  // command's folder as well, but the unknown view "x" is reported, so the view name is judged
  // before the path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"previews": {"view": "front"}})", "Previews are not a list."},
      {R"({"previews": "front"})", "Previews are not a list."},
      {R"({"previews": [3]})", "A preview has no view or path."},
      {R"({"previews": [{"view": "front"}]})", "A preview has no view or path."},
      {R"({"previews": [{"view": "front", "path": 4}]})", "A preview has no view or path."},
      {R"({"previews": [{"view": null, "path": ".qor/previews/c/front.png"}]})", "A preview has no view or path."},
      {R"({"previews": [{"view": "Front", "path": ".qor/previews/c/front.png"}]})", once},
      {R"({"previews": [{"view": "top", "path": ".qor/previews/c/front.png"}]})", once},
      {R"({"previews": [{"view": "front", "path": ".qor/previews/c/front.png", "size": 3}]})", once},
      {R"({"previews": [{"view": "front", "path": ".qor/previews/c/front.png"},
                        {"view": "front", "path": ".qor/previews/c/front.png"}]})", once},
      // A repeated view that was left out still counts as named.
      {R"({"previews": [{"view": "side", "path": ".qor/previews/c/gone.png"},
                        {"view": "side", "path": ".qor/previews/c/front.png"}]})", once},
      {R"({"previews": [{"view": "front", "path": ".qor/previews/other/front.png"}]})",
       "A preview belongs to another Bridge command: .qor/previews/other/front.png"},
      {R"({"prefabs": [{"preview": 3}]})", "A candidate preview is not a path."},
      {R"({"prefabs": [{"preview": ["x"]}]})", "A candidate preview is not a path."},
      {R"({"prefabs": [{"preview": ".qor/previews/d/p.png"}]})",
       "A preview belongs to another Bridge command: .qor/previews/d/p.png"},
      // Views are checked before prefabs.
      {R"({"prefabs": [{"preview": 3}], "previews": [{"view": "x", "path": "y"}]})", once},
  };
  for (const auto& [json, sentence] : cases) {
    // Parsed anew for each case because the validation edits `data` in place.
    Value data = data_of(json);
    auto out = validate_preview_list(data, p.root(), "c");
    ASSERT_FALSE(out) << json;
    EXPECT_EQ(out.error().code, "qor.wyk_production.receipt_invalid") << json;
    EXPECT_EQ(detail(out.error()), sentence) << json;
  }
}

}  // namespace
}  // namespace qor::host::preview_receipts_test
