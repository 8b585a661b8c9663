// The packages face's records: every key written, absent values as null.

#include "project-manager/vpm/package_records.h"

#include <gtest/gtest.h>

namespace qor::pm::vpm::package_records_test {
namespace {

using codec::encode_text;

// Whole texts are compared, so a renamed, missing or reordered key fails. Records without a line
// of their own, such as CatalogVersionV01, are covered inside the record that holds them.
TEST(PackageRecords, EveryKeyIsWrittenInOrder) {
  EXPECT_EQ(encode_text(RepoInfoV01{}), R"({"repoId":null,"name":null,"url":null,"localPath":null,"cached":false})");
  // Both flags are the opposite of their defaults, which shows that the stored values are written.
  EXPECT_EQ(encode_text(RepoInfoV02{"a", "A", "https://a.test/", "/p", true, false}),
            R"({"repoId":"a","name":"A","url":"https://a.test/","localPath":"/p","cached":true,"enabled":false})");
  EXPECT_EQ(encode_text(InstalledPackageV1{"p", "1.0.0", {"d"}}), R"({"packageId":"p","version":"1.0.0","dependencies":["d"]})");
  // An empty list is written as [], while the two absent optionals beside it become null.
  EXPECT_EQ(encode_text(InstalledListingV02{{InstalledPackageV02{"p", "1.0.0", {}, std::nullopt, std::nullopt}}, true}),
            R"({"packages":[{"packageId":"p","version":"1.0.0","dependencies":[],"latestVersion":null,)"
            R"("updateAvailable":null}],"cacheSourced":true})");
  const std::vector<CatalogVersionV01> versions{{"1.0.0", false, std::nullopt}, {"0.9.0", true, true}};
  // Stops before the closing brace because both catalog forms begin with this text: the first adds
  // only "}", the second adds cacheSourced and then closes.
  const std::string v1 = R"({"projectPath":"/pr","packageId":"p","displayName":null,"source":"local","installed":false,)"
                         R"("updateAvailable":null,"versions":[{"version":"1.0.0","yanked":false,"compatible":null},)"
                         R"({"version":"0.9.0","yanked":true,"compatible":true}])";
  EXPECT_EQ(encode_text(PackageCatalogV01{"/pr", "p", std::nullopt, PackageSource::local, false, std::nullopt, versions}),
            v1 + "}");
  EXPECT_EQ(encode_text(PackageCatalogV02{"/pr", "p", std::nullopt, PackageSource::local, false, std::nullopt, versions, false}),
            v1 + R"(,"cacheSourced":false})");
  // Three levels of records in one text; the version count appears as the bare number 3.
  EXPECT_EQ(encode_text(RepoCatalogV01{{RepoCatalogRepoV01{std::nullopt, std::nullopt, false,
                                                           {RepoCatalogPackageV01{"p", std::nullopt, "d", "2.0.0", 3}}}},
                                       false}),
            R"({"repos":[{"repoId":null,"name":null,"cached":false,"packages":[{"packageId":"p","displayName":null,)"
            R"("description":"d","latestVersion":"2.0.0","versionCount":3}]}],"cacheSourced":false})");
  EXPECT_EQ(encode_text(TemplateEntryV01{"t", "T"}), R"({"id":"t","name":"T"})");
  // A default preview still writes its four empty lists, and digest, being a plain string, becomes
  // "" where an optional would become null.
  EXPECT_EQ(encode_text(ChangePreviewV1{}),
            R"({"items":[],"conflicts":[],"removeLegacyFiles":[],"removeLegacyFolders":[],"destructive":false,"digest":""})");
  // Uses remove because install is the default kind and would not show that the field is read.
  EXPECT_EQ(encode_text(ChangeItemV1{ChangeKind::remove, "p", std::nullopt, "unused"}),
            R"({"kind":"remove","packageId":"p","version":null,"reason":"unused"})");
  EXPECT_EQ(encode_text(PackageRequestV1{"p", std::nullopt}), R"({"packageId":"p","version":null})");
}

}  // namespace
}  // namespace qor::pm::vpm
