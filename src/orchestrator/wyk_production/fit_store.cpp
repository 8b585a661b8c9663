/*
 * Keeps each fit as one JSON file in the data folder's `fits` folder and matches fits to the
 * outfits of a line. Nothing is held between calls: each operation opens the folder again, and a
 * search by identity reads the whole folder. Reads go through read_fit_file, which ties a file's
 * content to its name, and writes take the file name from the fit's own id, so the two must agree.
 * An assembly prefers a recipe's fit and falls back to the stored one.
 */
#include "orchestrator/wyk_production/fit_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "support/fs/beneath_root.h"
#include "support/fs/atomic_file.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// A stored fit of 2048 objects is far below this.
constexpr std::size_t MAX_STORED_FIT_BYTES = 16u * 1024 * 1024;

AppErrorV1 fit_not_found_error() { return production_error("fit_not_found", "There is no saved fit with this ID."); }

// The text repeats the limits that is_valid_fit_name checks, so both have to change together.
AppErrorV1 invalid_fit_name_error() {
  return production_error("fit_invalid", "A fit name is a single line of 1-80 characters.");
}

// Letters are ASCII only and independent of the locale. Neither "." nor "/" is allowed, so an id
// cannot lead out of the folder it is joined to.
bool is_fit_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// The stored fit in `path` named `id`, or none when unreadable or damaged.
// The fit `id` in the open fits folder.
std::optional<StoredFit> read_fit_file(const support::BeneathDir& fits, std::string_view id) {
  auto bytes = support::read_untrusted_beneath(fits, std::string(id) + ".json", MAX_STORED_FIT_BYTES);
  if (!bytes) return std::nullopt;
  auto fit = read_stored_fit(*bytes);
  // Without this test, a copy named fit-a.json that still holds the id fit-b could be read as
  // fit-a, and renaming it would write over fit-b.json.
  if (!fit || fit->fit_id != id) return std::nullopt;
  return std::move(*fit);
}

// The pointer leads into `line.sources` and holds only while that list is unchanged; nullptr when
// no source has the id.
const PreparedSource* find_source(const ProductionRun& line, std::string_view source_id) {
  const auto found = std::find_if(line.sources.begin(), line.sources.end(),
                                  [&](const PreparedSource& s) { return s.source_id == source_id; });
  return found == line.sources.end() ? nullptr : &*found;
}

}  // namespace

bool is_valid_fit_id(std::string_view id) {
  // The sizes include the four characters of the prefix: 5 leaves one character after it and 76
  // leaves 72. The prefix test also keeps `begin() + 4` within the text.
  if (!id.starts_with("fit-") || id.size() < 5 || id.size() > 76) return false;
  return std::all_of(id.begin() + 4, id.end(), is_fit_id_char);
}

bool is_valid_fit_name(std::string_view name) {
  // Comes first because the loop decodes and steps by whole sequences, which needs well-formed
  // text.
  if (!support::is_valid_utf8(name)) return false;
  std::size_t count = 0;
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    const support::Utf8Decoded d = support::decode_utf8_at(name, i);
    const char32_t cp = d.code_point;
    // Line feed, carriage return and tab are all below 0x20, which is what keeps a name on one
    // line.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (!support::is_white_space(cp)) visible = true;
    // Counts code points and not bytes: 80 letters of two bytes each pass with 160 bytes, while 81
    // ASCII letters fail. An empty name leaves the count at 0.
    ++count;
    i += d.length;
  }
  return count >= 1 && count <= 80 && visible;
}

fs::path fits_folder(const fs::path& data_folder) { return data_folder / "fits"; }

namespace {

// The data folder's "fits" folder, opened below it without following a link.
std::expected<support::BeneathDir, support::BeneathError> open_fits_folder(const support::RootName& data_folder) {
  // Only opens and creates nothing. Readers turn a failure into an empty answer; write_stored_fit
  // makes the folder itself.
  auto data = support::BeneathDir::open_root(data_folder);
  if (!data) return std::unexpected(std::move(data.error()));
  return data->open_folder("fits");
}

}  // namespace

std::optional<fs::path> stored_fit_path(const fs::path& data_folder, std::string_view id) {
  // The id is checked before it becomes part of a path; reading, writing and deleting by id rely
  // on this check.
  if (!is_valid_fit_id(id)) return std::nullopt;
  return fits_folder(data_folder) / (std::string(id) + ".json");
}

