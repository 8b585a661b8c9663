/*
 * Answers dependency requests through the query executor held by the library service. A request
 * passes the availability check, the method check and the params check in that order, and the
 * first that fails decides the error. Checked params go to the executor, whose own errors are
 * passed on with their code, key and category. What it finds is serialized and wrapped under the
 * method's name.
 */
#include "provider-host/routes/acquisition/dependency_routes.h"

#include <algorithm>

namespace qor::host {

namespace {

namespace acq = acquisition;

Value error(const RequestIds& ids, std::string_view code, std::string_view key, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, code, key, category);
}

Value dependency_invalid_params(const RequestIds& ids) {
  return error(ids, "qor.catalog.invalid_params", "errors.catalog.invalidParams", "validation");
}

Value executor_error(const RequestIds& ids, const orchestrator::AppErrorV1& e) {
  return error(ids, e.code, e.message_key, category_text(e.category));
}

// An integer written without fraction or exponent, within the signed 64-bit
// range.
std::optional<std::int64_t> integer(const Value& v) {
  // is_number_integer is also true for unsigned values, so those are split off and compared with
  // the signed maximum before the cast. 9223372036854775808 is one too large and is refused; 10.0
  // is a floating-point value and reaches the final nullopt.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Takes "booth:" followed by at least one digit, which is stricter than the catalog routes' reader
// of the same name. Digits are not normalized: "booth:01" passes and is looked up as written.
std::optional<std::string> product_id_param(const Value& params) {
  if (!params.is_object() || params.size() != 1) return std::nullopt;
  auto it = params.find("productId");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  constexpr std::string_view prefix = "booth:";
  // The length test refuses a bare "booth:", for which all_of over no characters would be true.
  if (id.size() <= prefix.size() || !id.starts_with(prefix) ||
      !std::all_of(id.begin() + prefix.size(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::optional<acq::DependencyQueryParams> read_dependency_lookup_params(const Value& params) {
  if (!params.is_object()) return std::nullopt;
  acq::DependencyQueryParams out;
  // Records that name was seen, since the loop alone cannot notice a missing member.
  bool named = false;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    const Value& v = it.value();
    if (key == "name") {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
      out.name = v.get<std::string>();
      named = true;
    } else if (key == "depKind") {
      // Null counts as not given and leaves the default in place, as it does for limit and offset;
      // a null name is refused.
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      auto kind = codec::from_word<acq::DependencyKind>(v.get_ref<const std::string&>());
      if (!kind) return std::nullopt;
      out.dep_kind = *kind;
    } else if (key == "limit" || key == "offset") {
      if (v.is_null()) continue;
      auto n = integer(v);
      if (!n) return std::nullopt;
      if (key == "limit" && (*n < 1 || *n > 200)) return std::nullopt;
      if (key == "offset" && *n < 0) return std::nullopt;
      (key == "limit" ? out.limit : out.offset) = *n;
    } else {
      // An unknown member refuses the whole request, even a schemaVersion.
      return std::nullopt;
    }
  }
  if (!named) return std::nullopt;
  return out;
}

Value handle_dependencies_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                                 const RequestIds& ids) {
  // Either a missing service or a missing executor gives null here. The pointer is borrowed from
  // the service, which `state` keeps alive during the call.
  const acq::DependencyQueries* queries = state.library ? state.library->dependency_queries() : nullptr;
  if (!queries || !queries->is_available()) {
    return error(ids, "qor.catalog.unavailable", "errors.catalog.unavailable", "unavailable");
  }
  const bool lookup = method == "dependencies.lookup";
  if (!lookup && method != "dependencies.listByProduct") {
    return error(ids, "qor.provider.unknown_method", "errors.provider.unknownMethod", "validation");
  }
  // The contains check must come first: operator[] on a const object requires the key to exist.
  if (!request.is_object() || !request.contains("params")) return dependency_invalid_params(ids);
  const Value& params = request["params"];
  Value result;
  if (lookup) {
    auto checked = read_dependency_lookup_params(params);
    if (!checked) return dependency_invalid_params(ids);
    auto found = queries->lookup(*checked);
    if (!found) return executor_error(ids, found.error());
    result = acq::serialize_dependencies_lookup_result_v05(*found);
  } else {
    auto id = product_id_param(params);
    if (!id) return dependency_invalid_params(ids);
    auto found = queries->list_by_product(*id);
    if (!found) return executor_error(ids, found.error());
    // The executor succeeded but knows no such product, which is kept apart from a known product
    // without observations.
    if (!*found) return error(ids, "qor.catalog.product_not_found", "errors.catalog.productNotFound", "validation");
    result = acq::serialize_dependencies_list_by_product_result_v05(**found);
  }
  return ok_operation_response(ids.request_id, method, std::move(result));
}

}  // namespace qor::host
