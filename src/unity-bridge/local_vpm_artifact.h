#pragma once
// Local VPM package artifacts: a materialised package folder turned into an
// unpacked copy (<artifacts>/<id>/<version>/) and a reproducible ZIP archive
// (<artifacts>/<id>-<version>.zip), with the digests of its package.json,
// its file tree and its archive. The same package files always give the
// same tree digest and the same archive bytes, whatever their times.
//
// The build goes through a work folder (".<id>-<version>.work") and a
// temporary archive (".<id>-<version>.zip.tmp") that become the artifact by
// two renames. An artifact is never overwritten. A build that fails removes
// its own work folder and temporary archive, so the same id and version can
// be built again; leftovers found before a build (an interrupted process)
// refuse it with "incomplete artifact needs recovery".
//
// Files are copied, hashed and compressed streaming: memory does not grow
// with file size. Entries are deflated side by side on up to four threads;
// a stream too long to hold in memory waits for its turn in the archive in
// an unnamed file in the artifacts folder. No lock: two builds of the same
// id and version must not run at once.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "unity-bridge/io_error.h"

namespace qor::support {
class BeneathDir;
}  // namespace qor::support

namespace qor::bridge {

inline constexpr std::string_view VPM_TREE_DIGEST_TAG = "qor-vpm-tree-v1";
inline constexpr int VPM_ARCHIVE_DEFLATE_LEVEL = 6;
inline constexpr std::size_t VPM_ARTIFACT_IDENTITY_MAX_BYTES = 128;

struct LocalVpmArtifact {
  std::filesystem::path package_root;  // <artifacts>/<id>/<version>
  std::filesystem::path archive_path;  // <artifacts>/<id>-<version>.zip
  std::string manifest_digest;         // of package.json, "sha256:" + 64 hex
  std::string tree_digest;
  std::string archive_digest;
  bool operator==(const LocalVpmArtifact&) const = default;
};

// Builds the artifact of the folder `package_folder` of the open `parent`
// (which must hold a regular file package.json) into the open
// `artifacts_folder`: both are read and written below their open folders,
// no name followed as a link. Errors (kind, message):
//  - invalid_input "invalid artifact identity": id or version empty, longer
//    than 128 bytes, "." or "..", or with a byte other than ASCII letters,
//    digits, ".", "_", "-";
//  - invalid_input "package.json is missing" (also when the package folder
//    cannot be opened: missing, not a folder, a link);
//  - other (EEXIST) "artifact already exists" / "incomplete artifact needs
//    recovery";
//  - invalid_data "package contains a symlink" (anything not a regular file
//    or folder is refused the same way, as "package contains a special file");
//  - other: the ZIP writer's error, or the system's error of any file step.
std::expected<LocalVpmArtifact, IoError> create_local_vpm_artifact(const support::BeneathDir& parent,
                                                                   std::string_view package_folder,
                                                                   const support::BeneathDir& artifacts_folder,
                                                                   std::string_view package_id,
                                                                   std::string_view version);

// The tree digest the artifact of the open package folder `root` would have.
std::expected<std::string, IoError> package_tree_digest(const support::BeneathDir& root);

// The existing artifact of `package_id` and `version` in the open
// `artifacts_folder`, its digests read back from its package folder and
// archive; an incomplete or missing one fails with the error of the first
// file step.
std::expected<LocalVpmArtifact, IoError> open_local_vpm_artifact(const support::BeneathDir& artifacts_folder,
                                                                 std::string_view package_id,
                                                                 std::string_view version);

// Copies the tree below the open `source` into the open `destination` in
// byte order of the names, refusing links; the first error stops it, what
// was copied stays.
std::expected<void, IoError> copy_package_tree(const support::BeneathDir& source,
                                               const support::BeneathDir& destination);

// The normalised names ("/" between folders) of every file below the open
// `root`, sorted in byte order; links refused. Folders are not listed.
std::expected<std::vector<std::string>, IoError> collect_package_files(const support::BeneathDir& root);

// "sha256:" and the digest of the content of the regular file `relative`
// below the open folder `root`, read in chunks (nothing on the way
// followed; a link is "package contains a symlink", anything but a regular
// file "package contains a special file").
std::expected<std::string, IoError> file_digest_below(const support::BeneathDir& root, const std::string& relative);

#ifdef QOR_TESTING
// Test builds only: when set, called with each entry's name on the thread
// that deflates it, before it does, so that a test can make it throw.
inline std::function<void(const std::string&)> artifact_deflate_hook_for_tests;
// Called once the presence checks have passed, before anything is made.
inline std::function<void()> artifact_checked_hook_for_tests;
// Called before each deflating thread starts, with its number, so that a
// test can make starting it throw.
inline std::function<void(std::size_t)> artifact_thread_start_hook_for_tests;
// Called (the pool's lock held) whenever a deflating thread finds the
// window of entries ahead of the archive full and waits.
inline std::function<void()> artifact_window_full_hook_for_tests;
// The number of deflating threads, when not 0 (else as the machine gives).
inline std::size_t artifact_deflate_threads_for_tests = 0;
// The most entries claimed by the threads and not yet taken into the
// archive at once during the last build (each holds at most 1 MiB).
inline std::size_t artifact_peak_in_flight_for_tests = 0;
#endif

}  // namespace qor::bridge