std::string new_fit_id(const support::RootName& data_folder, support::SystemTime now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock before the epoch counts as 0. If fit-0.json and fit-0_.json both exist, the result is
  // "fit-0__".
  std::string id = "fit-" + std::to_string(nanos < 0 ? 0 : nanos);
  auto data = support::BeneathDir::open_root(data_folder);
  // If the data folder cannot be opened, the id is returned unchecked. Nothing is reserved either:
  // the name is known to be free only at the moment of the look.
  while (data) {
    // Anything of that name, a link or folder included, takes the id; a
    // name that cannot be examined (a link on the way) takes none.
    auto there = data->status("fits/" + id + ".json");
    if (!there || !there->has_value()) break;
    id += "_";
  }
  return id;
}

std::vector<StoredFit> list_fits(const support::RootName& data_folder) {
  std::vector<StoredFit> fits;
  auto fits_dir = open_fits_folder(data_folder);
  if (!fits_dir) return fits;
  auto entries = fits_dir->list();
  if (!entries) return fits;
  for (const support::BeneathEntry& entry : *entries) {
    const std::string& name = entry.name;
    // Judges by name alone first, so that unrelated entries are not read and parsed.
    if (!support::is_valid_utf8(name) || !name.starts_with("fit-") || !name.ends_with(".json")) continue;
    // Cuts the five characters of ".json", so fit-7.json must hold the id "fit-7".
    if (auto fit = read_fit_file(*fits_dir, std::string_view(name).substr(0, name.size() - 5))) {
      fits.push_back(std::move(*fit));
    }
  }
  // Ids made from the clock with equally many digits come out newest first, and "fit-5_" stands
  // before "fit-5". This order also decides which fit find_stored_fit returns.
  std::sort(fits.begin(), fits.end(), [](const StoredFit& a, const StoredFit& b) { return a.fit_id > b.fit_id; });
  return fits;
}

// Reads and parses each candidate file, so damaged fits do not count towards the limit.
std::size_t count_stored_fits(const support::RootName& data_folder) { return list_fits(data_folder).size(); }

std::optional<StoredFit> read_stored_fit(const support::RootName& data_folder, std::string_view id) {
  // Used only to check the id; the read itself goes through the opened folder and not through this
  // path.
  if (!stored_fit_path(data_folder.path(), id)) return std::nullopt;
  auto fits_dir = open_fits_folder(data_folder);
  if (!fits_dir) return std::nullopt;
  return read_fit_file(*fits_dir, id);
}

std::expected<void, AppErrorV1> write_stored_fit(const support::RootName& data_folder, const StoredFit& fit) {
  const auto path = stored_fit_path(data_folder.path(), fit.fit_id);
  if (!path) return std::unexpected(production_error("fit_invalid", "Invalid fit identity."));
  // Below the data folder no name is followed as a link; a link at the
  // fit's own name is refused rather than replaced.
  const auto relative = support::relative_below(data_folder.path(), *path);
  auto data = support::open_or_make_root(data_folder);
  if (!relative || !data) return std::unexpected(production_error("store_failed", "the fit store cannot be opened"));
  // The parent relative to the data folder is "fits", created here on the first save. The file is
  // then written by its bare name inside that opened folder.
  auto folder = data->make_folders(support::relative_below(data_folder.path(), path->parent_path()).value_or(""));
  if (!folder) return std::unexpected(production_error("store_failed", folder.error().message));
  if (auto written = folder->write_file(path->filename().string(), write_stored_fit(fit),
                                       support::BeneathWriteOptions{.refuse_link = true});
      !written) {
    return std::unexpected(production_error("store_failed", written.error().message));
  }
  return {};
}

// Both identities must match, so one garment can have a separate fit for each Avatar. If several
// fits match, the greatest id wins, as the list is in descending order.
std::optional<StoredFit> find_stored_fit(const support::RootName& data_folder, const FitIdentity& garment,
                                         const FitIdentity& avatar) {
  for (StoredFit& fit : list_fits(data_folder)) {
    if (fit.garment == garment && fit.avatar == avatar) return std::move(fit);
  }
  return std::nullopt;
}

std::optional<std::pair<FitIdentity, FitIdentity>> resolve_fit_identities(const ProductionRun& line,
                                                                          const AssemblySelection& selection,
                                                                          std::string_view source_id) {
  const auto outfit = std::find_if(selection.outfits.begin(), selection.outfits.end(),
                                   [&](const OutfitSelection& o) { return o.source_id == source_id; });
  if (outfit == selection.outfits.end()) return std::nullopt;
  const PreparedSource* garment = find_source(line, source_id);
  if (garment == nullptr) return std::nullopt;
  // The prefab must also be marked as an Avatar; a path that matches an ordinary prefab gives no
  // identity.
  const auto prefab = std::find_if(line.prefabs.begin(), line.prefabs.end(), [&](const PrefabCandidate& p) {
    return p.path == selection.avatar_prefab && p.is_avatar;
  });
  if (prefab == line.prefabs.end()) return std::nullopt;
  const PreparedSource* avatar = find_source(line, prefab->source_id);
  if (avatar == nullptr) return std::nullopt;
  // Garment first, Avatar second, as the callers expect. The hashes go in without their prefix
  // because identities are compared as stored: the same hash with and without it would not match.
  return std::pair{FitIdentity{std::string(strip_sha256_prefix(garment->sha256)), outfit->prefab_path, garment->item_name},
                   FitIdentity{std::string(strip_sha256_prefix(avatar->sha256)), selection.avatar_prefab, avatar->item_name}};
}

