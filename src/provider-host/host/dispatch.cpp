/*
 * Turns one parsed inbound frame into the outcome the host loop writes. dispatch_frame picks by
 * frame kind; a request goes on to handle_request, which checks the contract version, maps the
 * method to a route family and calls that family's handler with what it needs from the shared host
 * state. Most handlers return a plain payload, which is wrapped here as a Response. Without a job
 * service the plan, job, record and inspection families fall through to a common unavailable
 * answer, while other handlers are called even when their service pointer is null.
 */
#include "provider-host/host/dispatch.h"

#include "provider-host/routes/common/absent_families.h"
#include "provider-host/routes/acquisition/catalog_routes.h"
#include "provider-host/routes/acquisition/dependency_routes.h"
#include "provider-host/routes/environment/deployment_routes.h"
#include "provider-host/routes/acquisition/download_routes.h"
#include "provider-host/routes/environment/external_tool_routes.h"
#include "provider-host/routes/environment/game_window_routes.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/routes/acquisition/library_routes.h"
#include "provider-host/routes/environment/network_routes.h"
#include "provider-host/routes/projects/packages_routes.h"
#include "provider-host/routes/projects/project_routes.h"
#include "provider-host/routes/environment/play_session_routes.h"
#include "provider-host/routes/production/inspection_routes.h"
#include "provider-host/routes/production/job_routes.h"
#include "provider-host/routes/production/plan_routes.h"
#include "provider-host/routes/production/production_routes.h"
#include "provider-host/routes/production/recipe_routes.h"
#include "provider-host/routes/production/record_routes.h"
#include "provider-host/routes/acquisition/recipe_draft_routes.h"
#include "provider-host/host/routing.h"
#include "provider-host/routes/environment/scenario_routes.h"
#include "provider-host/host/shutdown.h"
#include "provider-host/routes/acquisition/terms_routes.h"
#include "provider-host/routes/environment/unity_license_routes.h"
#include "provider-host/routes/acquisition/warehouse_routes.h"
#include "provider-host/routes/wyk_production/line_family.h"

