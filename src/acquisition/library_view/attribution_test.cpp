// Product matching of local entries and attribution of stored copies to
// catalog products: the id and title predicates, the three phases of the
// attribution with reconcile proofs over real files, and the match basis and
// content verdict.

#include "acquisition/library_view/attribution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "acquisition/library_reconcile/reconcile_task.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::attribution_test {
namespace {

namespace fs = std::filesystem;
using bdl::ArtifactRole;
using bdl::CatalogProductSummary;
using bdl::LibraryCopyEvidence;
using bdl::WarehouseEntryCard;

// Without a title the product can be found by id or mapping but never by name, since
// `matches_product_title` needs a title to normalise.
CatalogProductSummary product(std::string id, std::optional<std::string> title = std::nullopt) {
  CatalogProductSummary p;
  p.product_id = std::move(id);
  p.title = std::move(title);
  return p;
}

// A digit run counts only when it equals the id's digits in full. "Item_12345v2" holds the run
// 12345, so it names booth:12345, but neither booth:1234, a mere prefix, nor booth:123456, which
// is longer. The shop:12345 case shows that bare digits work for "booth:" ids alone; other ids
// must appear whole.
TEST(LibraryMatching, MentionsProductId) {
  struct Case {
    std::vector<std::string> texts;
    std::string id;
    bool mentions;
  };
  const Case cases[] = {
      {{"Item_12345v2"}, "booth:12345", true},
      {{"Item_12345v2"}, "booth:1234", false},
      {{"Item_12345v2"}, "booth:123456", false},
      {{"Outfit 12345.unitypackage"}, "booth:12345", true},
      {{"12345"}, "booth:12345", true},
      {{"x123456"}, "booth:12345", false},
      {{"a", "see booth:12345!"}, "booth:12345", true},
      {{"\xd9\xa1" "12345\xd9\xa1"}, "booth:12345", true},  // Arabic-Indic digits end a run
      {{"v1234"}, "booth:1234", false},        // four digits: only the whole id
      {{"booth:1234 pack"}, "booth:1234", true},
      {{}, "booth:12345", false},
      {{"pack 12345"}, "shop:12345", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentions_product_id(c.texts, product(c.id)), c.mentions) << c.id << " " << c.texts.size();
  }
}

TEST(LibraryMatching, NamesAndTitles) {
  EXPECT_EQ(normalise_name_text("  Summer\t Outfit \u3000KIT "), "summer outfit kit");
  EXPECT_EQ(normalise_name_text(""), "");
  std::unordered_set<std::string> keys;
  // Three names give up to six keys, which collapse to four. "  My  Outfit " has no extension, so
  // name and stem agree, and ".zip" has no stem, so the whole name stands in. For the second name
  // only the stem drops "dir/", and only the last extension goes, leaving "hair set.v2".
  entry_name_keys({"  My  Outfit ", "dir/Hair Set.v2.unitypackage", ".zip"}, keys);
  EXPECT_EQ(keys, (std::unordered_set<std::string>{"my outfit", "dir/hair set.v2.unitypackage", "hair set.v2",
                                                   ".zip"}));
  // The title is normalised like the keys, so case and outer spaces don't matter, but the
  // comparison is equality: "My Outfit 2" fails although it starts with a key.
  EXPECT_TRUE(matches_product_title(keys, product("booth:1", " MY outfit")));
  EXPECT_FALSE(matches_product_title(keys, product("booth:1", "My Outfit 2")));
  EXPECT_FALSE(matches_product_title(keys, product("booth:1")));
  EXPECT_FALSE(matches_product_title({}, product("booth:1", "")));
}

// The digest repeats one character 64 times, so rows given the same `digest` character hold the
// same content. Tests set managed downloads, mappings and stored paths afterwards, where a case
// needs them.
LibraryCopyEvidence row(std::string copy, std::string item, char digest, ArtifactRole role = ArtifactRole::original) {
  LibraryCopyEvidence r;
  r.copy_id = std::move(copy);
  r.warehouse_item_id = std::move(item);
  r.artifact_sha256 = "sha256:" + std::string(64, digest);
  r.relative_path = r.copy_id + ".unitypackage";
  r.role = role;
  return r;
}

// `kind` decides whether a row's mapping may attribute it: that rule applies to downloaded items,
// not to imported ones.
WarehouseEntryCard item(std::string id, std::string kind, std::string name = "Entry") {
  WarehouseEntryCard e;
  e.warehouse_item_id = std::move(id);
  e.kind = std::move(kind);
  e.display_name = std::move(name);
  return e;
}

// Copy id -> the ids of the products the copy is attributed to.
std::map<std::string, std::set<std::string>> by_id(const CopyAttribution& attribution,
                                                   const std::vector<LibraryCopyEvidence>& rows,
                                                   const std::vector<CatalogProductSummary>& products) {
  // A copy without products gets no key at all, so an expected map asserts "not attributed" by
  // leaving the copy out. Indices are resolved against `products`, which must be the list the
  // attribution was computed with.
  std::map<std::string, std::set<std::string>> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const auto p : attribution.copy_products.of(r)) out[rows[r].copy_id].insert(products[p].product_id);
  }
  return out;
}

