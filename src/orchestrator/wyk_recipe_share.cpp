/*
 * Turns a saved recipe into a shareable text and stores a received text as a recipe of its own.
 * Sharing takes two calls: the plan gathers materials, candidates and proposals under a digest,
 * and the export rebuilds that plan and goes on only if the reviewed digest still matches. Between
 * calls the state lives in files below the data folder: recipe documents, origins that vouch for a
 * recipe's digest, and a choices file keyed by content hash. A recipe needs its origin before it
 * can be planned, so import writes one itself, while a recipe saved from a line relies on
 * record_saved_recipe_origin.
 */
#include "orchestrator/wyk_recipe_share.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "orchestrator/recipe/share.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/saved_recipes.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "orchestrator/wyk_recipe/recipe_digest.h"
#include "orchestrator/wyk_recipe/recipe_from_line.h"
#include "orchestrator/wyk_recipe/recipe_validation.h"
#include "support/fs/beneath_root.h"
#include "support/fs/atomic_file.h"
#include "support/json/json.h"
#include "support/fs/untrusted_file.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// One file serves the whole data folder: its keys are content hashes, not recipe or material ids,
// so a choice made for one recipe is proposed for another that uses the same package.
constexpr std::string_view kChoicesFile = "recipe-source-choices.json";

std::unexpected<AppErrorV1> share_failure(std::string_view code, std::string detail) {
  return std::unexpected(production_error(code, std::move(detail)));
}

std::unexpected<AppErrorV1> recipe_store_failure(std::string detail) {
  return share_failure("recipe_store_failed", std::move(detail));
}

// Replaces `relative` below the data folder whole with `text`, creating its
// folder; no name below the data folder is followed as a link, and a link in
// the target's place is refused.
std::expected<void, AppErrorV1> replace_share_file(const support::RootName& data_folder, const std::string& relative,
                                                   const std::string& text) {
  // Writing may create the data folder; read_data_file only opens it, so a lookup never leaves an
  // empty folder behind.
  auto data = support::open_or_make_root(data_folder);
  if (!data) return recipe_store_failure(data.error().message);
  // The last slash splits folder from file: "recipe-origins/r1.json" gives "recipe-origins" and
  // "r1.json". A name without a slash, such as the choices file, goes straight into the data
  // folder.
  const std::size_t slash = relative.rfind('/');
  auto folder = data->make_folders(slash == std::string::npos ? "" : relative.substr(0, slash));
  if (!folder) return recipe_store_failure(folder.error().message);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (auto written = folder->write_file(name, text, support::BeneathWriteOptions{.refuse_link = true}); !written)
    return recipe_store_failure(written.error().message);
  return {};
}

// The file `relative` below the data folder, read without following a link
// on the way (a link at its folder is refused, kind link or io); a missing data
// folder is a missing file.
std::expected<std::string, support::UntrustedReadError> read_data_file(const support::RootName& data_folder,
                                                                       const std::string& relative) {
  auto data = support::BeneathDir::open_root(data_folder);
  if (!data) {
    using Kind = support::UntrustedReadError::Kind;
    // ENOENT has to stay apart from other errors because callers branch on it: load_source_choices
    // then returns an empty map and read_recipe_origin_for_share asks for a new inspection, while
    // an io error becomes recipe_store_failed.
    const int error_number = data.error().error_number;
    return std::unexpected(support::UntrustedReadError{error_number == ENOENT ? Kind::not_found : Kind::io,
                                                       error_number, data.error().message});
  }
  return support::read_untrusted_beneath(*data, relative, RECIPE_SHARE_FILE_READ_LIMIT);
}

