// The written form of the three project state documents and the one reader
// they share: what is absent, present or unreadable.
#include "project-manager/project_state_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "project-manager/mutation_marker.h"
#include "project-manager/project_identity.h"
#include "project-manager/project_lock.h"
#include "project-manager/project_state_test_util.h"
#include "tests/support/hostile_files.h"

namespace qor::pm::project_state_files_test {
namespace {

namespace fs = std::filesystem;
using testing::kIdentityText;
using testing::kLockText;
using testing::kMarkerText;
using Kind = DocumentState<LockEnvelopeV1>::Kind;

// Compares whole files byte for byte, so a change of indentation, key order or final line break in
// a writer fails here even if the reader would still accept the result.
TEST(ProjectStateFiles, WrittenForms) {
  testing::TempProject dir;
  // The guard has to stay alive while the file is read, because dropping it empties project.lock.
  auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(testing::read_file(dir.qor("project.lock")), kLockText);

  auto marker = write_mutation_marker(dir.root(), "material_intake", testing::provider_holder());
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(testing::read_file(dir.qor("pending-mutation.json")), kMarkerText);

  ASSERT_TRUE(write_project_identity(dir.root(), {1, "2024-01-01T00:00:00.000Z", std::nullopt}));
  EXPECT_EQ(testing::read_file(dir.qor("project.json")), kIdentityText);
  // The quotes and the line break must come out escaped, while the three UTF-8 bytes of the last
  // character are written as they are.
  ASSERT_TRUE(write_project_identity(dir.root(), {1, "2024-01-01T00:00:00.000Z", "hi \"there\"\n\xE3\x81\x82"}));
  EXPECT_EQ(testing::read_file(dir.qor("project.json")),
            "{\n"
            "  \"identityVersion\": 1,\n"
            "  \"markedAt\": \"2024-01-01T00:00:00.000Z\",\n"
            "  \"note\": \"hi \\\"there\\\"\\n\xE3\x81\x82\"\n"
            "}");
}

// Replaces the first `from` in `text`; the case must fit the document.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is changed. A pattern that is not found fails the test, as the case would
  // otherwise run on the unchanged document.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE does not stop the function, and replace() at npos would throw, hence the second
  // check.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The first line after the opening brace, i.e. the version member.
std::string first_member(const std::string& text) { return text.substr(2, text.find('\n', 2) - 2); }

// One state file under test: `written` is its valid text, from which the cases derive their broken
// or altered variants.
struct File {
  const char* name;
  std::string_view written;
  // The reader of this file, reduced to the kind it found.
  std::function<Kind(const fs::path&)> read;
};

// The three files and their readers.
std::vector<File> state_files() {
  // Kind is nested in the DocumentState template, so each document type has its own enum; the
  // casts bring the other two to the lock's Kind by value.
  return {
      {"project.lock", kLockText,
       [](const fs::path& p) {
         // A project folder that cannot be opened counts as absent here, so a missing project
         // gives the same answer as a missing file.
         auto project = support::BeneathDir::open_root(support::RootName::named(p));
         return project ? read_state_document<LockEnvelopeV1>(*project, ".qor/project.lock").kind
                        : DocumentState<LockEnvelopeV1>::Kind::absent;
       }},
      {"pending-mutation.json", kMarkerText,
       [](const fs::path& p) { return static_cast<Kind>(read_mutation_marker(support::RootName::named(p)).kind); }},
      {"project.json", kIdentityText,
       [](const fs::path& p) { return static_cast<Kind>(read_project_identity(support::RootName::named(p)).kind); }},
  };
}

// Runs every case against each of the three files. Most cases alter the valid text in a single
// place, so that the alteration alone decides the result.
TEST(ProjectStateFiles, OneReaderForAllThree) {
  const auto files = state_files();
  // A number that truncates to an accepted one when its range is not checked:
  // the pid of a holder, the identity's version.
  const auto out_of_range = [](const File& f) {
    // Cut to 32 bits, 4294967297 (2^32 + 1) would become 1, the accepted version, and 4294967296
    // (2^32) would become pid 0.
    return f.written == kIdentityText ? replaced(std::string(f.written), "\"identityVersion\": 1", "\"identityVersion\": 4294967297")
                                      : replaced(std::string(f.written), "\"pid\": 42", "\"pid\": 4294967296");
  };
  const auto largest = [](const File& f) {
    // 4294967295 is 2^32 - 1, the top of the accepted range. The identity's number is its version,
    // which has to be 1, so its text stays unchanged.
    return f.written == kIdentityText ? std::string(f.written)
                                      : replaced(std::string(f.written), "\"pid\": 42", "\"pid\": 4294967295");
  };
  const auto not_integer = [](const File& f) {
    const std::string text(f.written);
    // 1.0 equals 1 in value, so the refusal comes from how the number is written.
    return replaced(text, ": 1,", ": 1.0,");
  };
  const auto wrong_type = [](const File& f) {
    // The identity gets a number where a string is due, the other two a string where a number is
    // due.
    return f.written == kIdentityText ? replaced(std::string(f.written), "\"2024-01-01T00:00:00.000Z\"", "20240101")
                                      : replaced(std::string(f.written), "\"pid\": 42", "\"pid\": \"42\"");
  };
  const auto missing_key = [](const File& f) {
    // The pattern takes in the comma and the line break, so what remains is still valid JSON and
    // only the missing key can cause the refusal.
    return f.written == kIdentityText ? replaced(std::string(f.written), "  \"markedAt\": \"2024-01-01T00:00:00.000Z\",\n", "")
                                      : replaced(std::string(f.written), "    \"profile\": \"default\",\n", "");
  };
  // `content` is a function of the file, so that one case can fit three different documents.
  struct Case {
    const char* what;
    std::optional<std::function<std::string(const File&)>> content;  // none: no file
    Kind expected;
  };
  // The extra key holds a nested array and object, so skipping it means skipping a whole value. In
  // the invalid UTF-8 case, C3 opens a two-byte sequence that 28 cannot continue; the literal is
  // split before "24" because a hex escape would otherwise swallow those digits.
  const Case cases[] = {
      {"as written", [](const File& f) { return std::string(f.written); }, Kind::present},
      {"absent file", std::nullopt, Kind::absent},
      {"version 2", [](const File& f) { return replaced(std::string(f.written), "\": 1,", "\": 2,"); }, Kind::unreadable},
      {"extra key", [](const File& f) { return replaced(std::string(f.written), "{\n", "{\n  \"extra\": [1, {\"x\": null}],\n"); },
       Kind::present},
      {"empty file", [](const File&) { return std::string(); }, Kind::unreadable},
      {"partial document", [](const File& f) { return std::string(f.written.substr(0, f.written.size() / 2)); },
       Kind::unreadable},
      {"byte-order mark", [](const File& f) { return "\xEF\xBB\xBF" + std::string(f.written); }, Kind::unreadable},
      {"repeated key",
       [](const File& f) {
         const std::string text(f.written);
         // first_member starts after the brace and its line break and stops before the next one,
         // so for the identity it gives the line `"identityVersion": 1,` with its indentation. The
         // document then holds that line twice with equal values, and the repetition alone is at
         // fault.
         return replaced(text, "{\n", "{\n" + first_member(text) + "\n");
       },
       Kind::unreadable},
      {"number out of range", out_of_range, Kind::unreadable},
      {"largest number", largest, Kind::present},
      {"number not an integer", not_integer, Kind::unreadable},
      {"wrong type", wrong_type, Kind::unreadable},
      {"missing key", missing_key, Kind::unreadable},
      {"white space after", [](const File& f) { return std::string(f.written) + "\n \t\r\n"; }, Kind::present},
      {"text after", [](const File& f) { return std::string(f.written) + "\n{}"; }, Kind::unreadable},
      {"invalid UTF-8", [](const File& f) { return replaced(std::string(f.written), "2024", "\xC3\x28" "24"); },
       Kind::unreadable},
      {"not JSON", [](const File&) { return std::string("locked"); }, Kind::unreadable},
  };
  for (const File& f : files) {
    testing::TempProject dir;
    // This has to come before the loop, which creates ".qor".
    EXPECT_EQ(f.read(dir.project()), Kind::absent) << f.name << ": absent folder";
    for (const Case& c : cases) {
      // Clears what the previous case left; the "absent file" case writes nothing and depends on
      // it. In the first round there is nothing to remove, which is no error.
      fs::remove(dir.qor(f.name));
      // With the folder in place, "absent file" tests a missing file and not a missing folder.
      fs::create_directories(dir.project() / ".qor");
      if (c.content) testing::write_file(dir.qor(f.name), (*c.content)(f));
      EXPECT_EQ(f.read(dir.project()), c.expected) << f.name << ": " << c.what;
    }
  }
}

// What another program may leave under a state file's name (a FIFO nobody
// writes, a link to /dev/zero or to a good document elsewhere, a file past
// any document's size) is unreadable, at once and without filling memory.
TEST(ProjectStateFiles, AHostileFileIsUnreadable) {
  const auto files = state_files();
  for (const File& f : files) {
    for (const auto& c : test_support::hostile_cases()) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      // A new project for each case keeps a planted link or FIFO out of the way of the next one.
      testing::TempProject dir;
      // The planted content is the valid text, so a link that was followed to it would read as
      // present and fail the test.
      test_support::plant_hostile_file(dir.qor(f.name), c.kind, std::string(f.written));
      if (c.kind == test_support::HostileFile::oversized) {
        // Past the limit, yet a valid document were it read whole.
        testing::write_file(dir.qor(f.name), std::string(f.written) +
                                                 std::string(STATE_DOCUMENT_MAX_BYTES + 1 - f.written.size(), ' '));
      }
      EXPECT_EQ(f.read(dir.project()), Kind::unreadable);
    }
    // A document of exactly the limit is read.
    testing::TempProject dir;
    // The padding brings the total to 65536 bytes, against 65537 in the oversized case above.
    // White space after the object is allowed, so the size is all that separates the two results.
    testing::write_file(dir.qor(f.name),
                        std::string(f.written) + std::string(STATE_DOCUMENT_MAX_BYTES - f.written.size(), ' '));
    EXPECT_EQ(f.read(dir.project()), Kind::present) << f.name;
  }
}

TEST(ProjectStateFiles, NoteMayBeMissingOrNull) {
  testing::TempProject dir;
  // Compact JSON is accepted too: the indented layout binds the writers, not the reader. The value
  // "m" shows that the form of the time is not checked.
  testing::write_file(dir.qor("project.json"), R"({"identityVersion":1,"markedAt":"m"})");
  auto read = read_project_identity(dir.root());
  ASSERT_EQ(read.kind, ProjectIdentityState::Kind::present);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(*read.document, (QorProjectIdentityV1{1, "m", std::nullopt}));
  // Here `note` comes before the version, so the order of keys must not matter.
  testing::write_file(dir.qor("project.json"), R"({"note":"n","identityVersion":1,"markedAt":"m"})");
  read = read_project_identity(dir.root());
  ASSERT_EQ(read.kind, ProjectIdentityState::Kind::present);
  EXPECT_EQ(read.document->note, "n");
  // A folder where the file should be cannot be read: not absent.
  fs::remove(dir.qor("project.json"));
  // The file has to be removed first, since create_directories fails where a regular file holds
  // the name.
  fs::create_directories(dir.qor("project.json"));
  EXPECT_EQ(read_project_identity(dir.root()).kind, ProjectIdentityState::Kind::unreadable);
}

}  // namespace
}  // namespace qor::pm