std::expected<StoredFit, AppErrorV1> rename_fit(const support::RootName& data_folder, std::string_view id,
                                                std::string_view name, std::string_view now) {
  // The name is checked before anything is read, so a bad name with an unknown id gives
  // fit_invalid and not fit_not_found.
  if (!is_valid_fit_name(name)) return std::unexpected(invalid_fit_name_error());
  auto fit = read_stored_fit(data_folder, id);
  if (!fit) return std::unexpected(fit_not_found_error());
  // Only the name and `updatedAt` change. The id stays, so the same file is replaced, and the
  // identities stay, so lines still find the fit.
  fit->name = std::string(name);
  fit->updated_at = std::string(now);
  if (auto written = write_stored_fit(data_folder, *fit); !written) return std::unexpected(written.error());
  return std::move(*fit);
}

// Goes by the file name and never parses the content, so a damaged fit that no listing shows can
// still be removed by its id.
std::expected<void, AppErrorV1> delete_fit(const support::RootName& data_folder, std::string_view id) {
  const auto path = stored_fit_path(data_folder.path(), id);
  if (!path) return std::unexpected(fit_not_found_error());
  const auto relative = support::relative_below(data_folder.path(), *path);
  auto data = support::BeneathDir::open_root(data_folder);
  if (!relative || !data) return std::unexpected(fit_not_found_error());
  auto existing = data->status(*relative);
  // Only a successful look that finds nothing ends here; a failed look is carried on as an error
  // and reported below.
  if (existing && !*existing) return std::unexpected(fit_not_found_error());
  auto removed = existing ? data->remove_entry(*relative) : std::expected<void, support::BeneathError>(std::unexpected(existing.error()));
  if (!removed) {
    // The file can vanish between the look and the removal, which then counts as not found and not
    // as a store failure.
    if (removed.error().error_number == ENOENT) return std::unexpected(fit_not_found_error());
    return std::unexpected(production_error("store_failed", os_error_text(removed.error().error_number)));
  }
  return {};
}

std::vector<FitRef> stored_fit_refs(const support::RootName& data_folder, const ProductionRun& line) {
  std::vector<FitRef> refs;
  if (!line.selection) return refs;
  for (const OutfitSelection& outfit : line.selection->outfits) {
    const auto ids = resolve_fit_identities(line, *line.selection, outfit.source_id);
    // An outfit whose source or Avatar is not observed is left out without an error, so the result
    // can be shorter than the selection.
    if (!ids) continue;
    if (auto fit = find_stored_fit(data_folder, ids->first, ids->second)) {
      refs.push_back(FitRef{outfit.source_id, fit->fit_id, fit->name});
    }
  }
  return refs;
}

std::vector<AppliedFit> collect_applied_fits(const support::RootName& data_folder, const ProductionRun& line,
                                             const AssemblySelection& selection,
                                             const std::vector<RecipeFit>& recipe_fits) {
  std::vector<AppliedFit> applied;
  for (const OutfitSelection& outfit : selection.outfits) {
    if (const PreparedSource* source = find_source(line, outfit.source_id)) {
      // Recipes name a garment by "m-" and its bare package hash, so the prefix has to go before
      // the comparison.
      const std::string material_id = "m-" + std::string(strip_sha256_prefix(source->sha256));
      const auto recipe = std::find_if(recipe_fits.begin(), recipe_fits.end(),
                                       [&](const RecipeFit& f) { return f.material_id == material_id; });
      if (recipe != recipe_fits.end()) {
        // The empty id and name mark a fit that came from the recipe. The recipe wins even when
        // its object list is empty, as the stored fit is then not looked up.
        applied.push_back(AppliedFit{outfit.source_id, std::nullopt, std::nullopt, recipe->objects});
        continue;
      }
    }
    // Also reached when the outfit's source is unknown; resolving fails then too, and the outfit
    // gets no fit.
    const auto ids = resolve_fit_identities(line, selection, outfit.source_id);
    if (!ids) continue;
    if (auto fit = find_stored_fit(data_folder, ids->first, ids->second)) {
      applied.push_back(AppliedFit{outfit.source_id, fit->fit_id, fit->name, std::move(fit->objects)});
    }
  }
  return applied;
}

}  // namespace qor::orchestrator
