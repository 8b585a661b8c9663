/*
 * Builds the tables that tie the JSON keys of a recipe draft, its selections and its three
 * requests to C++ struct fields. Each table is a function-local static, built on the first call
 * and shared by later ones. Keys are spelled out here, so renaming a struct field leaves the JSON
 * unchanged, while editing a key string changes the format.
 */
#include "acquisition/library_view/draft_records.h"

namespace qor::codec {

using namespace acquisition;

const Members<DraftSelection>& Record<DraftSelection>::members() {
  using T = DraftSelection;
  // The three optional texts may be left out of the array form too.
  static const auto m = codec::members<T>(
      required("identity", &T::identity), required("displayName", &T::display_name), required("source", &T::source),
      defaulted("variantName", &T::variant_name), defaulted("shopName", &T::shop_name),
      defaulted("warehouseItemId", &T::warehouse_item_id));
  return m;
}

const Members<RecipeDraft>& Record<RecipeDraft>::members() {
  using T = RecipeDraft;
  // The codec:: prefix is needed: inside this function plain `members` names the function itself,
  // which hides the namespace's template.
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version), required("kind", &T::kind),
                                          required("draftId", &T::draft_id), required("title", &T::title),
                                          required("createdAt", &T::created_at), required("selections", &T::selections));
  return m;
}

const Members<DraftSaveRequest>& Record<DraftSaveRequest>::members() {
  using T = DraftSaveRequest;
  // baseRevision is required, so the struct's initial 0 does not stand in for an omitted key.
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version),
                                          required("draftId", &T::draft_id), required("title", &T::title),
                                          required("baseRevision", &T::base_revision, u64),
                                          required("selections", &T::selections));
  return m;
}

const Members<DraftAddRequest>& Record<DraftAddRequest>::members() {
  using T = DraftAddRequest;
  // Unlike a save, an add has no title key.
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version),
                                          required("draftId", &T::draft_id),
                                          required("baseRevision", &T::base_revision, u64),
                                          required("selections", &T::selections));
  return m;
}

const Members<DraftGetRequest>& Record<DraftGetRequest>::members() {
  using T = DraftGetRequest;
  static const auto m =
      codec::members<T>(required("schemaVersion", &T::schema_version), required("draftId", &T::draft_id));
  return m;
}

}  // namespace qor::codec
