// The local input inventory over a real BDL store and generated archives.

#include "provider-host/wyk_production_adapter/local_inputs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "bdl-store/library_cards.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "provider-host/wyk_production_adapter/zip64_test_util.h"
#include "support/digest.h"
#include "tests/support/zip_craft.h"

namespace qor::host::local_inputs_test {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using test_support::CraftedEntry;
using test_support::craft_zip;

std::string detail_of(const orchestrator::AppErrorV1& error) { return testing::error_detail(error); }

// 0x0800 is flag bit 11, which marks the name as UTF-8; without it the inventory would decode the
// name as code page 437.
CraftedEntry utf8_entry(std::string name, std::string data = "pkg") {
  return {std::move(name), std::move(data), 8, 0x0800, std::nullopt, std::nullopt, std::nullopt};
}

std::vector<std::string> names_of(const std::vector<orchestrator::ProductionSource>& inputs) {
  std::vector<std::string> names;
  for (const auto& input : inputs) names.push_back(input.name);
  return names;
}

TEST(LocalInputs, EmbeddedSourceIdHashesTheEntryName) {
  // The digits are written out, not computed, so a change of the hash, of its length or of the
  // separator shows up here. Ids are matched again by later calls, as in the drift check, and must
  // stay the same for the same entry.
  EXPECT_EQ(embedded_source_id("cpy-1", "Pkg/Body.unitypackage"), "cpy-1-7664222d3b43207f62520621");
  // The backslash form is hashed as it stands and so gets an id other than that of the "/" form
  // above.
  EXPECT_EQ(embedded_source_id("cpy-1", "Pkg\\Body.unitypackage"),
            "cpy-1-" + support::sha256_hex("Pkg\\Body.unitypackage").substr(0, 24));
}

// One copy that is offered stands among others that each fail a test of the inventory. They must
// be passed over without failing the call, hence both the success check and the count of one.
TEST(LocalInputs, StandaloneCopiesAndWhatOffersNothing) {
  LibraryFixture lib;
  const std::string item = lib.item("Avatar");
  // The mixed case shows that the extension is compared without regard to case while the listed
  // name keeps its spelling.
  const auto avatar = lib.copy(item, "Avatar.UnityPackage", "avatar");
  lib.map_product(avatar.artifact_sha256, "booth:7");
  // The right extension and a real file, left out for its role alone.
  lib.copy(item, "generated/Gen.unitypackage", "gen", bdl::ArtifactRole::generated_vpm);
  // This path and the two other copy_at paths below lie beside the warehouse folder, not in it.
  lib.copy_at(item, "gone/Missing.unitypackage", lib.dir.path() / "nowhere.unitypackage",
              support::sha256_prefixed("missing"));
  fs::create_symlink(avatar.stored_path, lib.dir.path() / "link.unitypackage");
  lib.copy_at(item, "linked/Link.unitypackage", lib.dir.path() / "link.unitypackage", support::sha256_prefixed("l"));
  // Named like an archive but without an end record: it offers nothing, where a bad local header
  // in a readable archive would be an error.
  lib.copy(item, "broken.zip", "not a zip archive");
  lib.copy(item, "readme.txt", "text");
  lib.copy(item, "noext", "text");
  fs::create_directories(lib.dir.path() / "folder.unitypackage");
  lib.copy_at(item, "folder.unitypackage", lib.dir.path() / "folder.unitypackage", support::sha256_prefixed("d"));

  auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_TRUE(inputs.has_value()) << detail_of(inputs.error());
  ASSERT_EQ(inputs->size(), 1u);
  // Compared as a whole, so product ids and the stored path are covered too. The empty last field
  // marks a package file of its own.
  const orchestrator::ProductionSource want{avatar.copy_id, item, "Avatar", "Avatar.UnityPackage",
                                            {"booth:7"},      avatar.stored_path, std::nullopt};
  EXPECT_EQ((*inputs)[0], want);
}

TEST(LocalInputs, ArchiveEntriesByTheEntryTable) {
  LibraryFixture lib;
  const std::string item = lib.item("Outfit");
  // Five of these entries are offered: Body, Hair and the three with names outside ASCII. The
  // folder entries and readme.txt lack the suffix, and the others have it but are no plain
  // relative paths: a leading "/", a ":", the segments "..", "" and ".", and a NUL byte. The NUL
  // name is given its length, 17, because a plain literal would end at the NUL.
  const std::string bytes = craft_zip({
      utf8_entry("Pkg/"),
      utf8_entry("Pkg/Body.unitypackage"),
      utf8_entry("Pkg\\Hair.UNITYPACKAGE"),
      utf8_entry("readme.txt"),
      utf8_entry("Pkg/Folder.unitypackage/"),
      utf8_entry("/abs.unitypackage"),
      utf8_entry("C:/x.unitypackage"),
      utf8_entry("a/../b.unitypackage"),
      utf8_entry("a//b.unitypackage"),
      utf8_entry("./b.unitypackage"),
      utf8_entry(std::string("nul\0.unitypackage", 17)),
      // Without the UTF-8 flag a name is code page 437, valid UTF-8 or not.
      {"\x81" "ber.unitypackage", "pkg", 0, 0, std::nullopt, std::nullopt, std::nullopt},
      {"\xC3\xA9.unitypackage", "pkg", 0, 0, std::nullopt, std::nullopt, std::nullopt},
      utf8_entry("\xC3\xA9t\xC3\xA9.unitypackage"),
  });
  // The upper-case extension must still be taken for an archive.
  const auto archive = lib.copy(item, "Outfit.ZIP", bytes);

  auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_TRUE(inputs.has_value()) << detail_of(inputs.error());
  // Byte order: "\xC3\xA9" before "\xC3\xBC" before "\xE2".
  EXPECT_EQ(names_of(*inputs), (std::vector<std::string>{"Pkg/Body.unitypackage", "Pkg/Hair.UNITYPACKAGE",
                                                         "\u00E9t\u00E9.unitypackage", "\u00FCber.unitypackage",
                                                         "\u251C\u2310.unitypackage"}));
  const auto& hair = (*inputs)[1];
  // The shown name has "/" but the archive entry keeps its "\", and the id is made from the
  // latter.
  EXPECT_EQ(hair.archive_entry, "Pkg\\Hair.UNITYPACKAGE");
  EXPECT_EQ(hair.source_id, embedded_source_id(archive.copy_id, "Pkg\\Hair.UNITYPACKAGE"));
  EXPECT_EQ(hair.file_path, fs::path(archive.stored_path));
  EXPECT_EQ(hair.item_name, "Outfit");
  // Hashed from the decoded UTF-8 name, not from the single byte 81 the archive holds.
  EXPECT_EQ((*inputs)[3].source_id, embedded_source_id(archive.copy_id, "\u00FCber.unitypackage"));

  // The id follows the entry name, not the archive's content.
  const std::string before = (*inputs)[0].source_id;
  // Overwritten in place, so the store's record, with the digest of the old bytes, stays as it
  // was. The listing does not compare that digest and reads the new directory from disk.
  std::ofstream(archive.stored_path, std::ios::binary | std::ios::trunc)
      << craft_zip({utf8_entry("Pkg/Body.unitypackage", "other bytes")});
  inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_TRUE(inputs.has_value());
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].source_id, before);
}