namespace qor::host {

namespace {

// Reads a string member whatever the payload's shape: a payload that is not an object, a missing
// member and a member of another type all give the fallback. So a requestId of 7 reads as
// "invalid", while an empty string that is present is returned as it is.
std::string text_member(const Value& payload, std::string_view name, std::string_view fallback) {
  if (payload.is_object()) {
    auto it = payload.find(name);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

struct Unavailable {
  std::string_view code;
  std::string_view message_key;
};

// The answer of a family whose service is absent from this build or this
// program.
Unavailable unavailable_answer(RouteFamily family) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point at a family added without an answer here.
  switch (family) {
    case RouteFamily::terms: return {"qor.terms.unavailable", "errors.terms.failed"};
    case RouteFamily::unity_license: return {"qor.unity_license.unavailable", "errors.unityLicense.failed"};
    case RouteFamily::wyk_production: return {"qor.wyk_production.unavailable", "errors.wykProduction.unavailable"};
    case RouteFamily::production: return {"qor.production.unavailable", "errors.production.unavailable"};
    case RouteFamily::download: return {"qor.download.unavailable", "errors.download.unavailable"};
    case RouteFamily::catalog: return {"qor.catalog.unavailable", "errors.catalog.unavailable"};
    case RouteFamily::library: return {"qor.library.unavailable", "errors.library.downloadFailed"};
    // Dependencies share the catalog's code and message key, so a client can't tell the two
    // families apart by this answer.
    case RouteFamily::dependencies: return {"qor.catalog.unavailable", "errors.catalog.unavailable"};
    case RouteFamily::completed_downloads: return {"qor.downloads.unavailable", "errors.downloads.unavailable"};
    case RouteFamily::recipe_draft: return {"qor.recipe_draft.unavailable", "errors.recipe.draftFailed"};
    case RouteFamily::recipe_export_project_draft:
      return {"qor.recipe_export.unavailable", "errors.recipeExport.unavailable"};
    case RouteFamily::recipe: return {"qor.recipe.unavailable", "errors.recipe.unavailable"};
    case RouteFamily::plan: return {"qor.plan.unavailable", "errors.plan.unavailable"};
    case RouteFamily::job: return {"qor.job.unavailable", "errors.job.unavailable"};
    case RouteFamily::record: return {"qor.record.unavailable", "errors.record.unavailable"};
    case RouteFamily::inspection: return {"qor.inspection.unavailable", "errors.inspection.unavailable"};
    case RouteFamily::warehouse: return {"qor.warehouse.unavailable", "errors.warehouse.unavailable"};
    case RouteFamily::project: return {"qor.project.unavailable", "errors.project.unavailable"};
    case RouteFamily::packages: return {"qor.packages.unavailable", "errors.packages.unavailable"};
    case RouteFamily::external_tool: return {"qor.external_tool.unavailable", "errors.externalTool.unavailable"};
    case RouteFamily::play_session: return {"qor.play_session.unavailable", "errors.playSession.unavailable"};
    case RouteFamily::network: return {"qor.network.unavailable", "errors.network.failed"};
    case RouteFamily::scenario: return {"qor.scenario.unavailable", "errors.scenario.failed"};
    case RouteFamily::deployment: return {"qor.deployment.unavailable", "errors.deployment.failed"};
    case RouteFamily::game_window: return {"qor.game_window.unavailable", "errors.gameWindow.unavailable"};
    case RouteFamily::manager_apps: return {"qor.manager_apps.unavailable", "errors.playSession.unavailable"};
    case RouteFamily::generic: break;
  }
  // Reached for the generic family, which handle_request answers before it would get here, and for
  // a value that matches no case.
  return {"qor.provider.unknown_method", "errors.provider.unknownMethod"};
}

// The order matters: ids first, so that even a refusal can name its request, then the contract
// version, then the method. No handler runs for a payload with another contract version. The
// result is a plain outcome and not an expected, so a request never becomes a HostError here.
DispatchOutcome handle_request(const ProviderHostState& state, const Value& payload, std::string_view payload_text) {
  const RequestIds ids{text_member(payload, "requestId", "invalid"), text_member(payload, "correlationId", "invalid")};
  const Value* contract = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("contractVersion");
    if (it != payload.end()) contract = &*it;
  }
  // The tests run left to right: the pointer is checked before it is read, and the type before
  // get_ref, which needs a string. A version sent as the number 0.1 is therefore refused like a
  // missing one.
  if (!contract || !contract->is_string() || contract->get_ref<const std::string&>() != CONTRACT_VERSION) {
    return DispatchOutcome{DispatchOutcome::Response{
        build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unsupported_contract",
                             "errors.provider.unsupportedContract", "validation")}};
  }
  // A missing or non-string method becomes an empty one and is still routed; route_family_for
  // decides which family that is.
  const std::string method = text_member(payload, "method", "");
  const RouteFamily family = route_family_for(method);
  // The one handler whose outcome is passed on as it is, so it can choose a kind other than
  // Response; it also takes the ids before the payload, unlike the handlers below.
  if (family == RouteFamily::generic) return handle_generic_request(state, method, ids, payload);
  if (family == RouteFamily::download) {
    return DispatchOutcome{DispatchOutcome::Response{handle_download_event_routes(state, method, payload, ids)}};
  }
  if (family == RouteFamily::catalog) {
    return DispatchOutcome{DispatchOutcome::Response{handle_catalog_routes(state, method, payload, ids, payload_text)}};
  }
  if (family == RouteFamily::dependencies) {
    return DispatchOutcome{DispatchOutcome::Response{handle_dependencies_routes(state, method, payload, ids)}};
  }
  if (family == RouteFamily::library) {
    return DispatchOutcome{DispatchOutcome::Response{handle_library_routes(state, method, payload, ids, payload_text)}};
  }
  if (family == RouteFamily::deployment) {
    // The local keeps the returned smart pointer for the whole call, because the handler gets only
    // the raw pointer from it. Without an environment that pointer is null, and the handler is
    // called all the same. The network, external tool, play session and scenario branches work the
    // same way.
    const auto service = state.environment ? state.environment->deployment() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{handle_deployment_routes(service.get(), method, payload, ids)}};
  }
  if (family == RouteFamily::network) {
    const auto network = state.environment ? state.environment->network_service() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{handle_network_routes(payload, ids, network.get())}};
  }
  if (family == RouteFamily::external_tool) {
    const auto tools = state.environment ? state.environment->external_tools() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{handle_external_tool_routes(method, payload, ids, tools.get())}};
  }
  if (family == RouteFamily::play_session) {
    const auto play = state.environment ? state.environment->play_controller() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{play_session_routes_handle(play.get(), method, payload, ids)}};
  }
  if (family == RouteFamily::scenario) {
    const auto backend = state.environment ? state.environment->scenario_backend() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{handle_scenario_routes(method, payload, ids, backend.get())}};
  }
  if (family == RouteFamily::game_window) {
    return DispatchOutcome{DispatchOutcome::Response{game_window_routes_handle(payload, ids)}};
  }
  if (family == RouteFamily::manager_apps) {
    const auto* locations = state.environment ? state.environment->manager_app_locations() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{manager_apps_handle(locations, payload, ids)}};
  }
  if (family == RouteFamily::warehouse) {
    return DispatchOutcome{DispatchOutcome::Response{handle_warehouse_routes(state, method, payload, ids)}};
  }
  if (family == RouteFamily::unity_license) {
    return DispatchOutcome{DispatchOutcome::Response{unity_license_routes_handle(state.unity_license, method, payload, ids)}};
  }
  if (family == RouteFamily::terms) {
    const auto terms = state.library ? state.library->terms_service() : nullptr;
    return DispatchOutcome{DispatchOutcome::Response{handle_terms_routes(terms, method, payload, ids)}};
  }
  if (family == RouteFamily::recipe_draft) {
    return DispatchOutcome{DispatchOutcome::Response{handle_recipe_draft_request(state, method, payload, ids)}};
  }
  if (family == RouteFamily::project) {
    return DispatchOutcome{DispatchOutcome::Response{handle_project(state, method, payload, ids)}};
  }
  if (family == RouteFamily::packages) {
    return DispatchOutcome{DispatchOutcome::Response{handle_packages(state, method, payload, ids)}};
  }
  if (family == RouteFamily::production) {
    return DispatchOutcome{DispatchOutcome::Response{handle_production(state, method, payload, ids)}};
  }
  if (family == RouteFamily::completed_downloads) {
    return DispatchOutcome{DispatchOutcome::Response{handle_completed_downloads_routes(state, method, payload, ids)}};
  }
  // Without a job service the condition fails and these three families run on to the end of the
  // function, where a job request gets qor.job.unavailable.
  if (state.job_execution && (family == RouteFamily::plan || family == RouteFamily::record || family == RouteFamily::job)) {
    const JobExecutionService& jobs = *state.job_execution;
    // The last arm takes whatever is not a plan or a record, which the condition above limits to
    // job. A family added to that condition needs its own arm, or it would go to handle_job.
    Value reply = family == RouteFamily::plan     ? handle_plan(jobs, method, payload, ids)
                  : family == RouteFamily::record ? handle_record(jobs, method, payload, ids)
                                                  : handle_job(jobs, method, payload, ids);
    return DispatchOutcome{DispatchOutcome::Response{std::move(reply)}};
  }
  // Both pointers may be null here: this family and recipe are called without a check on the job
  // service, unlike plan, record, job and inspection.
  if (family == RouteFamily::recipe_export_project_draft) {
    return DispatchOutcome{DispatchOutcome::Response{recipe_export_project_draft_handle(
        state.job_execution.get(), state.project_commands.get(), payload, ids)}};
  }
  if (family == RouteFamily::recipe) {
    return DispatchOutcome{
        DispatchOutcome::Response{recipe_routes_handle(state.job_execution.get(), method, payload, ids)}};
  }
  if (state.job_execution && family == RouteFamily::inspection) {
    return DispatchOutcome{
        DispatchOutcome::Response{inspection_routes_handle(*state.job_execution, method, payload, ids)}};
  }
  if (family == RouteFamily::wyk_production) {
    return DispatchOutcome{DispatchOutcome::Response{handle_wyk_production(state.wyk_production, method, payload, ids)}};
  }
  // No other family's service is built yet: each answers as it does when its
  // service is absent, after the checks it makes before looking for it.
  if (auto refused = refusal_before_service(family, method, payload)) {
    return DispatchOutcome{DispatchOutcome::Response{build_error_response(ids.request_id, ids.correlation_id, *refused)}};
  }
  // Of the families named in unavailable_answer, only plan, job, record and inspection come this
  // far, and only without a job service; the others have returned above.
  const auto u = unavailable_answer(family);
  return DispatchOutcome{DispatchOutcome::Response{
      build_error_response(ids.request_id, ids.correlation_id, u.code, u.message_key, "unavailable")}};
}

}  // namespace

