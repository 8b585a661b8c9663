#pragma once
// The texts a root may be named from, each typed by the source that gave it,
// so that a namer (a library's roots.cpp) takes only the source it names
// from. A type of this file is made only by the reader of its source; a path
// the code joined is none of them, and naming it does not compile: anything
// inside a tree is reached from the tree's open root instead.
//
// The text is kept exactly as the source gave it (RootName::named uses a
// name as given). Each maker is an out-of-line function of its reader. Every
// maker that takes its text (or a part of one) from its caller is held by the
// build's door check (scripts/check-fs-door, HELD_MAKERS) to its readers,
// each named there by its whole symbol and its file: a call from any other
// function, from an overload, or from a function of the same name in another
// file fails the build's tests, and so does a listed reader that takes a
// text or a callable (a reader reads its source itself, or takes the
// source's own type: the decoded request, a record as read back, the
// settings as parsed, an EnvironmentLookup, or a type of this file; the
// command line's readers take the argument list their entry made, which the
// check cannot tell from another list). What the check cannot see is what a reader's own body does
// with what its source gave (a join written inside a reader), and the texts
// inside a structure a reader takes: those are the reader's, reviewed where
// it is written. A text derived from a source goes through a deriving
// function of this file, whose rule is written beside it.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support {

class ConfigurationReader;
class EnvironmentReader;
class RequestDecoding;
class RecordReading;
class SettingsReading;
class SystemRecords;

namespace testing {
class SourceTexts;  // tests/support/source_texts.h: test code's maker of every source type
}

