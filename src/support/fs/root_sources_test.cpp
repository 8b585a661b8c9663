// The door's deriving functions: each derives a source's text by the rule
// written beside it, and gives nothing where the rule gives no folder.

#include "support/fs/root_sources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/source_texts.h"

namespace qor::support::root_sources_test {
namespace {

using testing::SourceTexts;

std::optional<ConfiguredText> variable(const char* text) {
  if (text == nullptr) return std::nullopt;
  return SourceTexts::configured(text);
}

TEST(RootSources, XdgDataHomeFollowsXdgsRule) {
  struct Case {
    const char* xdg_data_home;
    const char* home;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u/", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},          // set but empty: the default
      {"relative/data", "/home/u", "/home/u/.local/share"},  // not absolute: the default
      {"/d\xff", "/home/u", "/home/u/.local/share"},     // not UTF-8: the default
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {nullptr, "home/u", std::nullopt},                 // never a relative folder
      {"rel", "rel", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = EnvironmentReader::xdg_data_home(variable(c.xdg_data_home), variable(c.home));
    ASSERT_EQ(got.has_value(), c.folder.has_value()) << (c.xdg_data_home ? c.xdg_data_home : "-") << " "
                                                     << (c.home ? c.home : "-");
    if (got) {
      EXPECT_EQ(got->text(), *c.folder);
    }
  }
}

TEST(RootSources, EntryInFolderTakesOneListedName) {
  const auto folder = SourceTexts::settings("/projects");
  EXPECT_EQ(SettingsReading::entry_in_folder(folder, "Avatar")->text(), "/projects/Avatar");
  EXPECT_EQ(SettingsReading::entry_in_folder(SourceTexts::settings("/projects/"), "A b")->text(), "/projects/A b");
  EXPECT_EQ(SettingsReading::entry_in_folder(folder, "\xff")->text(), "/projects/\xff");  // bytes as listed
  for (const char* name : {"", ".", "..", "a/b", "/etc", "../x"})
    EXPECT_FALSE(SettingsReading::entry_in_folder(folder, name)) << name;
  EXPECT_FALSE(SettingsReading::entry_in_folder(folder, std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace qor::support::root_sources_test
