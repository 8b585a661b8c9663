#pragma once
// The production errors of the work-project adapter: the two constructors,
// the builders that turn a typical cause (an I/O, JSON, ZIP or library error,
// a staging message, a plain text) into an error with a fixed short code and
// the cause's text as its detail, and the fixed sentences the adapter's
// operations raise. Every error is the production error of the production
// port (code "qor.wyk_production.<short>", category validation, message key
// "errors.wykProduction.failed", correlation "wyk-production", recoverable,
// not retryable, exactly one parameter `detail`).
//
// The detail sentences are part of the product's wording: callers take them
// from here. A cause text is carried unchanged (no trimming, no translation).
// Pure functions; they never fail and may run on any thread.

#include <string>
#include <string_view>

#include "bdl-store/error.h"
#include "orchestrator/io_error.h"
#include "orchestrator/task_contract.h"
#include "support/codec/codec.h"
#include "support/json/lexer.h"
#include "support/zip_reader.h"

namespace qor::host {

using orchestrator::AppErrorV1;

// The production error for `short_code` (used unchanged) with `detail`.
AppErrorV1 host_wyk_production_error(std::string_view short_code, std::string detail);
// The same from a borrowed detail, copied.
AppErrorV1 host_wyk_production_error_text(std::string_view short_code, std::string_view detail);

// Builders over a cause: the detail is the cause's text.
AppErrorV1 production_error_with_text(std::string_view short_code, std::string_view text);
AppErrorV1 production_error_from_io(std::string_view short_code, orchestrator::IoError cause);
AppErrorV1 production_error_from_json(std::string_view short_code, support::json::JsonError cause);
AppErrorV1 production_error_from_json(std::string_view short_code, codec::CodecError cause);
// library_failed with the store error's display text.
AppErrorV1 library_failed_error(const bdl::BdlError& cause);
// source_invalid with the ZIP reader's message.
AppErrorV1 source_invalid_from_zip(support::zip::ZipError cause);
// source_invalid with a failed package staging's message.
AppErrorV1 source_invalid_from_message(std::string message);

// The answer of a port operation this build does not carry yet:
// unavailable "<operation> is not available in this provider yet.".
AppErrorV1 production_unavailable_error(std::string_view operation);

// The fixed sentences of the adapter's operations, by short code.
namespace wyk_detail {
inline constexpr std::string_view ARCHIVE_TOO_LARGE = "Archive has too many entries to inspect.";
inline constexpr std::string_view EDITOR_NOT_VERIFIED =
    "No verified 2022.3.22f1 / 2022.3.22f1c1 Editor. Prepare it in Avatar environment settings.";
inline constexpr std::string_view EDITOR_NOT_STARTED =
    "Unity could not start. Check the Editor in Unity Hub, then open again.";
inline constexpr std::string_view EDITOR_NO_UPLOAD_PANEL =
    "Unity did not open the VRChat SDK for this upload. Open the project in Unity, then upload again.";
inline constexpr std::string_view LIBRARY_TOO_LARGE =
    "Too many local package inputs; narrow the library before selecting.";
inline constexpr std::string_view OPEN_OTHER_LINE = "Unity answered for another production line.";
inline constexpr std::string_view PROCESS_CLEANUP_UNVERIFIED =
    "Close the dedicated Editor and any creator helper before reviewing a manual restore. The protected snapshot "
    "is retained.";
inline constexpr std::string_view PROJECT_EXISTS = "Preparation will not overwrite an existing project.";
inline constexpr std::string_view PROJECT_MISSING = "Work project is missing.";
inline constexpr std::string_view PROJECT_OPEN = "Close this project's Unity Editor, then reinspect before production.";
inline constexpr std::string_view RESULT_NO_AVATAR = "Result has no Avatar identity.";
inline constexpr std::string_view SDK_HANDOFF_INCOMPLETE =
    "Unity opened the project and kept another scene, or the work scene no longer holds this Avatar. Open again and "
    "keep the QOR scene, or reinspect the line.";
inline constexpr std::string_view SDK_HANDOFF_TIMEOUT =
    "Unity did not report this project open within 10 minutes. Once Unity shows the project, VRChat SDK > Show "
    "Control Panel opens the upload panel.";
inline constexpr std::string_view SOURCE_MISSING = "Selected local input is no longer present.";
inline constexpr std::string_view SOURCE_TOO_LARGE_EMBEDDED =
    "One embedded UnityPackage exceeds the 8 GiB intake limit. Extract it and import it separately.";
inline constexpr std::string_view SOURCE_TOO_LARGE_LIMIT = "Embedded package exceeds the intake limit.";
inline constexpr std::string_view UNITY_COMPILE_FAILED =
    "Unity could not compile the prepared project. Resolve the reported package or script dependency, then "
    "reinspect the retained project.";
inline constexpr std::string_view UNITY_LICENSE_UNAVAILABLE =
    "Activate this Editor's license in Unity Hub, then retry preparation. Selected materials are retained.";
inline constexpr std::string_view UNITY_PACKAGE_MANAGER_UNAVAILABLE =
    "Unity's Package Manager service did not start. Allow UnityPackageManager.exe in antivirus software if it is "
    "blocked, then reinspect the retained project. Selected materials are retained.";
inline constexpr std::string_view UPLOAD_OUTCOME_UNKNOWN = "The Editor reported an unknown upload outcome.";
inline constexpr std::string_view UPLOAD_TIMEOUT = "The VRChat SDK did not finish the upload within 90 minutes.";
// Prefixes followed by a path, a name list or a place.
inline constexpr std::string_view PATHS_COLLIDE = "Package paths collide on Windows: ";
inline constexpr std::string_view FILE_IS_DIRECTORY = "An asset file conflicts with a directory: ";
inline constexpr std::string_view RECIPE_MATERIAL_MISSING =
    "Supply these exact original packages in the library, then retry: ";
}  // namespace wyk_detail

}  // namespace qor::host