// "sha256:…" without every leading "sha256:".
std::string bare_digest(std::string_view digest) {
  while (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return std::string(digest);
}

// A saved recipe as the share operations use it: the checked stored
// document of `recipe_id` and its recipe.
struct LoadedRecipe {
  // Kept beside the decoded recipe because the plan needs the document's revision, which the
  // recipe itself does not supply here.
  StoredRecipeDocument document;
  ProductionRecipe recipe;
};

std::expected<LoadedRecipe, AppErrorV1> load_recipe_for_share(const support::RootName& data_folder, std::string_view recipe_id) {
  // A failed load passes on unchanged, so a missing recipe keeps its own code; a document whose
  // recipe part cannot be decoded is reported as a production store failure instead.
  auto stored = load_saved_recipe(data_folder, recipe_id);
  if (!stored) return std::unexpected(stored.error());
  auto recipe = recipe_from_value(stored->recipe);
  if (!recipe) return std::unexpected(production_store_failed_json(recipe.error()));
  return LoadedRecipe{std::move(*stored), std::move(*recipe)};
}

// Reduces the port's answer for one material to a clean, ordered list: {"99", "100", "100",
// "0123", "x1", ""} becomes {"100", "99"}. A material the port did not mention gets an empty list.
std::vector<std::string> item_candidates(const std::map<std::string, std::vector<std::string>>& found,
                                         const std::string& material_id) {
  std::vector<std::string> items;
  if (auto it = found.find(material_id); it != found.end()) {
    for (const std::string& item : it->second) {
      if (is_plain_decimal_id(item)) items.push_back(item);
    }
  }
  // The order is by text, so "100" comes before "99". Sorting makes the plan digest independent of
  // the order in which the port answers, and std::unique removes only neighbouring duplicates, so
  // it has to come second.
  std::ranges::sort(items);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

}  // namespace

RecipeDocumentStore production_recipe_store(const support::RootName& data_folder, support::ClockHandle clock) {
  return {StoreFolder(data_folder, "recipes-v04"), std::move(clock)};
}

// Only joins the names: it touches no file and does not check the id. The layout must stay the
// same as the relative names built in write_recipe_origin and read_recipe_origin_for_share.
fs::path recipe_origin_path(const fs::path& data_folder, std::string_view recipe_id) {
  return data_folder / "recipe-origins" / (std::string(recipe_id) + ".json");
}

std::expected<void, AppErrorV1> write_recipe_origin(const support::RootName& data_folder, std::string_view recipe_id,
                                                    const RecipeOrigin& origin) {
  // The id becomes a file name: only the store's id characters are taken.
  if (!is_recipe_document_id(recipe_id)) return recipe_store_failure("invalid recipe id");
  const std::string relative = "recipe-origins/" + std::string(recipe_id) + ".json";
  // The inner call is the overload that takes only an origin and returns its text, not a
  // recursion.
  return replace_share_file(data_folder, relative, write_recipe_origin(origin));
}

std::expected<void, AppErrorV1> record_saved_recipe_origin(const support::RootName& data_folder, const ProductionRun& line,
                                                           const ProductionRecipe& recipe) {
  // The digest ties the origin to the recipe exactly as it is now; after a later edit
  // read_recipe_origin_for_share finds a different digest and refuses to share.
  auto digest = recipe_digest(recipe);
  if (!digest) return std::unexpected(digest.error());
  RecipeOrigin origin;
  origin.recipe_digest = std::move(*digest);
  for (const RecipeMaterial& material : recipe.materials) {
    // operator[] creates the entry at once, so a material that matches no source of the line is
    // still listed, with an empty list.
    auto& inputs = origin.inputs[material.id];
    for (const PreparedSource& source : line.sources) {
      // A source hash may carry the "sha256:" prefix while the material's hash is compared as it
      // stands, so only the source side is stripped. Several sources with the same content are all
      // recorded.
      if (strip_sha256_prefix(source.sha256) == material.sha256) inputs.push_back(source.source_id);
    }
  }
  if (line.result.is_object()) {
    auto facts = line.result.find("facts");
    if (facts != line.result.end() && facts->is_object()) {
      // What counts is that the facts hold a list, not what is in it: an empty array sets the flag
      // to true, a plain string to false.
      auto used = facts->find("usedSourceIds");
      origin.references_observed = used != facts->end() && used->is_array();
    }
  }
  return write_recipe_origin(data_folder, recipe.recipe_id, origin);
}

std::expected<RecipeOrigin, AppErrorV1> read_recipe_origin_for_share(const support::RootName& data_folder,
                                                                     const ProductionRecipe& recipe) {
  // Checked before the id becomes part of a path, as on the writing side.
  if (!is_recipe_document_id(recipe.recipe_id)) return recipe_store_failure("invalid recipe id");
  auto text = read_data_file(data_folder, "recipe-origins/" + recipe.recipe_id + ".json");
  if (!text) {
    using Kind = support::UntrustedReadError::Kind;
    // Something other than a regular file under the origin's name counts as no origin, so the user
    // is asked to inspect again; other read errors are store failures.
    if (text.error().kind == Kind::not_found || text.error().kind == Kind::not_regular) {
      return share_failure("recipe_reinspect_for_share",
                           "Reinspect the source project and save this Recipe again to establish its referenced "
                           "materials.");
    }
    return recipe_store_failure(text.error().message);
  }
  auto origin = read_recipe_origin(*text);
  if (!origin) return recipe_store_failure(origin.error().message);
  auto digest = recipe_digest(recipe);
  if (!digest) return std::unexpected(digest.error());
  // Two separate reasons to refuse: the recipe differs from the one recorded, for instance by a
  // new title, or nothing vouches for its references. An imported recipe has references_observed
  // false and passes through its received sources.
  if (origin->recipe_digest != *digest || (!origin->references_observed && origin->received_sources.empty())) {
    return share_failure("recipe_reinspect_for_share",
                         "Reinspect the source project and save this Recipe again before sharing.");
  }
  return std::move(*origin);
}

std::expected<std::map<std::string, std::string>, AppErrorV1> load_source_choices(const support::RootName& data_folder) {
  auto text = read_data_file(data_folder, std::string(kChoicesFile));
  if (!text) {
    if (text.error().kind == support::UntrustedReadError::Kind::not_found) return {};
    return recipe_store_failure(text.error().message);
  }
  auto choices = codec::decode_text<std::map<std::string, std::string>>(*text);
  if (!choices) return recipe_store_failure(choices.error().message);
  // One bad entry rejects the whole file, and since the file is shared, plan and export then fail
  // for every recipe that gets this far. Keys must be bare lowercase hashes because they are
  // looked up by material.sha256.
  for (const auto& [hash, item] : *choices) {
    if (!is_lower_hex_sha256(hash) || !is_plain_decimal_id(item)) {
      return share_failure("recipe_source_choices_invalid", "Saved source choices need repair.");
    }
  }
  return std::move(*choices);
}

std::expected<RecipeSharePlan, AppErrorV1> build_recipe_share_plan(const support::RootName& data_folder,
                                                                   WykProductionPort& port,
                                                                   std::string_view recipe_id) {
  auto loaded = load_recipe_for_share(data_folder, recipe_id);
  if (!loaded) return std::unexpected(loaded.error());
  const ProductionRecipe& recipe = loaded->recipe;
  // Checked before the port is asked, so a recipe that may not be shared costs no library search.
  auto origin = read_recipe_origin_for_share(data_folder, recipe);
  if (!origin) return std::unexpected(origin.error());
  auto found = port.find_material_sources(recipe.materials, {});
  if (!found) return std::unexpected(found.error());
  auto saved = load_source_choices(data_folder);
  if (!saved) return std::unexpected(saved.error());

  RecipeSharePlan plan{std::string(recipe_id), loaded->document.revision, recipe.title, {}, ""};
  for (const RecipeMaterial& material : recipe.materials) {
    RecipeShareMaterial entry{material.id, material.package_name, item_candidates(*found, material.id), std::nullopt};
    // The first match wins: a saved choice for the content, then the source received with an
    // import, then a sole candidate. With candidates {"7"} and a saved "42" the proposal is "42";
    // with {"100", "99"} and nothing else it stays empty and the user has to choose.
    if (auto choice = saved->find(material.sha256); choice != saved->end()) {
      entry.selected_product_id = choice->second;
    } else if (auto received = origin->received_sources.find(material.id); received != origin->received_sources.end()) {
      entry.selected_product_id = received->second;
    } else if (entry.candidates.size() == 1) {
      entry.selected_product_id = entry.candidates.front();
    }
    plan.materials.push_back(std::move(entry));
  }
  // The digest binds the whole plan (revision, candidates, proposals) and
  // the digest of the recipe the origin vouches for.
  support::json::Value input = support::json::Value::object();
  input["plan"] = serialize_recipe_share_plan(plan);
  input["recipe"] = origin->recipe_digest;
  auto digest = json_value_digest(input);
  if (!digest) return std::unexpected(digest.error());
  // Assigned last: the digest is computed over the plan before this field is filled, so it does
  // not depend on itself.
  plan.plan_digest = bare_digest(*digest);
  return plan;
}

std::expected<RecipeShareExport, AppErrorV1> export_shared_recipe(const support::RootName& data_folder,
                                                                  WykProductionPort& port,
                                                                  std::string_view recipe_id,
                                                                  std::string_view reviewed_digest,
                                                                  const std::map<std::string, std::string>& choices) {
  // The plan is built afresh from the present files and library answer, and the caller hands in
  // only the digest it reviewed. A changed revision, candidate or proposal therefore shows up as
  // recipe_share_stale before the choices are looked at.
  auto plan = build_recipe_share_plan(data_folder, port, recipe_id);
  if (!plan) return std::unexpected(plan.error());
  if (plan->plan_digest != reviewed_digest) {
    return share_failure("recipe_share_stale", "The Recipe or its sources changed. Review the source list again.");
  }
  const auto names_plan_material = [&](const std::string& id) {
    return std::ranges::any_of(plan->materials, [&](const RecipeShareMaterial& m) { return m.material_id == id; });
  };
  // The size is tested first, so an oversized map is refused without searching the plan for each
  // key. One unknown material id or one malformed item number, such as "01", refuses the whole
  // set.
  if (choices.size() > 64 || !std::ranges::all_of(choices, [&](const auto& choice) {
        return names_plan_material(choice.first) && is_plain_decimal_id(choice.second);
      })) {
    return share_failure("recipe_sources_invalid",
                         "Source choices must name only this Recipe's materials and valid BOOTH items.");
  }
  std::map<std::string, std::string> sources;
  for (const RecipeShareMaterial& material : plan->materials) {
    // The caller's choice overrides the proposal, and the result holds one source for each
    // material of the plan. The first material with neither ends the export, before any file has
    // been written.
    if (auto choice = choices.find(material.material_id); choice != choices.end()) {
      sources[material.material_id] = choice->second;
    } else if (material.selected_product_id) {
      sources[material.material_id] = *material.selected_product_id;
    } else {
      return share_failure("recipe_source_missing",
                           "Choose a BOOTH source for " + material.package_name + " before sharing.");
    }
  }

  // The plan carries only id, revision, title and materials, so the full recipe is loaded here for
  // the share text.
  auto loaded = load_recipe_for_share(data_folder, recipe_id);
  if (!loaded) return std::unexpected(loaded.error());
  SharedRecipe shared{"0.4", std::move(loaded->recipe), std::move(sources)};
  auto share_code = encode_recipe_share_text(shared);
  if (!share_code) return std::unexpected(share_code.error());
  std::string file_text = serialize_pretty_shared_recipe(shared);
  // Counts the bytes of the indented text; a text of exactly the limit still passes. Encoding and
  // this check come before the choices are saved, so a failure here leaves the choices file
  // untouched.
  if (file_text.size() > RECIPE_SHARE_PAYLOAD_LIMIT) {
    return share_failure("recipe_share_too_large", "Recipe file exceeds the sharing size limit.");
  }

  if (!choices.empty()) {
    // The file is replaced whole, so the present entries are read first and carried over;
    // otherwise choices for other packages would be lost.
    auto saved = load_source_choices(data_folder);
    if (!saved) return std::unexpected(saved.error());
    // Translates material ids into content hashes and stores only what the caller chose, not the
    // plan's proposals. It walks shared.recipe because the loaded recipe has been moved into it.
    for (const RecipeMaterial& material : shared.recipe.materials) {
      if (auto choice = choices.find(material.id); choice != choices.end()) (*saved)[material.sha256] = choice->second;
    }
    auto written = replace_share_file(data_folder, std::string(kChoicesFile), support::json::write_pretty(codec::encode(*saved)));
    if (!written) return std::unexpected(written.error());
  }
  return RecipeShareExport{std::move(*share_code), std::move(file_text), std::move(shared)};
}

std::expected<StoredRecipeDocument, AppErrorV1> import_recipe(const support::RootName& data_folder, support::ClockHandle clock,
                                                              std::string_view text) {
  auto shared = decode_recipe_share_text(text);
  if (!shared) return std::unexpected(shared.error());
  // The digest is taken from the payload as received, before the id is replaced, so the same
  // payload leads to the same id each time.
  auto shared_digest = shared_recipe_digest(*shared);
  if (!shared_digest) return std::unexpected(shared_digest.error());
  ProductionRecipe recipe = shared->recipe;
  recipe.recipe_id = "shared-" + bare_digest(*shared_digest);
  // Validation runs after the new id is set, so it judges the recipe in the form that will be
  // stored.
  if (auto valid = validate_recipe(recipe); !valid) return std::unexpected(valid.error());
  const codec::Value value = recipe_to_value(recipe);

  const RecipeDocumentStore store = production_recipe_store(data_folder, std::move(clock));
  auto stored = read_recipe_document(store, recipe.recipe_id);
  if (!stored) return recipe_store_failure(stored.error().text());
  // The outer result tells a store error from success, the inner one whether a document exists. A
  // document with the same content is returned as it is; one with different content is kept and
  // reported as a conflict.
  if (*stored) {
    if (!support::json::equal_strict((*stored)->recipe, value)) {
      return share_failure("recipe_import_conflict",
                           "An existing imported Recipe has changed. Keep it and import a revised declaration.");
    }
    // A repeated import also requires a usable origin: it does not write a new one, so a missing
    // or mismatched origin is returned as the error.
    if (auto origin = read_recipe_origin_for_share(data_folder, recipe); !origin) {
      return std::unexpected(origin.error());
    }
    return std::move(**stored);
  }

  // The origin goes first: a document never exists without one.
  auto digest = recipe_digest(recipe);
  if (!digest) return std::unexpected(digest.error());
  // The digest belongs to the recipe under its new id, the form that later reads compare against.
  // No line was observed here, so the flag is false and the received sources are what allow
  // sharing.
  RecipeOrigin origin{std::move(*digest), {}, false, shared->sources};
  if (auto written = write_recipe_origin(data_folder, recipe.recipe_id, origin); !written) {
    return std::unexpected(written.error());
  }
  // The 0 says that no earlier revision is expected, and the new document becomes revision 1. If
  // this write fails the origin stays behind, and the next import, still finding no document,
  // replaces it.
  auto document = write_recipe_document(store, recipe.recipe_id, value, 0);
  if (!document) return recipe_store_failure(document.error().text());
  return std::move(*document);
}

}  // namespace qor::orchestrator