TEST(LocalInputs, ExpandedDoublesGiveWayToTheirArchive) {
  LibraryFixture lib;
  const std::string item = lib.item("Pack");
  const auto archive = lib.copy(item, "Pack.zip", craft_zip({utf8_entry("Pkg/Body.unitypackage")}));
  // The double: same item, and its name after "expanded/" is the archive's copy id and entry name.
  lib.copy(item, "expanded/" + archive.copy_id + "/Pkg/Body.unitypackage", "pkg");
  // Lies in the same expanded folder, but the archive has no such entry, so dropping it would lose
  // the package.
  lib.copy(item, "expanded/" + archive.copy_id + "/Pkg/Other.unitypackage", "other");
  // The same path in another item is not a double.
  const std::string other = lib.item("Other");
  const auto elsewhere = lib.copy(other, "expanded/" + archive.copy_id + "/Pkg/Body.unitypackage", "pkg");

  auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_TRUE(inputs.has_value()) << detail_of(inputs.error());
  ASSERT_EQ(inputs->size(), 3u);
  // Item "Other" sorts before "Pack". Within "Pack", "Pkg/..." comes before "expanded/..." because
  // "P" (50 hex) is a smaller byte than "e" (65 hex).
  EXPECT_EQ((*inputs)[0].source_id, elsewhere.copy_id);
  EXPECT_EQ((*inputs)[1].name, "Pkg/Body.unitypackage");
  EXPECT_TRUE((*inputs)[1].archive_entry.has_value());
  EXPECT_EQ((*inputs)[2].name, "expanded/" + archive.copy_id + "/Pkg/Other.unitypackage");
}