// The digests known to be the product's content.
std::set<std::string> contents_of(const CopyAttribution& attribution, std::uint32_t product) {
  std::set<std::string> out;
  for (const auto& [p, digest] : attribution.product_contents.entries()) {
    if (p == product) out.emplace(digest);
  }
  return out;
}

TEST(LibraryAttribution, DownloadsMappingsProofsAndGeneratedCopies) {
  test_support::TempDir dir;
  const auto products = std::vector{product("booth:1"), product("booth:2")};
  // d: a managed download of booth:1. m: a downloaded copy mapped to both.
  // i1..i4: imported copies of d's content (present, vouched present; present,
  // proof of another stamp; missing, proof for its path; named booth:2).
  auto d = row("d", "dl", 'a');
  d.managed_downloadable_id = 41;
  auto m = row("m", "dl2", 'b');
  // booth:9 is not among the listed products, so it drops out and m ends up with booth:1 and
  // booth:2.
  m.product_ids = {"booth:1", "booth:2", "booth:9"};
  auto i1 = row("i1", "imp1", 'a');
  auto i2 = row("i2", "imp2", 'a');
  auto i3 = row("i3", "imp3", 'a');
  auto i4 = row("i4", "imp4", 'a');
  auto changed = row("i5", "imp5", 'a');
  for (auto* r : {&i1, &i2, &i3, &i4, &changed}) {
    r->stored_path = (dir / r->copy_id).string();
    // i3 gets a path but no file, in line with its missing state below. The text written does not
    // hash to the rows' made-up digest; it is the proofs that vouch for these copies.
    if (r != &i3) test_support::write_file(r->stored_path, "bytes");
  }
  // imp6: two originals of booth:1 downloads; its generated copy follows them.
  auto o1 = row("o1", "imp6", 'c');
  o1.managed_downloadable_id = 50;
  auto o2 = row("o2", "imp6", 'd');
  o2.managed_downloadable_id = 51;
  auto vpm = row("v", "imp6", 'e', ArtifactRole::generated_vpm);
  // The vector copies the records, so every field must be set before this point. Its order fixes
  // the row numbers used later: i2 is 3, i3 is 4, i5 is 6.
  const std::vector rows{d, m, i1, i2, i3, i4, changed, o1, o2, vpm};
  const std::vector items{item("dl", "downloaded_material"), item("dl2", "downloaded_material"),
                          item("imp1", "imported_material"), item("imp2", "imported_material"),
                          item("imp3", "imported_material"), item("imp4", "imported_material"),
                          item("imp5", "imported_material"), item("imp6", "imported_material")};
  const DownloadableProducts downloadables{{41, "booth:1"}, {50, "booth:1"}, {51, "booth:1"}};
  std::vector<std::string_view> seen(rows.size(), COPY_PRESENT);
  seen[4] = COPY_MISSING;  // i3
  CopyStates states(rows, seen);
  std::map<std::string, ReconcileProof> proofs;
  auto warehouse = support::BeneathDir::open_root(support::RootName::named(dir.path()));
  ASSERT_TRUE(warehouse.has_value());
  // The result is dereferenced unchecked, so this may be called only for rows whose file was
  // written; the proof for i3 is built by hand instead.
  auto stamp = [&](const LibraryCopyEvidence& r) { return *take_reconcile_stamp(*warehouse, r); };
  proofs["i1"] = {"i1", stamp(i1), "present"};
  auto other = stamp(i2);
  // One differing field is enough for the stamp not to match, so i2 stays unattributed and keeps
  // its state, although its content is known to belong to booth:1.
  other.length += 1;
  proofs["i2"] = {"i2", other, "present"};
  proofs["i3"] = {"i3", {support::sha256_hex(i3.stored_path), i3.artifact_sha256, 5, {}, std::nullopt}, "present"};
  // This proof matches, yet i4 is not attributed: the metadata passed below names booth:2 for
  // imp4, while the copy's digest is known content of booth:1 only.
  proofs["i4"] = {"i4", stamp(i4), "present"};
  // The stamp matches but the outcome is "changed", so the proof updates the state of i5 without
  // attributing it to a product.
  proofs["i5"] = {"i5", stamp(changed), "changed"};
  auto attribution =
      attribute_copies_to_products(items, products, rows, downloadables, states, proofs, {{"imp4", "booth:2"}},
                                   &*warehouse);
  const std::map<std::string, std::set<std::string>> expected{
      {"d", {"booth:1"}},  {"m", {"booth:1", "booth:2"}}, {"i1", {"booth:1"}}, {"i3", {"booth:1"}},
      {"o1", {"booth:1"}}, {"o2", {"booth:1"}},           {"v", {"booth:1"}}};
  EXPECT_EQ(by_id(attribution, rows, products), expected);
  // The generated copy v goes to booth:1, yet its digest is not among the product's contents. i1
  // and i3 add nothing new, as they share d's digest.
  EXPECT_EQ(contents_of(attribution, 0),
            (std::set<std::string>{d.artifact_sha256, o1.artifact_sha256, o2.artifact_sha256}));
  // m is attributed to booth:2 by mapping, but a mapping does not make a digest known content of
  // the product.
  EXPECT_TRUE(contents_of(attribution, 1).empty());
  EXPECT_EQ(states.at(6), COPY_CHANGED);   // i5: the proof's outcome replaces "present"
  EXPECT_EQ(states.at(3), COPY_PRESENT);   // i2: another stamp, untouched
  EXPECT_EQ(states.at(4), COPY_MISSING);   // i3: attributed, still missing
}

