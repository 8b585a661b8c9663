/*
 * Validates a terms request in full, then answers from stored evidence or hands a refresh to the
 * acquisition service. handle_terms_routes runs request_valid first, and the code after it depends
 * on that: it reads members with at() and get_ref, which throw on a missing or wrongly typed
 * value. The service is checked only after validation, so a malformed request gets invalid_params
 * even when no service is present.
 */
#include "provider-host/routes/acquisition/terms_routes.h"

#include <algorithm>
#include <set>

#include "acquisition/terms/terms_records.h"
#include "acquisition/terms/use_check.h"
#include "acquisition/terms/vn3_tables.h"
#include "provider-host/host/replies.h"

namespace qor::host {

namespace {

using support::json::member_of;

// The pointer refers to the string inside the Value, so it holds only while that Value lives
// unchanged.
const std::string* terms_text_of(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

bool text_equals(const Value* v, std::string_view expected) {
  const std::string* t = terms_text_of(v);
  return t && *t == expected;
}

// 1 to 256 characters, each an ASCII letter or digit or one of "-.:_".
bool is_command_id(const Value* v) {
  const std::string* t = terms_text_of(v);
  if (!t || t->empty() || t->size() > 256) return false;
  return std::all_of(t->begin(), t->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// Decides both the kind that a request must state and whether it needs a commandId.
bool is_command(std::string_view method) { return method == "terms.refreshProduct" || method == "terms.refreshLibrary"; }

// The envelope and parameter checks, in the family's order.
bool request_valid(std::string_view method, const Value& request) {
  const bool command = is_command(method);
  // An unknown method is held to "query" here and is refused by the last branch below.
  if (!text_equals(member_of(request, "kind"), command ? "command" : "query")) return false;
  const Value* params = member_of(request, "params");
  if (!params || !params->is_object() || !text_equals(member_of(*params, "schemaVersion"), "0.1")) return false;
  if (method == "terms.checkUse") {
    const std::string* preset = terms_text_of(member_of(*params, "presetId"));
    const Value* ids = member_of(*params, "productIds");
    // The exact count refuses extra members: schemaVersion, presetId and productIds make three.
    // The other methods use the same test with their own counts.
    if (params->size() != 3 || !preset || !is_known_terms_preset(*preset) || !ids || !validate_terms_product_ids(*ids)) {
      return false;
    }
  } else if (method == "terms.getProduct" || method == "terms.refreshProduct") {
    const std::string* id = terms_text_of(member_of(*params, "productId"));
    if (params->size() != 2 || !id || !is_marketplace_product_id(*id)) return false;
  } else if (method == "terms.refreshLibrary") {
    if (params->size() != 1) return false;
  } else {
    return false;
  }
  // Queries pass without a commandId, and one that is present is not looked at.
  return !command || is_command_id(member_of(request, "commandId"));
}

Value error_reply(const RequestIds& ids, const AppErrorV1& error) {
  return build_error_response(ids.request_id, ids.correlation_id, error.code, error.message_key,
                              category_text(error.category));
}

}  // namespace

// Accepts "booth:" and 1 to 20 digits without a leading zero: "booth:30" passes, while "booth:",
// "booth:030" and "booth:3a" do not. The empty test must come before digits[0] is read.
bool is_marketplace_product_id(std::string_view text) {
  constexpr std::string_view prefix = "booth:";
  if (!text.starts_with(prefix)) return false;
  const std::string_view digits = text.substr(prefix.size());
  return !digits.empty() && digits.size() <= 20 && digits[0] != '0' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_known_terms_preset(std::string_view text) { return acquisition::find_terms_preset(text) != nullptr; }

// Accepts 1 to 500 ids. One malformed or repeated id refuses the whole list, so callers can count
// on distinct products.
bool validate_terms_product_ids(const Value& ids) {
  if (!ids.is_array() || ids.empty() || ids.size() > 500) return false;
  // The views point into the strings of ids, which outlive this set, so no text is copied.
  std::set<std::string_view> seen;
  for (const Value& id : ids) {
    const std::string* t = terms_text_of(&id);
    if (!t || !is_marketplace_product_id(*t) || !seen.insert(*t).second) return false;
  }
  return true;
}

Value handle_terms_routes(const acquisition::TermsServiceHandle& service, std::string_view method,
                          const Value& request, const RequestIds& ids) {
  if (!request_valid(method, request)) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.terms.invalid_params", "errors.terms.failed",
                                "validation");
  }
  if (!service) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.terms.unavailable", "errors.terms.failed",
                                "unavailable");
  }
  const Value& params = request.at("params");
  if (method == "terms.getProduct") {
    const acquisition::StoreTermsEvidence evidence(service->store);
    auto detail = acquisition::product_terms_detail(evidence, params.at("productId").get_ref<const std::string&>());
    // Whatever made the read fail, the caller sees store_failed.
    if (!detail) return error_reply(ids, acquisition::terms_error("store_failed"));
    return build_ok_response(ids.request_id, acquisition::serialize_terms_detail(*detail));
  }
  if (method == "terms.checkUse") {
    std::vector<std::string> product_ids;
    // The ids were checked as strings by validate_terms_product_ids, so get cannot fail on their
    // type.
    for (const Value& id : params.at("productIds")) product_ids.push_back(id.get<std::string>());
    const acquisition::StoreTermsEvidence evidence(service->store);
    auto check = acquisition::check_use_against_preset(
        evidence, params.at("presetId").get_ref<const std::string&>(), product_ids);
    if (!check) return error_reply(ids, acquisition::terms_error("store_failed"));
    return build_ok_response(ids.request_id, acquisition::serialize_use_check(*check));
  }
  // Only the two refresh methods get this far. The id stays empty for terms.refreshLibrary, which
  // names no product.
  std::optional<std::string> product_id;
  if (method == "terms.refreshProduct") product_id = params.at("productId").get<std::string>();
  auto accepted = acquisition::terms_refresh_route(service, product_id, ids.correlation_id,
                                                   request.at("commandId").get_ref<const std::string&>());
  // A refused refresh keeps the code, message key and category of the service's own error, unlike
  // the reads above.
  if (!accepted) return error_reply(ids, accepted.error());
  return build_ok_response(ids.request_id, std::move(*accepted));
}

}  // namespace qor::host
