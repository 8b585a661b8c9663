/*
 * Turns raw texts from the command line, environment, system, requests, stored records and
 * settings into the typed texts that roots are named from. The constructors taking a string are
 * private, so a text enters through its source's reader, and a deriving function returns the type
 * it was given, which keeps the source known. The derivations cut and join text alone, without
 * asking whether a folder exists.
 */
#include "support/fs/root_sources.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/fs/foreign_files.h"
#include "support/path_rules.h"
#include "support/utf8.h"

namespace qor::support {

// The following argument is taken whatever it looks like: for "--db --log", asking for "--db"
// gives "--log".
std::optional<ConfiguredText> ConfigurationReader::argument_after(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + 1 < args.size()) return ConfiguredText(args[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ConfiguredText> ConfigurationReader::argument_at(const std::vector<std::string>& args, std::size_t index) {
  if (index >= args.size()) return std::nullopt;
  return ConfiguredText(args[index]);
}

ConfiguredText ConfigurationReader::folder_holding(const ConfiguredText& file) {
  const std::filesystem::path path(file.text());
  return ConfiguredText(path.has_parent_path() ? path.parent_path().string() : std::string("."));
}

ConfiguredText ConfigurationReader::folder_beside(const ConfiguredText& folder) {
  // Qualified because the bare name would find this class's own folder_holding, which counts the
  // empty name after a trailing slash.
  return ConfiguredText(support::folder_holding(std::filesystem::path(folder.text())).string());
}

ConfiguredText ConfigurationReader::sibling_named(const ConfiguredText& folder, std::string_view fixed_name) {
  // The fixed name must be relative: path's "/" operator drops the left side when the right is
  // absolute.
  return ConfiguredText((support::folder_holding(std::filesystem::path(folder.text())) / fixed_name).string());
}

ConfiguredText ConfigurationReader::folder_above(const ConfiguredText& folder) {
  // Trimmed first, since the parent of "/srv/store/" is "/srv/store", the folder itself; trimmed,
  // it gives "/srv".
  return folder_holding(ConfiguredText(without_trailing_dots(std::filesystem::path(folder.text())).string()));
}

std::expected<SystemText, int> SystemRecords::own_executable() {
  auto link = read_foreign_link("/proc/self/exe");
  if (!link) return std::unexpected(link.error().error_number);
  return SystemText(std::move(*link));
}

std::optional<SystemText> SystemRecords::folder_holding(const SystemText& file) {
  const std::filesystem::path exe(file.text());
  // The parent of "/" is "/" again, so the root counts as having no folder of its own.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return std::nullopt;
  return SystemText(exe.parent_path().string());
}

std::optional<SystemText> SystemRecords::account_home() {
  // The record lies in static storage that a later lookup may overwrite, so the folder's name is
  // copied before returning.
  const passwd* account = ::getpwuid(::geteuid());
  if (account == nullptr || account->pw_dir == nullptr) return std::nullopt;
  return SystemText(account->pw_dir);
}

SystemText SystemRecords::default_below(const SystemText& base, std::string_view fixed_path) {
  std::string text = base.text();
  // An empty base gets no separator, which would turn the relative fixed path into one starting at
  // the root.
  if (!text.empty() && text.back() != '/') text += '/';
  return SystemText(text + std::string(fixed_path));
}

// A variable set to nothing gives an empty text here, not nullopt; value_or treats that case as
// unset.
std::optional<ConfiguredText> EnvironmentReader::value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return ConfiguredText(v);
}

ConfiguredText EnvironmentReader::value_or(const std::string& name, std::string_view fallback) {
  const char* v = std::getenv(name.c_str());
  return ConfiguredText(v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback));
}

EnvironmentLookup::EnvironmentLookup(World world) : world_(std::move(world)) {}

std::optional<std::string> EnvironmentLookup::operator()(std::string_view name) const {
  // A given world answers alone: a name it lacks is unset, with no fall back to the process
  // environment.
  if (world_) return world_(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<ConfiguredText> EnvironmentLookup::configured(FixedName name) const {
  auto v = (*this)(name.text());
  if (!v) return std::nullopt;
  return ConfiguredText(std::move(*v));
}

ConfiguredText EnvironmentReader::default_below(const ConfiguredText& base, std::string_view fixed_name) {
  std::string text = base.text();
  if (!text.empty() && text.back() != '/') text += '/';
  return ConfiguredText(text + std::string(fixed_name));
}

std::optional<ConfiguredText> EnvironmentReader::xdg_data_home(const std::optional<ConfiguredText>& xdg_data_home,
                                                               const std::optional<ConfiguredText>& home) {
  const auto usable = [](const std::optional<ConfiguredText>& v) {
    // The empty test must precede front(), which is undefined on an empty string.
    return v && !v->text().empty() && v->text().front() == '/' && is_valid_utf8(v->text());
  };
  if (usable(xdg_data_home)) return *xdg_data_home;
  if (usable(home)) return default_below(*home, ".local/share");
  return std::nullopt;
}

RequestText RequestDecoding::parameter(std::string text) { return RequestText(std::move(text)); }

RecordText RecordReading::field(std::string text) { return RecordText(std::move(text)); }

SettingsText SettingsReading::entry(std::string text) { return SettingsText(std::move(text)); }

std::optional<SettingsText> SettingsReading::entry_in_folder(const SettingsText& folder, std::string_view listed_name) {
  // An empty name would give the folder itself, and a NUL would cut the path short in a system
  // call: "a\0b" would open "a".
  if (listed_name.empty() || listed_name == "." || listed_name == ".." ||
      listed_name.find('/') != std::string_view::npos || listed_name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string text = folder.text();
  if (!text.empty() && text.back() != '/') text += '/';
  return SettingsText(text + std::string(listed_name));
}

}  // namespace qor::support