// The generated copy gets the intersection of its originals' products, not the union. With a at
// booth:1 and b at booth:2 the intersection is empty, so v stays unattributed.
TEST(LibraryAttribution, GeneratedCopiesGetWhatEveryOriginalShares) {
  auto a = row("a", "imp", 'a');
  a.managed_downloadable_id = 1;
  auto b = row("b", "imp", 'b');
  b.managed_downloadable_id = 2;
  auto v = row("v", "imp", 'c', ArtifactRole::generated_vpm);
  auto items = std::vector{item("imp", "imported_material")};
  const std::vector rows{a, b, v};
  CopyStates states(rows, {COPY_PRESENT, COPY_PRESENT, COPY_PRESENT});
  const auto products = std::vector{product("booth:1"), product("booth:2")};
  auto attribution =
      attribute_copies_to_products(items, products, rows, {{1, "booth:1"}, {2, "booth:2"}}, states, {}, {});
  EXPECT_FALSE(attribution.copy_products.attributed(2));  // {1} and {2} share nothing
}

TEST(LibraryAttribution, EntryMatch) {
  // The order matters: `ProductContents` below refers to these products by index, 0 being
  // booth:12345 and 1 being booth:777.
  const std::vector products{product("booth:12345", "Summer Outfit"), product("booth:777", "Hair"),
                             product("booth:54321", "Other")};
  auto entry = item("w", "imported_material", "  SUMMER   outfit ");
  auto copy = row("c", "w", 'a');
  copy.relative_path = "files/pack.unitypackage";
  ProductContents contents;
  // `contents` is captured by reference, so each later assignment to it changes the verdict of the
  // following calls. While it is empty, no product has known content and the verdict is
  // "unverified".
  auto match = [&](const WarehouseEntryCard& e, std::vector<const LibraryCopyEvidence*> rows,
                   std::optional<std::string> named = std::nullopt) {
    return match_entry_product(e, rows, products, contents, named);
  };
  EXPECT_EQ(match(entry, {&copy}), (EntryMatch{"booth:12345", "name", "unverified"}));
  // A mapping outranks the name: the title still points to booth:12345, but the named product
  // wins.
  EXPECT_EQ(match(entry, {&copy}, "booth:777"), (EntryMatch{"booth:777", "mapping", "unverified"}));
  // A named product outside the catalog falls through to the other rules.
  EXPECT_EQ(match(entry, {&copy}, "booth:1"), (EntryMatch{"booth:12345", "name", "unverified"}));
  auto by_id = row("c2", "w", 'a');
  by_id.relative_path = "Outfit 12345.zip";
  // The entry is called "x" so that no title can match and the digits in the path decide alone.
  EXPECT_EQ(match(item("w", "imported_material", "x"), {&by_id}),
            (EntryMatch{"booth:12345", "product_id", "unverified"}));
  auto two = by_id;
  two.relative_path = "Outfit 12345 and 54321.zip";
  // Both digit runs name a listed product, and an ambiguous result gives no match rather than the
  // first hit.
  EXPECT_EQ(match(item("w", "imported_material", "x"), {&two}), std::nullopt);
  auto mapped = copy;
  mapped.product_ids = {"booth:777", "booth:12345"};
  EXPECT_EQ(match(entry, {&mapped}), std::nullopt);  // two mappings: no match, not even by name
  mapped.product_ids = {"booth:777", "booth:99"};
  // booth:99 is not listed, so one usable mapping remains and it decides.
  EXPECT_EQ(match(entry, {&mapped}), (EntryMatch{"booth:777", "mapping", "unverified"}));
  // The content verdict counts original copies only, and every one of them
  // must be known content of the product (index 0); another product's
  // content says nothing.
  const std::string other_digest = "sha256:" + std::string(64, 'b');
  // `ProductContents` keeps views of the digests, so the strings behind them must outlive it;
  // hence the named `other_digest` instead of a temporary.
  contents = ProductContents({{0, other_digest}});
  auto generated = row("g", "w", 'c', ArtifactRole::generated_vpm);
  EXPECT_EQ(match(entry, {&copy, &generated}), (EntryMatch{"booth:12345", "name", "different"}));
  contents = ProductContents({{0, copy.artifact_sha256}});
  // The original's digest is known content, and the generated copy's unknown digest is ignored.
  // Even a full match reads "unverified", as the only other verdict is "different".
  EXPECT_EQ(match(entry, {&copy, &generated}), (EntryMatch{"booth:12345", "name", "unverified"}));
  auto second = row("c3", "w", 'b');
  // The first original is known content but the second, with digest b, is not, and one such
  // original is enough for "different".
  EXPECT_EQ(match(entry, {&copy, &second}), (EntryMatch{"booth:12345", "name", "different"}));
  contents = ProductContents({{1, other_digest}});
  EXPECT_EQ(match(entry, {&copy}), (EntryMatch{"booth:12345", "name", "unverified"}));
  EXPECT_EQ(match(item("w", "imported_material", "nothing"), {}), std::nullopt);

  const std::string object =
      support::json::write_compact(source_match_object(products[1], {"bought", "gifts"}, "mapping", "unverified"));
  EXPECT_TRUE(object.starts_with(R"({"product":{"productId":"booth:777","title":"Hair",)")) << object;
  EXPECT_TRUE(object.ends_with(R"(},"sources":["bought","gifts"],"basis":"mapping","content":"unverified"})")) << object;
}

}  // namespace
}  // namespace qor::acquisition
