#pragma once
// The recipe share text: "qorr0.4." followed by the unpadded URL-safe
// Base64 of the canonical JSON text of a SharedRecipe, for copy and paste;
// and the file text, the same payload as indented JSON, accepted in its
// place. Writing and reading change no file. Pure; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/task_contract.h"

namespace qor::orchestrator {

inline constexpr std::string_view RECIPE_SHARE_PREFIX = "qorr0.4.";
// The longest canonical payload (and file text) a share carries.
inline constexpr std::size_t RECIPE_SHARE_PAYLOAD_LIMIT = 262144;
// The longest text offered for reading: the prefix, the Base64 of a full
// payload and a little room for white space around it.
inline constexpr std::size_t RECIPE_SHARE_TEXT_LIMIT = 349557;

inline constexpr std::string_view RECIPE_SHARE_TOO_LARGE = "Recipe exceeds the sharing size limit.";
inline constexpr std::string_view RECIPE_SHARE_DAMAGED = "The Recipe text is damaged or unsupported.";
inline constexpr std::string_view RECIPE_SHARE_UNREADABLE =
    "The Recipe contains unsupported content or has an invalid format.";
inline constexpr std::string_view RECIPE_SHARE_SOURCES_INVALID =
    "Every referenced material needs one BOOTH source statement.";

// Success when the recipe is valid (its validation error unchanged), the
// format version is "0.4" and `sources` has exactly one entry per material
// id, each a marketplace item number of 1 to 20 digits not starting with
// "0"; otherwise recipe_share_invalid with the sources sentence.
std::expected<void, AppErrorV1> check_shared_recipe(const SharedRecipe& shared);

// The share text of a valid shared recipe; recipe_share_too_large when the
// canonical payload exceeds 262,144 bytes.
std::expected<std::string, AppErrorV1> encode_recipe_share_text(const SharedRecipe& shared);

// Reads a share text or a file text: 349,558 bytes or more are refused
// unread; white space around the text is ignored; a "qorr0.4." text's body
// must be exact unpadded URL-safe Base64; the payload may hold 262,144
// bytes; it must read as a SharedRecipe and pass check_shared_recipe.
std::expected<SharedRecipe, AppErrorV1> decode_recipe_share_text(std::string_view text);

// The file text: indented two spaces, keys in record order, `sources` in
// key order, no final newline.
std::string serialize_pretty_shared_recipe(const SharedRecipe& shared);

}  // namespace qor::orchestrator
