/*
 * Builds production errors from a short code and a detail text, leaving the rest of their shape to
 * orchestrator::production_error. The builders over a cause take out its message and go through
 * one of the two base constructors, so a change to those reaches every error made here. No state
 * is kept between calls.
 */
#include "provider-host/wyk_production_adapter/adapter_errors.h"

#include <utility>

#include "orchestrator/wyk_production/errors.h"

namespace qor::host {

AppErrorV1 host_wyk_production_error(std::string_view short_code, std::string detail) {
  return orchestrator::production_error(short_code, std::move(detail));
}

AppErrorV1 host_wyk_production_error_text(std::string_view short_code, std::string_view detail) {
  return orchestrator::production_error(short_code, std::string(detail));
}

AppErrorV1 production_error_with_text(std::string_view short_code, std::string_view text) {
  return host_wyk_production_error_text(short_code, text);
}

// Only the message survives: it is moved out of the by-value cause, and the kind and error number
// do not reach the result.
AppErrorV1 production_error_from_io(std::string_view short_code, orchestrator::IoError cause) {
  return host_wyk_production_error(short_code, std::move(cause.message));
}

AppErrorV1 production_error_from_json(std::string_view short_code, support::json::JsonError cause) {
  return host_wyk_production_error(short_code, std::move(cause.message));
}

AppErrorV1 production_error_from_json(std::string_view short_code, codec::CodecError cause) {
  return host_wyk_production_error(short_code, std::move(cause.message));
}

AppErrorV1 library_failed_error(const bdl::BdlError& cause) {
  return host_wyk_production_error("library_failed", cause.message());
}

AppErrorV1 source_invalid_from_zip(support::zip::ZipError cause) {
  return host_wyk_production_error("source_invalid", std::move(cause.message));
}

AppErrorV1 source_invalid_from_message(std::string message) {
  return host_wyk_production_error("source_invalid", std::move(message));
}

// For "import_sources" the detail reads "import_sources is not available in this provider yet."
AppErrorV1 production_unavailable_error(std::string_view operation) {
  return host_wyk_production_error("unavailable",
                                   std::string(operation) + " is not available in this provider yet.");
}

}  // namespace qor::host
