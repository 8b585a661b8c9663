#pragma once
// Read access to the Windows registry, the one way observations read it.
//
// This host has no registry: `registry_source_for_host` gives a source that
// holds nothing, and test builds may name a JSON fixture instead (see
// FixtureRegistrySource), which answers with the registry's own rules so the
// observations above it run as they would on Windows.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::orchestrator {

enum class RegistryHive { LocalMachine, CurrentUser };

// "HKLM" or "HKCU".
std::string_view registry_hive_text(RegistryHive hive);

struct RegistryKeyRef {
  RegistryHive hive = RegistryHive::LocalMachine;
  std::string key;  // below the root, backslash-separated
  // "<hive text>\<key>", as observation facts write it.
  std::string text() const;
  friend bool operator==(const RegistryKeyRef&, const RegistryKeyRef&) = default;
};

// Immutable and callable from any thread at once. Neither read reports an
// error: every failure is none or an empty list.
class RegistrySource {
 public:
  virtual ~RegistrySource() = default;
  // The implementation's name.
  virtual std::string description() const = 0;
  // The key's string value `name` (REG_SZ only), or none.
  virtual std::optional<std::string> read_string(RegistryHive hive, std::string_view key,
                                                 std::string_view name) const = 0;
  // The names of the key's direct subkeys, possibly none.
  virtual std::vector<std::string> list_subkeys(RegistryHive hive, std::string_view key) const = 0;
};

// Values longer than this many bytes, terminating zero included, read as none.
inline constexpr std::size_t REGISTRY_VALUE_BUFFER_BYTES = 32768;
// At most this many subkeys are listed; a name this long or longer (in UTF-16
// units) ends the listing before it.
inline constexpr std::size_t REGISTRY_MAX_SUBKEYS = 4096;
inline constexpr std::size_t REGISTRY_MAX_NAME_UNITS = 256;

// A registry that holds nothing ("EmptyRegistrySource").
std::shared_ptr<const RegistrySource> empty_registry_source();

// A registry read from a JSON fixture file, once, at construction:
//   {"keys": [{"hive": "HKLM", "key": "SOFTWARE\\A\\B",
//              "values": [{"name": "DisplayName", "type": "REG_SZ", "data": "x"}]}]}
// Keys and value names match without regard to ASCII letter case; a key
// implies its parents; only REG_SZ values read (data taken as stored, so
// trailing NULs are dropped on read, inner ones kept); the buffer and listing
// limits above apply; subkeys list in ascending byte order of their names.
// A fixture that cannot be read or is malformed gives an empty registry
// ("FixtureRegistrySource").
std::shared_ptr<const RegistrySource> fixture_registry_source(const std::string& path);

// The registry of this host: empty, or in test builds the fixture named by
// QOR_TEST_REGISTRY_FILE when that variable is set.
std::shared_ptr<const RegistrySource> registry_source_for_host();

}  // namespace qor::orchestrator