TEST(LocalInputs, OrderIsByteOrderAndRemovedItemsOfferNothing) {
  LibraryFixture lib;
  // Added in an order that differs from the expected one, both for the items and for the copies of
  // "B", so insertion order cannot pass for sorting.
  const std::string lower = lib.item("a");
  lib.copy(lower, "z.unitypackage", "1");
  const std::string upper = lib.item("B");
  lib.copy(upper, "y.unitypackage", "2");
  lib.copy(upper, "x.unitypackage", "3");
  const std::string removed = lib.item("Removed", "imported_material");
  lib.copy(removed, "r.unitypackage", "4");
  // From here the item's id is among the removed ones, which list_local_inputs skips before it
  // looks at any copy.
  ASSERT_TRUE(bdl::remove_local_entries(*lib.store, {"0.1", {removed}}, "cmd-1", "2026-01-02T03:04:05.006Z"));

  auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_TRUE(inputs.has_value()) << detail_of(inputs.error());
  // The item name decides first: "B" (42 hex) is below "a" (61 hex), so x and y of "B" precede z
  // of "a".
  EXPECT_EQ(names_of(*inputs), (std::vector<std::string>{"x.unitypackage", "y.unitypackage", "z.unitypackage"}));
  EXPECT_EQ((*inputs)[0].item_name, "B");
}

TEST(LocalInputs, Limits) {
  LibraryFixture lib;
  const std::string item = lib.item("Many");
  std::vector<CraftedEntry> entries;
  // Each entry is an empty package, so this one archive fills the inventory to exactly
  // MAX_LOCAL_INPUTS, which must still pass.
  for (int i = 0; i < 4096; ++i) entries.push_back({"p" + std::to_string(i) + ".unitypackage", "", 0, 0x0800});
  const auto archive = lib.copy(item, "Many.zip", craft_zip(entries));
  auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_TRUE(inputs.has_value()) << detail_of(inputs.error());
  EXPECT_EQ(inputs->size(), 4096u);

  // The 4097th input comes from a standalone copy: the limit is on the whole inventory, not on one
  // archive.
  lib.copy(item, "One.unitypackage", "one");
  inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  ASSERT_FALSE(inputs.has_value());
  EXPECT_EQ(inputs.error().code, "qor.wyk_production.library_too_large");
  EXPECT_EQ(detail_of(inputs.error()), "Too many local package inputs; narrow the library before selecting.");

  // A library of its own, since the first one is already over the input limit and would add its
  // own error.
  LibraryFixture big;
  const std::string huge = big.item("Huge");
  std::vector<CraftedEntry> many;
  // One entry more than MAX_INSPECTED_ARCHIVE_ENTRIES. The names need no package suffix, because
  // the count is tested before any name is read.
  for (int i = 0; i < 100001; ++i) many.push_back({"e" + std::to_string(i), "", 0, 0});
  // The plain ZIP end record counts entries in 16 bits, at most 65535, so this many need the ZIP64
  // end records.
  big.copy(huge, "Huge.zip", testing::with_zip64_end(craft_zip(many), many.size()));
  inputs = list_local_inputs(*big.store, big.trees().warehouse);
  ASSERT_FALSE(inputs.has_value());
  EXPECT_EQ(inputs.error().code, "qor.wyk_production.archive_too_large");
  EXPECT_EQ(detail_of(inputs.error()), "Archive has too many entries to inspect.");
}