// dispatch_frame uses this where no request ids have been read, so the payload carries neither ids
// nor a message key, unlike that of build_error_response.
Value bare_code(std::string_view code) {
  Value v = Value::object();
  v["code"] = code;
  return v;
}

Value handshake_reply(const ProviderHostState& state) {
  Value v = Value::object();
  v["contractVersion"] = "0.1";
  v["supportedContractVersions"] = Value::array({"0.1"});
  v["providerBuildId"] = "0.1.0";
  v["providerInstanceId"] = state.provider_instance_id;
  // True only when the state holds a download intents object, so the flag follows how this host
  // was set up.
  v["downloadIngest"] = state.download_intents != nullptr;
  return v;
}

// Kinds are matched as exact text. The request and handshake branches always yield an outcome; the
// shutdown handlers' results are passed on as they come, so a HostError can only stem from them.
DispatchResult dispatch_frame(const ProviderHostState& state, const support::json::InboundFrame& frame) {
  if (frame.kind == "request") return handle_request(state, frame.payload, frame.payload_text);
  if (frame.kind == "handshake") {
    // A handshake carries no data: even an empty object is refused, and as a ProtocolError, not as
    // a Response.
    if (!frame.payload.is_null()) {
      return DispatchOutcome{DispatchOutcome::ProtocolError{bare_code("qor.provider.invalid_handshake")}};
    }
    return DispatchOutcome{DispatchOutcome::Response{handshake_reply(state)}};
  }
  if (frame.kind == "prepare_shutdown") return handle_prepare_shutdown(state, read_timeout_ms(frame.payload));
  if (frame.kind == "continue_shutdown") return handle_continue_shutdown(state, frame.payload);
  // An unknown kind, unlike a bad handshake, is answered as a normal Response.
  return DispatchOutcome{DispatchOutcome::Response{bare_code("qor.provider.unknown_frame_kind")}};
}

}  // namespace qor::host
