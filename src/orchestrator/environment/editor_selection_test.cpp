/*
 * Checks the editor decision and the failure text with tables of inputs and expected values, all
 * built in memory. Small helpers wrap the nested result types so that a row stays readable.
 * Results are compared as whole values, which covers both the chosen alternative and its content.
 */
#include "orchestrator/environment/editor_selection.h"

#include <gtest/gtest.h>

namespace qor::orchestrator::editor_selection_test {
namespace {

using Failure = EditorSelectionFailure;

// The text must parse, because the optional is dereferenced unchecked. The path keeps the text as
// given, while the version's own text is trimmed.
InstalledEditor editor(std::string_view version) {
  return {*parse_unity_version(version), "/e/" + std::string(version)};
}

EditorSelection unavailable(Failure::NotDetected f) { return {EditorSelection::Unavailable{Failure{f}}}; }
EditorSelection unavailable(Failure::NoProductionTarget f) { return {EditorSelection::Unavailable{Failure{f}}}; }
EditorSelection unavailable(Failure::DetectionFailed f) { return {EditorSelection::Unavailable{Failure{f}}}; }

TEST(EditorSelection, Decisions) {
  // The newer 2023 editor comes first, so the expected result shows that the class decides and not
  // the age.
  const std::vector<InstalledEditor> with_target{editor("2023.1.0f1"), editor("2022.3.22f1"), editor("2022.3.22f1")};
  // In the last row " 2022.03.22f1" has the same numbers as the target but a different spelling.
  // Classification compares the text, so it is turned down and listed in its trimmed form.
  const struct {
    const char* name;
    std::optional<std::string> configured;
    EditorListing listing;
    EditorSelection want;
  } cases[] = {
      {"configured wins", "/u/Unity", with_target, {EditorSelection::Configured{"/u/Unity"}}},
      {"configured over a failure", "", EditorsReadFailure{"x"}, {EditorSelection::Configured{""}}},
      {"first target found", std::nullopt, with_target, {EditorSelection::Found{with_target[1]}}},
      {"missing folder", std::nullopt, NoEditors{}, unavailable(Failure::NotDetected{})},
      {"read failure", std::nullopt, EditorsReadFailure{"Permission denied (os error 13)"},
       unavailable(Failure::DetectionFailed{"Permission denied (os error 13)"})},
      {"migration sources only", std::nullopt,
       std::vector<InstalledEditor>{editor("2022.3.6f1"), editor("2019.4.31f1")},
       unavailable(Failure::NoProductionTarget{{"2022.3.6f1", "2019.4.31f1"}})},
      {"a China build is not the target", std::nullopt,
       std::vector<InstalledEditor>{editor("2022.3.22f1c1"), editor(" 2022.03.22f1")},
       unavailable(Failure::NoProductionTarget{{"2022.3.22f1c1", "2022.03.22f1"}})},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_production_editor(c.configured, c.listing), c.want);
  }
}

TEST(EditorSelection, FailureText) {
  // The row with escapes passes the length 13 because its text holds a NUL, at which the string
  // constructor would otherwise stop. The row expecting a quoted system error needs the x
  // delimiter, since its text contains the sequence that ends a plain raw string. In the last row
  // é and 中 stay as they are, while the combining accent and the no-break space are escaped.
  const std::pair<Failure, std::string> cases[] = {
      {Failure{Failure::NotDetected{}}, "NotDetected"},
      {Failure{Failure::NoProductionTarget{{"2022.3.6f1", "2019.4.31f1"}}},
       R"(NoProductionTarget { observed_versions: ["2022.3.6f1", "2019.4.31f1"] })"},
      {Failure{Failure::NoProductionTarget{{}}}, "NoProductionTarget { observed_versions: [] }"},
      {Failure{Failure::DetectionFailed{"Permission denied (os error 13)"}},
       R"x(DetectionFailed { reason: "Permission denied (os error 13)" })x"},
      {Failure{Failure::DetectionFailed{std::string("q\"b\\n\nr\rt\tz\0e", 13)}},
       R"(DetectionFailed { reason: "q\"b\\n\nr\rt\tz\0e" })"},
      {Failure{Failure::DetectionFailed{"\x01\x7f\u00ad\u200b\u0301 \u00e9\u4e2d\u00a0"}},
       R"(DetectionFailed { reason: "\u{1}\u{7f}\u{ad}\u{200b}\u{301} é中\u{a0}" })"},
  };
  for (const auto& [failure, want] : cases) EXPECT_EQ(editor_selection_failure_text(failure), want);
}

}  // namespace
}  // namespace qor::orchestrator