// A name the program's own text fixes (a variable's, a request member's, an
// option's): made only from a string literal, at compile time, so that a
// reader taking one is handed no text its caller built.
class FixedName {
 public:
  template <std::size_t N>
  consteval FixedName(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: a literal converts
  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// A value the running program's configuration gave: its command line or its
// environment.
class ConfiguredText {
 public:
  ConfiguredText() = default;  // no text (a variable left unset): names no root that opens
  const std::string& text() const noexcept { return text_; }
  bool operator==(const ConfiguredText&) const = default;

 private:
  friend class ConfigurationReader;
  friend class EnvironmentReader;
  friend class EnvironmentLookup;
  friend class testing::SourceTexts;
  explicit ConfiguredText(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the argument's or variable's bytes, unchanged
};

// A parameter of a request the program decoded (a frame's member).
class RequestText {
 public:
  RequestText() = default;  // no text: names no root that opens
  const std::string& text() const noexcept { return text_; }
  bool operator==(const RequestText&) const = default;

 private:
  friend class RequestDecoding;
  friend class testing::SourceTexts;
  explicit RequestText(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the member's text as received
};

// A field of a record the program stored and read back (a journal entry, a
// task's parameters, an inspection's binding).
class RecordText {
 public:
  RecordText() = default;  // no text: names no root that opens
  const std::string& text() const noexcept { return text_; }
  bool operator==(const RecordText&) const = default;

 private:
  friend class RecordReading;
  friend class testing::SourceTexts;
  explicit RecordText(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the field's text as stored
};

// An entry of another program's settings (a project manager's project list,
// the VPM settings' package folders), as that program wrote it.
class SettingsText {
 public:
  const std::string& text() const noexcept { return text_; }

 private:
  friend class SettingsReading;
  friend class testing::SourceTexts;
  explicit SettingsText(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the entry's text as the settings file stores it
};

// What the system records about the running program (the link
// /proc/self/exe to its own executable), as the kernel reports it.
class SystemText {
 public:
  const std::string& text() const noexcept { return text_; }

 private:
  friend class SystemRecords;
  friend class testing::SourceTexts;
  explicit SystemText(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the name as the system reported it
};

// The reader of the system's record of the running program: a maker of
// SystemText.
class SystemRecords {
 public:
  // The running program's own executable as /proc/self/exe names it; the
  // errno when the link cannot be read.
  static std::expected<SystemText, int> own_executable();
  // The folder that holds the executable `file` names: its text up to the
  // last separator; nothing when the name has no folder of its own.
  static std::optional<SystemText> folder_holding(const SystemText& file);
  // The home folder of the account the process runs as (its effective user)
  // as the system's user database records it; nothing when it has no record
  // or the record gives no folder.
  static std::optional<SystemText> account_home();
  // The program's own fixed folder `fixed_path` (a relative path of the
  // program's own, such as ".local/share": no leading separator, no "..")
  // inside the folder `base` the system reported.
  static SystemText default_below(const SystemText& base, std::string_view fixed_path);
};

// The reader of the program's command line: a maker of ConfiguredText.
class ConfigurationReader {
 public:
  // The argument that follows the first argument equal to `option` among
  // `args` (the program's arguments as its entry received them, the command
  // word included); nothing when `option` is absent or is the last argument.
  static std::optional<ConfiguredText> argument_after(const std::vector<std::string>& args, std::string_view option);
  // The argument at `index` among `args` (as above); nothing past the end.
  static std::optional<ConfiguredText> argument_at(const std::vector<std::string>& args, std::size_t index);
  // The folder that holds the file `file` names (a database or an output
  // file given by its path): its text up to the last separator, as named
  // ("/" for a file at the top, "." for a bare name). The folder's names are
  // the configuration's, as the file's are.
  static ConfiguredText folder_holding(const ConfiguredText& file);
  // The folder that holds the configured folder `folder` (the warehouse
  // root), for the folders the program places beside it: its last name
  // taken off as support::folder_holding does (trailing separators and "."
  // names not counted as names).
  static ConfiguredText folder_beside(const ConfiguredText& folder);
  // The program's own folder `fixed_name` (one name, no separator) beside
  // the configured folder `folder`: in folder_beside(folder).
  static ConfiguredText sibling_named(const ConfiguredText& folder, std::string_view fixed_name);
  // The folder in which the configured folder `folder`'s own last name is
  // resolved (a folder the program makes there, such as the named mutexes'):
  // its text without trailing separators and "." names (as
  // support::without_trailing_dots), then up to its last separator as
  // folder_holding gives it ("/" for a folder at the top, "." for a bare
  // name; a last name ".." is kept as the last name).
  static ConfiguredText folder_above(const ConfiguredText& folder);
};

// The reader of the process environment: a maker of ConfiguredText.
class EnvironmentReader {
 public:
  // The variable `name` as the environment holds it; nothing when unset.
  static std::optional<ConfiguredText> value(const std::string& name);
  // The variable `name` when set and not empty, else `fallback` (a default
  // the program itself fixes, such as "/tmp").
  static ConfiguredText value_or(const std::string& name, std::string_view fallback);
  // The program's own default folder `fixed_name` (one name, or a fixed
  // relative path of the program's own such as ".local/share": no leading
  // separator, no "..") inside the folder `base` the environment gave, such
  // as "QOR" in $LOCALAPPDATA: the environment's folder with the program's
  // fixed name.
  static ConfiguredText default_below(const ConfiguredText& base, std::string_view fixed_name);
  // The XDG data folder from the environment's two variables as read (each
  // nothing when unset): `xdg_data_home` when it is valid UTF-8 and an
  // absolute path, else XDG's default `.local/share` in `home` when that is
  // valid UTF-8 and an absolute path (joined as default_below joins);
  // nothing when neither gives an absolute folder.
  static std::optional<ConfiguredText> xdg_data_home(const std::optional<ConfiguredText>& xdg_data_home,
                                                     const std::optional<ConfiguredText>& home);
};

// The faces' lookup of the environment's variables: the process environment,
// or (test code only: SourceTexts::environment) a world of the test's. Its
// values are the configuration's texts; the world constructor is private and
// the door check holds it to no function of the programs.
class EnvironmentLookup {
 public:
  EnvironmentLookup() = default;  // the process environment
  // The variable `name`'s raw value, or nothing when unset.
  std::optional<std::string> operator()(std::string_view name) const;
  // The variable `name` as the configuration's text, or nothing when unset.
  std::optional<ConfiguredText> configured(FixedName name) const;

 private:
  friend class testing::SourceTexts;
  using World = std::function<std::optional<std::string>(std::string_view name)>;
  explicit EnvironmentLookup(World world);
  World world_;  // empty: the process environment
};

// The request decoders' maker of RequestText: called where a route reads a
// frame's member, with that member's text.
class RequestDecoding {
 public:
  static RequestText parameter(std::string text);
};

// The store readers' maker of RecordText: called where a stored record's
// field is read back, with that field's text.
class RecordReading {
 public:
  static RecordText field(std::string text);
};

// The readers of other programs' settings: their maker of SettingsText,
// called with an entry's text as read from the settings file.
class SettingsReading {
 public:
  static SettingsText entry(std::string text);
  // A folder the settings' entry `folder` names holds their items (a
  // manager's folder of projects): the item `listed_name` (one name as the
  // folder's listing gave it: not empty, no separator, not "." or "..")
  // in it, joined with one separator; nothing for any other name.
  static std::optional<SettingsText> entry_in_folder(const SettingsText& folder, std::string_view listed_name);
};

}  // namespace qor::support