TEST(LocalInputs, ABrokenLocalHeaderFailsTheWholeList) {
  LibraryFixture lib;
  const std::string item = lib.item("Bad");
  lib.copy(item, "Good.unitypackage", "good");
  std::string bytes = craft_zip({utf8_entry("Body.unitypackage"), utf8_entry("readme.txt")});
  // The second entry's local header signature no longer holds.
  const std::size_t second = bytes.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(second, std::string::npos);
  // Only the local header is changed. The central directory stays readable, so the archive is not
  // skipped as damaged but fails in the walk. The entry hit is readme.txt: headers of entries that
  // are no packages count too.
  bytes[second + 3] = '\x05';
  lib.copy(item, "Bad.zip", bytes);
  auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
  // Good.unitypackage is sound, yet no partial list comes back.
  ASSERT_FALSE(inputs.has_value());
  EXPECT_EQ(inputs.error().code, "qor.wyk_production.source_invalid");
  EXPECT_NE(detail_of(inputs.error()).find("Bad.zip"), std::string::npos);
}

// A damaged central directory makes its archive offer nothing; the good
// copies beside it are still listed.
TEST(LocalInputs, ADamagedCentralDirectorySkipsItsArchive) {
  const std::string good = craft_zip({utf8_entry("Body.unitypackage"), utf8_entry("Hair.unitypackage")});
  const std::string central_sig("PK\x01\x02", 4);
  // Searching again from 4 bytes after the first match finds the second central entry, so each
  // damage below leaves the first entry whole.
  const std::size_t second_central = good.find(central_sig, good.find(central_sig) + 4);
  ASSERT_NE(second_central, std::string::npos);
  struct Damage {
    const char* what;
    std::size_t at;  // byte of the second central entry changed
    char value;
  };
  // Offsets are those of a ZIP central header: sizes at 20 and 24, name length at 28, extra length
  // at 30, low byte first. Setting a high byte to 7f makes a length of at least 32512; the 17-byte
  // name "Hair.unitypackage" then claims 32529 bytes, far past the end of the directory.
  const Damage damages[] = {
      {"signature of the second central entry", second_central + 3, '\x09'},
      {"name length past the directory", second_central + 29, '\x7f'},
      {"extra field length past the directory", second_central + 31, '\x7f'},
      // Sizes say "in the ZIP64 field", which the entry does not carry.
      {"ZIP64 size without its field", second_central + 20, '\xff'},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string bytes = good;
    if (damage.at == second_central + 20) {
      // The ZIP64 marker is a whole field of ff bytes, so both 4-byte sizes are filled, not just
      // the one byte the table names.
      for (std::size_t i = 20; i < 28; ++i) bytes[second_central + i] = '\xff';
    } else {
      bytes[damage.at] = damage.value;
    }
    // A new library in each round, so that copies of an earlier damage do not add to the list.
    LibraryFixture lib;
    const std::string item = lib.item("Mixed");
    const auto standalone = lib.copy(item, "Good.unitypackage", "good");
    const auto archive = lib.copy(item, "Good.zip", craft_zip({utf8_entry("Pkg/Inner.unitypackage")}));
    lib.copy(item, "Damaged.zip", bytes);
    auto inputs = list_local_inputs(*lib.store, lib.trees().warehouse);
    ASSERT_TRUE(inputs.has_value()) << detail_of(inputs.error());
    // Body.unitypackage is missing although its own central entry is whole: one bad entry rules
    // out the entire archive, while the archive beside it is still read.
    EXPECT_EQ(names_of(*inputs), (std::vector<std::string>{"Good.unitypackage", "Pkg/Inner.unitypackage"}));
    EXPECT_EQ((*inputs)[0].source_id, standalone.copy_id);
    EXPECT_EQ((*inputs)[1].source_id, embedded_source_id(archive.copy_id, "Pkg/Inner.unitypackage"));
  }
}

TEST(LocalInputs, MapByKeyKeepsTheLaterOfOneId) {
  // Same id, different name and path, so the one that was kept can be told apart.
  orchestrator::ProductionSource first{"s", "i", "A", "a.unitypackage", {}, "/a", std::nullopt};
  orchestrator::ProductionSource second{"s", "i", "A", "b.unitypackage", {}, "/b", std::nullopt};
  const auto by_id = map_local_inputs_by_key({first, second});
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id.at("s").name, "b.unitypackage");
}

}  // namespace
}  // namespace qor::host::local_inputs_test
