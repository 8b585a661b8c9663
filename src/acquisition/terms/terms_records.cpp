#include "acquisition/terms/terms_records.h"

namespace qor::acquisition {
namespace {

// Hand-written encoders: the record codec is not available to this module yet.
using Value = support::json::Value;

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

template <typename T, typename F>
Value list(const std::vector<T>& items, F encode) {
  Value a = Value::array();
  for (const auto& i : items) a.push_back(encode(i));
  return a;
}

Value text(const std::string& s) { return Value(s); }

Value warning(const TermWarning& w) {
  Value o = Value::object();
  o["code"] = w.code;
  o["item"] = opt(w.item);
  return o;
}

Value term_item(const TermItem& i) {
  Value o = Value::object();
  o["item"] = i.item;
  o["termKey"] = i.term_key;
  o["value"] = i.value;
  o["condition"] = opt(i.condition);
  o["rawText"] = i.raw_text;
  o["summaryRawText"] = opt(i.summary_raw_text);
  return o;
}

Value source(const TermsSourceState& s) {
  Value o = Value::object();
  o["sourceId"] = s.source_id;
  o["sourceKind"] = s.source_kind;
  o["sourceUrl"] = s.source_url;
  o["googleFileId"] = opt(s.google_file_id);
  o["status"] = s.status;
  o["fetchedAt"] = opt(s.fetched_at);
  o["problem"] = opt(s.problem);
  o["document"] = s.document ? serialize_terms_document(*s.document) : Value(nullptr);
  return o;
}

Value special_note(const SpecialNote& n) {
  Value o = Value::object();
  o["productId"] = n.product_id;
  o["sourceId"] = n.source_id;
  o["language"] = opt(n.language);
  o["text"] = n.text;
  return o;
}

Value blocking_item(const BlockingItem& b) {
  Value o = Value::object();
  o["productId"] = b.product_id;
  o["item"] = opt(b.item);
  o["termKey"] = opt(b.term_key);
  o["reason"] = b.reason;
  return o;
}

Value required_condition(const RequiredCondition& c) {
  Value o = Value::object();
  o["productId"] = c.product_id;
  o["item"] = c.item;
  o["condition"] = c.condition;
  return o;
}

void append_decision(Value& o, const UseDecision& d) {
  o["decision"] = d.decision;
  o["blockingItems"] = list(d.blocking_items, blocking_item);
  o["conditions"] = list(d.conditions, required_condition);
  o["advisories"] = list(d.advisories, blocking_item);
  o["hasSpecialNote"] = d.has_special_note;
  o["specialNotes"] = list(d.special_notes, special_note);
}

Value product_decision(const ProductUseDecision& d) {
  Value o = Value::object();
  o["productId"] = d.product_id;
  o["sourceState"] = d.source_state;
  append_decision(o, d);
  return o;
}

}  // namespace

Value serialize_terms_document(const TermsDocument& d) {
  Value o = Value::object();
  o["sha256"] = d.sha256;
  o["parserVersion"] = d.parser_version;
  o["status"] = d.status;
  o["generatorVersion"] = opt(d.generator_version);
  o["vn3Version"] = opt(d.vn3_version);
  o["language"] = opt(d.language);
  o["contentTitle"] = opt(d.content_title);
  o["licensor"] = opt(d.licensor);
  o["creditNotation"] = opt(d.credit_notation);
  o["hashtags"] = list(d.hashtags, text);
  o["agreementVersion"] = opt(d.agreement_version);
  o["specialNote"] = opt(d.special_note);
  o["warnings"] = list(d.warnings, warning);
  o["items"] = list(d.items, term_item);
  return o;
}

Value serialize_terms_detail(const TermsDetail& d) {
  Value o = Value::object();
  o["schemaVersion"] = d.schema_version;
  o["productId"] = d.product_id;
  o["state"] = d.state;
  o["observedAt"] = opt(d.observed_at);
  o["captureProblem"] = opt(d.capture_problem);
  o["sources"] = list(d.sources, source);
  o["effectiveLanguage"] = opt(d.effective_language);
  o["effectiveItems"] = list(d.effective_items, term_item);
  o["warnings"] = list(d.warnings, warning);
  o["hasSpecialNote"] = d.has_special_note;
  o["specialNotes"] = list(d.special_notes, special_note);
  return o;
}

Value serialize_use_check(const UseCheck& u) {
  Value o = Value::object();
  o["schemaVersion"] = u.schema_version;
  o["presetId"] = u.preset_id;
  o["products"] = list(u.products, product_decision);
  o["matchingProductIds"] = list(u.matching_product_ids, text);
  Value combination = Value::object();
  append_decision(combination, u.combination);
  o["combination"] = std::move(combination);
  return o;
}

}  // namespace qor::acquisition
