/*
 * Maps the reply records to JSON: each table pairs a key with the field that holds its value, and
 * the two serializers hand a whole reply to the codec, which works from the tables of the reply
 * and of the records nested in it. The keys are typed by hand, so renaming a field leaves the
 * output alone, while moving an entry changes the written order. Optional entries belong to
 * std::optional fields.
 */
#include "acquisition/catalog/dependency_records.h"

namespace qor::acquisition {

support::json::Value serialize_dependencies_list_by_product_result_v05(const DependenciesListByProductResultV05& r) {
  return codec::encode(r);
}
support::json::Value serialize_dependencies_lookup_result_v05(const DependenciesLookupResultV05& r) {
  return codec::encode(r);
}

}  // namespace qor::acquisition

namespace qor::codec {

using namespace acquisition;

const Members<ResolutionEvidenceV05>& Record<ResolutionEvidenceV05>::members() {
  using E = ResolutionEvidenceV05;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the other tables work the same way.
  static const auto m = codec::members<E>(required("linkText", &E::link_text), required("linkUrl", &E::link_url),
                                          required("span", &E::span), optional("note", &E::note));
  return m;
}

const Members<ResolutionV05>& Record<ResolutionV05>::members() {
  using R = ResolutionV05;
  static const auto m = codec::members<R>(required("productId", &R::product_id),
                                          required("confirmed", &R::confirmed), required("evidence", &R::evidence));
  return m;
}

const Members<DependencyObservationV05>& Record<DependencyObservationV05>::members() {
  using O = DependencyObservationV05;
  // The resolution is a nested record, so a change to its table changes this output too.
  static const auto m = codec::members<O>(
      required("depKind", &O::dep_kind), required("depName", &O::dep_name),
      optional("versionHint", &O::version_hint), required("rawQuote", &O::raw_quote),
      required("sourceSpan", &O::source_span), required("extractionMethod", &O::extraction_method),
      required("extractedBy", &O::extracted_by), required("observedAt", &O::observed_at),
      optional("resolution", &O::resolution));
  return m;
}

const Members<DependenciesListByProductResultV05>& Record<DependenciesListByProductResultV05>::members() {
  using L = DependenciesListByProductResultV05;
  static const auto m = codec::members<L>(required("productId", &L::product_id),
                                          required("productStatus", &L::product_status),
                                          required("observations", &L::observations));
  return m;
}

const Members<InstallAdvisoryV05>& Record<InstallAdvisoryV05>::members() {
  using A = InstallAdvisoryV05;
  static const auto m =
      codec::members<A>(required("installSource", &A::install_source), required("confidence", &A::confidence));
  return m;
}

const Members<DependencyMatchV05>& Record<DependencyMatchV05>::members() {
  using M = DependencyMatchV05;
  // The lookup test compares this order as text, so an entry moved or added here has to be matched
  // there.
  static const auto m = codec::members<M>(
      required("productId", &M::product_id), optional("productTitle", &M::product_title),
      optional("availabilityRaw", &M::availability_raw), required("availabilityStatus", &M::availability_status),
      required("depKind", &M::dep_kind), required("depName", &M::dep_name),
      optional("versionHint", &M::version_hint), required("rawQuote", &M::raw_quote),
      required("sourceSpan", &M::source_span), required("extractionMethod", &M::extraction_method),
      optional("resolvedProductId", &M::resolved_product_id), optional("advisory", &M::advisory));
  return m;
}

const Members<DependenciesLookupResultV05>& Record<DependenciesLookupResultV05>::members() {
  using L = DependenciesLookupResultV05;
  // The total is written beside the page because it can exceed the number of matches: limit 1 over
  // three hits writes 3 and one match.
  static const auto m = codec::members<L>(required("total", &L::total), required("matches", &L::matches));
  return m;
}

}  // namespace qor::codec
