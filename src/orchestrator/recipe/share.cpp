/*
 * Turns a SharedRecipe into share text and reads one back from that text or from plain JSON. Both
 * directions go through check_shared_recipe, encoding before it serializes and decoding after it
 * parses, so neither returns a result for a recipe that fails it. The first failure ends the call.
 */
#include "orchestrator/recipe/share.h"

#include <algorithm>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "orchestrator/wyk_recipe/recipe_digest.h"
#include "orchestrator/wyk_recipe/recipe_validation.h"
#include "support/ids.h"
#include "support/json/json.h"
#include "support/text.h"

namespace qor::orchestrator {

namespace {

std::unexpected<AppErrorV1> share_error(std::string_view code, std::string_view sentence) {
  return std::unexpected(production_error(code, std::string(sentence)));
}

}  // namespace

std::expected<void, AppErrorV1> check_shared_recipe(const SharedRecipe& shared) {
  if (auto valid = validate_recipe(shared.recipe); !valid) return valid;
  const auto& materials = shared.recipe.materials;
  // Keys of `sources` are unique, so with distinct material ids an equal count plus every id
  // present rules out a stray key. The count alone would accept {a, x} for materials a and b.
  const bool sources_match =
      shared.format_version == "0.4" && shared.sources.size() == materials.size() &&
      std::ranges::all_of(materials, [&](const RecipeMaterial& m) { return shared.sources.contains(m.id); }) &&
      std::ranges::all_of(shared.sources, [](const auto& entry) { return is_plain_decimal_id(entry.second); });
  if (!sources_match) return share_error("recipe_share_invalid", RECIPE_SHARE_SOURCES_INVALID);
  return {};
}

std::expected<std::string, AppErrorV1> encode_recipe_share_text(const SharedRecipe& shared) {
  if (auto checked = check_shared_recipe(shared); !checked) return std::unexpected(checked.error());
  auto canonical = canonical_shared_recipe_json(shared);
  if (!canonical) return std::unexpected(canonical.error());
  if (canonical->size() > RECIPE_SHARE_PAYLOAD_LIMIT) {
    return share_error("recipe_share_too_large", RECIPE_SHARE_TOO_LARGE);
  }
  return std::string(RECIPE_SHARE_PREFIX) + support::base64url_encode(*canonical);
}

std::expected<SharedRecipe, AppErrorV1> decode_recipe_share_text(std::string_view text) {
  // Measured before trimming, so white space counts. A full payload takes 349,526 Base64
  // characters, 349,534 with the prefix, leaving 23 to spare.
  if (text.size() > RECIPE_SHARE_TEXT_LIMIT) return share_error("recipe_share_too_large", RECIPE_SHARE_TOO_LARGE);
  const std::string_view trimmed = support::trim_white_space(text);
  // Declared outside the branch because `payload` may view it and is parsed after the branch ends.
  std::string decoded;
  std::string_view payload = trimmed;
  if (trimmed.starts_with(RECIPE_SHARE_PREFIX)) {
    auto bytes = support::base64url_decode(trimmed.substr(RECIPE_SHARE_PREFIX.size()));
    if (!bytes) return share_error("recipe_share_invalid", RECIPE_SHARE_DAMAGED);
    decoded = std::move(*bytes);
    payload = decoded;
  }
  // Unprefixed text may pass the first limit and still be too long here, so both forms are
  // measured before parsing.
  if (payload.size() > RECIPE_SHARE_PAYLOAD_LIMIT) return share_error("recipe_share_too_large", RECIPE_SHARE_TOO_LARGE);
  auto shared = read_shared_recipe(payload);
  if (!shared) return share_error("recipe_share_invalid", RECIPE_SHARE_UNREADABLE);
  if (auto checked = check_shared_recipe(*shared); !checked) return std::unexpected(checked.error());
  return std::move(*shared);
}

std::string serialize_pretty_shared_recipe(const SharedRecipe& shared) {
  return support::json::write_pretty(codec::encode(shared));
}

}  // namespace qor::orchestrator
