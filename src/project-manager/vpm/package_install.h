#pragma once
// Carrying out pending changes on a project folder, so that a failure before
// the first write leaves the project as it was and a crash leaves every
// package folder whole, old or new:
//
//  1. check: every package id is a valid folder name (valid_package_id),
//     Packages/ is a real folder, and no package folder that is replaced or
//     removed, nor Packages/vpm-manifest.json, is a link;
//  2. fetch every repository archive (its manifest's "url", https only) into
//     a fresh Packages/.qor-archives-* folder, compare its SHA-256 with
//     "zipSHA256" when the manifest gives one, and run the archive checks
//     and the expansion limits of support/zip_reader.h; local package
//     folders must exist;
//  3. copies an earlier change kept that a kill kept from being named are
//     settled (kept_copies.h) and named in this answer;
//  4. for each install: expand the archive (or copy the local folder,
//     leaving links and special files out, through the walk every stamp is
//     taken by) into a fresh Packages/.qor-staging-* folder, then rename it
//     into place at Packages/<id>. The staging folder is filled through its
//     open descriptor, and the rename happens only while its name still is
//     that real folder. A copy already at Packages/<id> is replaced in one
//     rename that moves it, whole, into a fresh marked slot below the
//     project's .qor/kept-packages/ (kept_copies.h; never into a folder
//     that change_hold.h sweeps); there it is deleted only when the
//     project's install record (install_records.h) says this very folder is
//     what the installer put there and it still holds that, every entry
//     counted, .meta files aside. Any other copy (changed by the user, or
//     never recorded) stays there and is named in the answer. Then the
//     install record of the new copy is written, with its content digest;
//  5. removals, whatever their reason: each package folder goes into a
//     kept slot the same way, deleted there only when the record shows it
//     is ours; then its record goes;
//  6. legacy folders and files, each checked again to pass through no
//     link, go into kept slots, and stay there, named (no record describes
//     them);
//  7. Packages/vpm-manifest.json is rewritten with write_file_atomic (the
//     manifest's other members kept).
// Nothing is written or deleted through a link. Failures in step 1 or 2
// change nothing; a later failure stops where it is (no rollback), leaving
// whole folders.
//
// Callers serialise applies to one project (project_job_lock.h); the
// Packages/.qor-* folders are the leftovers that change_hold.h sweeps.

#include <expected>
#include <string>
#include <vector>

#include "project-manager/vpm/kept_copies.h"
#include "project-manager/vpm/package_changes.h"
#include "project-manager/vpm/repo_fetch.h"
#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {

// Applies `pending` to `project` (loaded from its folder) as above; answers
// the copies it kept, in the order it kept them (those of earlier changes
// first). The error text names the package, path or address that failed,
// and every copy kept before it. Either way the answer names them, and
// their markers go (kept_copies.h), unless `name_now` is false: then the
// caller drops them (forget_named) once the answer that names them is
// stored, and until then a kill leaves them for the next change to name.
std::expected<std::vector<KeptCopy>, std::string> apply_pending_changes(const VpmProject& project,
                                                                       const PendingChanges& pending,
                                                                       const VpmHttp& http, bool name_now = true);

// Whether the folder `copy` holds what copying the local package folder
// `from` (step 4) puts there: the same folders and regular files, each file
// with the same bytes. Any other entry of `copy` is a difference, except a
// .meta file, which the editor writes beside each file of a package that
// lacks one. The error text names what could not be read of `from`; what
// cannot be read of `copy` is a difference.
std::expected<bool, std::string> holds_local_copy(const support::BeneathDir& from, const support::BeneathDir& copy);

// The manifest document `manifest` is written as: its raw members with
// "dependencies" and "locked" replaced.
support::json::Value manifest_document(const VpmManifest& manifest);

}  // namespace qor::pm::vpm
