/*
 * Inspects a folder of Unity packages and turns the result into a hashed plan and reply documents.
 * The walk collects package paths below one opened root; each package is then opened once,
 * digested, and read as an archive, with the digest pass's byte count setting the archive's
 * expansion bound. Asset paths from the archive are classified into risks, and packages, risks and
 * dependencies are put in a fixed order before they are fingerprinted, so equal content gives
 * equal hashes. The first failure ends the inspection with one error. The plan builder and
 * document builders work from the finished inspection and do not read the packages again.
 */
#include "unity-bridge/material_intake.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "support/digest.h"
#include "support/hex_hash.h"
#include "support/json/json.h"
#include "support/text.h"
#include "support/fs/beneath_root.h"
#include "support/fs/real_path.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"
#include "support/expansion_bound.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/material_exec/unitypackage_paths.h"
#include "unity-bridge/unitypackage_tar.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;
using orchestrator::DeclaredDependencyV01;
using orchestrator::ErrorCategory;
using orchestrator::ExecutableRiskKind;
using orchestrator::MaterialIntakeStepKind;
using orchestrator::MaterialIntakeStepV01;
using orchestrator::SourcePackageEvidenceV01;

constexpr std::size_t DIGEST_CHUNK = 65536;
// The asset paths of one package held in memory; far beyond any real one.
constexpr std::size_t INTAKE_ASSET_TEXT_MAX_BYTES = std::size_t{64} << 20;
// The dependency file is a short list of ids and ranges.
constexpr std::size_t DEPENDENCY_FILE_MAX_BYTES = std::size_t{4} << 20;

AppErrorV1 intake_error(std::string_view code, std::string_view key, std::string_view correlation_id) {
  return orchestrator::app_error_new(code, ErrorCategory::validation, key, correlation_id);
}

// Passes on only the fixed reason for the kind of failure; the message inside `io`, which can hold
// a path, is dropped here.
AppErrorV1 intake_io_error(std::string_view code, const IoError& io, std::string_view correlation_id) {
  return orchestrator::app_error_with_param(intake_error(code, "errors.material.sourceUnreadable", correlation_id),
                                            "reason", std::string(io_error_reason(io)));
}

// For failures while encoding our own result as JSON, which the user's folder layout does not
// explain; hence the internal category.
AppErrorV1 intake_internal_error(std::string_view correlation_id) {
  return orchestrator::app_error_new("qor.material.source_unreadable", ErrorCategory::internal,
                                     "errors.material.internal", correlation_id);
}

// The error number is 0 because the content was refused and no system call failed.
IoError intake_invalid(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

// The extension of a file name: after its last ".", none when the only "."
// is the first character (or there is none).
std::string_view name_extension(std::string_view name) {
  // "a.tar.gz" gives "gz" and ".cs" gives nothing; "name." also gives an empty extension, since
  // nothing follows its last ".".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// One package in two spellings. `below` keeps the exact bytes and is the one used to open the
// file; `relative_path` may have had invalid bytes replaced, so it serves for sorting and
// reporting and must not be used to find the file.
struct CollectedPackage {
  std::string below;          // the bytes of its path below the source folder
  std::string relative_path;  // as text
};

// Walks `folder` depth first in byte order of the names, collecting the
// regular files whose extension is "unitypackage" in any ASCII case. Any
// link refuses the walk; other file types are ignored.
std::expected<void, IoError> collect_packages(const support::BeneathDir& folder, const std::string& below,
                                              const std::string& relative, std::vector<CollectedPackage>& out) {
  auto listed = folder.list();
  if (!listed) return std::unexpected(io_error_from_errno("open folder", folder.path(), listed.error().error_number));
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (support::BeneathEntry& entry : *listed) names.push_back(std::move(entry.name));
  // A directory listing has no promised order; sorting makes the walk, and with it the first error
  // met, the same on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto st = folder.entry_status(name);
    if (!st) return std::unexpected(io_error_from_errno("inspect", folder.path() / name, st.error().error_number));
    // An empty `below` means the source folder itself, so top-level names get no leading "/": "a"
    // stays "a", while "a" inside "sub" becomes "sub/a".
    const std::string child_below = below.empty() ? name : below + "/" + name;
    const std::string child_relative = relative.empty() ? support::to_utf8_lossy(name)
                                                        : relative + "/" + support::to_utf8_lossy(name);
    // Tested before the type and the extension, so a link refuses the whole source even when its
    // name is not that of a package.
    if (S_ISLNK(st->st_mode)) return std::unexpected(intake_invalid(IoErrorKind::invalid_input, "symlink in source folder"));
    if (S_ISDIR(st->st_mode)) {
      auto child = folder.open_folder(name);
      if (!child) return std::unexpected(io_error_from_errno("open folder", folder.path() / name, child.error().error_number));
      // The child folder stays open until everything below it is walked, and all levels append to
      // the same `out`, so a failure at any depth ends the whole walk.
      if (auto walked = collect_packages(*child, child_below, child_relative, out); !walked) return walked;
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (!support::equals_ignore_ascii_case(name_extension(name), "unitypackage")) continue;
    out.push_back(CollectedPackage{child_below, child_relative});
  }
  return {};
}

// Size and digest text of a package file, read in fixed chunks. The file
// must still be a regular file when opened (no link, no FIFO).
std::expected<std::pair<std::uint64_t, std::string>, IoError> digest_package(const PackageFile& file) {
  const int fd = file.fd.get();
  const fs::path& path = file.path;
  support::Hasher hasher;
  // The size is the count of bytes hashed, not one asked from the file system, so size and digest
  // describe the same bytes. The archive pass takes its bound from this count.
  std::uint64_t total = 0;
  auto read = read_all_chunks(fd, path, DIGEST_CHUNK, [&](std::string_view block) -> std::expected<void, IoError> {
    hasher.update(block);
    total += block.size();
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return std::pair{total, sha256_text(hasher.finish_bytes())};
}

}  // namespace

// A root that cannot be opened counts as having no version file, which makes the plan include the
// step that provisions the project.
bool project_has_version_file(const support::RootName& project_root) {
  auto project = support::BeneathDir::open_root(project_root);
  if (!project) return false;
  return project_has_version_file(*project);
}

bool project_has_version_file(const support::BeneathDir& project) {
  auto settings = project.open_folder("ProjectSettings");
  if (!settings) return false;
  // The second argument asks for links to be followed at this name, unlike the walk of the source
  // folder. A failed status gives false.
  auto st = settings->entry_status("ProjectVersion.txt", true);
  return st && S_ISREG(st->st_mode);
}

namespace {

// The slash is part of the tested suffix, so "abc/pathname" matches and "abc/mypathname" does not.
bool is_inspection_pathname_record(std::string_view path_text) {
  return path_text == "pathname" || path_text.ends_with("/pathname");
}

// What the archive pass reads of one package: the asset paths its pathname
// records name, sorted and without repeats, and the bytes its entries hold.
struct PackageArchive {
  std::vector<std::string> asset_paths;
  std::uint64_t data_bytes = 0;
};

// The refusal of a package by its pathname record's verdict.
IoError refused_pathname(const PathnameVerdict& verdict) {
  // Called only for a verdict that inspection_refuses has already turned down, so the default
  // covers the remaining refused kinds.
  switch (verdict.kind) {
    case PathnameVerdict::Kind::refused_text:
      return intake_invalid(IoErrorKind::invalid_data, "pathname record holds a byte-order mark or a control character");
    case PathnameVerdict::Kind::refused_packages:
      return intake_invalid(IoErrorKind::invalid_data,
                            "archive entry targets Packages/ (VPM channel boundary): " + verdict.asset_path);
    default: return intake_invalid(IoErrorKind::invalid_data, "unsafe asset pathname");
  }
}

// Reads the package at `path`, of `archive_bytes` bytes, by the rule of
// unitypackage_paths.h; its entries may declare no more data together than
// the expansion bound every archive reader shares, so that a package the
// staging import would refuse is refused here.
std::expected<PackageArchive, IoError> read_package_archive(const PackageFile& file, std::uint64_t archive_bytes) {
  TarPass pass;
  if (auto opened = pass.open(file); !opened) return std::unexpected(opened.error());
  PackageArchive out;
  // The bound grows with the package's size on disk, which is why the digest pass has to come
  // first.
  const std::uint64_t data_max = support::expansion_allowance(archive_bytes);
  std::size_t held = 0;
  for (;;) {
    auto entry = pass.next();
    // Two ways out of the loop: an error in the archive refuses the package, while an empty entry
    // is its regular end.
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    auto path_text = TarPass::path_text(**entry);
    if (!path_text) return std::unexpected(path_text.error());
    const std::uint64_t declared = TarPass::declared_size(**entry).value_or(0);
    // Written as a subtraction because the sum could wrap around. The running total never exceeds
    // the maximum, so the difference cannot go below zero. With a maximum of 100 and 90 counted,
    // an entry of 10 passes and one of 11 is refused.
    if (declared > data_max - out.data_bytes)
      return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "archive expands past the bound of its size"));
    // Every entry counts, also those whose data is skipped next, since extraction would write them
    // too.
    out.data_bytes += declared;
    if (!is_inspection_pathname_record(*path_text)) continue;  // the reader skips its data
    const std::string too_large = "pathname record too large";
    // Refuses by the declared size before reading any data; the same limit and message go to
    // stream_data, so both checks report alike.
    if (declared > PATHNAME_RECORD_MAX_BYTES) return std::unexpected(intake_invalid(IoErrorKind::invalid_data, too_large));
    std::string content;
    auto length = pass.stream_data(*path_text, PATHNAME_RECORD_MAX_BYTES, too_large, [&content](std::string_view b) {
      content += b;
      return std::expected<void, IoError>();
    });
    if (!length) return std::unexpected(length.error());
    // The verdict below works on text, so bytes that are not valid UTF-8 are turned away first.
    if (!support::is_valid_utf8(content))
      return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "pathname record is not valid UTF-8"));
    PathnameVerdict verdict = pathname_verdict(content);
    if (inspection_refuses(verdict.kind)) return std::unexpected(refused_pathname(verdict));
    // Counts each record as it comes, repeats included, because they occupy memory until the erase
    // after the loop.
    held += verdict.text.size();
    if (held > INTAKE_ASSET_TEXT_MAX_BYTES)
      return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "pathname records exceed the package limit"));
    out.asset_paths.push_back(std::move(verdict.text));
  }
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b. The sorted list also keeps the order of archive entries out of the source
  // fingerprint.
  std::sort(out.asset_paths.begin(), out.asset_paths.end());
  out.asset_paths.erase(std::unique(out.asset_paths.begin(), out.asset_paths.end()), out.asset_paths.end());
  return out;
}

// The risks of one asset path, in the rule's order.
void classify_asset(const std::string& package_path, const std::string& asset, std::vector<ExecutableRiskEvidence>& out) {
  // The segments and the extension below are views into this string, so it must stay alive and
  // unchanged until the function ends. "Assets/Editor/Foo.cs" is split into "assets", "editor",
  // "foo.cs" and gets C# source and editor content.
  const std::string lowered = support::to_ascii_lowercase(asset);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = lowered.find('/', start);
    // For the last segment `slash` is npos, and substr then takes the rest of the string.
    segments.push_back(std::string_view(lowered).substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string_view last;
  // Trailing "." segments name no file, so "Assets/a.cs/." is classified by "a.cs".
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (*it != ".") {
      last = *it;
      break;
    }
  }
  const std::string_view ext = name_extension(last);
  auto add = [&](ExecutableRiskKind kind) { out.push_back(ExecutableRiskEvidence{package_path, asset, kind}); };
  if (ext == "cs") add(ExecutableRiskKind::c_sharp_source);
  // The extension fits both a managed assembly and a native library, and the content is not
  // examined here, so both risks are recorded.
  if (ext == "dll") {
    add(ExecutableRiskKind::managed_assembly);
    add(ExecutableRiskKind::native_plugin);
  }
  if (ext == "so" || ext == "bundle" || ext == "dylib") add(ExecutableRiskKind::native_plugin);
  // Compares whole segments: "Assets/Editor/x.png" matches, "Assets/MyEditor/x.png" does not.
  if (std::find(segments.begin(), segments.end(), "editor") != segments.end()) add(ExecutableRiskKind::editor_content);
  // Searches the whole path, folders included, so "Assets/Buildings/Door.cs" is also marked
  // because it contains "build".
  if (ext == "cs" && (lowered.find("build") != std::string::npos || lowered.find("postprocess") != std::string::npos ||
                      lowered.find("preprocess") != std::string::npos))
    add(ExecutableRiskKind::build_entry_point);
}

std::expected<std::vector<DeclaredDependencyV01>, IoError> read_declared_dependencies(const support::BeneathDir& root) {
  auto bytes = support::read_untrusted_beneath(root, DEPENDENCY_FILE_NAME, DEPENDENCY_FILE_MAX_BYTES);
  if (!bytes) {
    // The dependency file is optional: when it is missing the list is empty, while any other
    // failure to read it refuses the source.
    if (bytes.error().kind == support::UntrustedReadError::Kind::not_found) return std::vector<DeclaredDependencyV01>{};
    if (bytes.error().kind == support::UntrustedReadError::Kind::too_large)
      return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "dependency file too large"));
    return std::unexpected(IoError{IoErrorKind::other, bytes.error().error_number, bytes.error().message});
  }
  auto value = support::json::parse(*bytes);
  if (!value) return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "not valid JSON: " + value.error().message));
  if (!value->is_object())
    return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "expected a JSON object of id → range"));
  std::vector<DeclaredDependencyV01> out;
  for (const auto& [id, range] : value->items()) {
    if (!range.is_string())
      return std::unexpected(
          intake_invalid(IoErrorKind::invalid_data, "dependency '" + id + "' must map to a version-range string"));
    // A reference into `value`, which lives until the function returns; the push_back below makes
    // the copy that is kept.
    const std::string& text = range.get_ref<const std::string&>();
    if (support::is_blank(id) || support::is_blank(text))
      return std::unexpected(intake_invalid(IoErrorKind::invalid_data, "dependency id and range must be non-empty"));
    out.push_back(DeclaredDependencyV01{id, text});
  }
  // Sorted by id and then range, so the order of keys in the file does not change the source
  // fingerprint.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.package_id, a.version_range) < std::tie(b.package_id, b.version_range);
  });
  return out;
}

std::string_view risk_label(ExecutableRiskKind kind) {
  switch (kind) {
    case ExecutableRiskKind::c_sharp_source: return "csharp source";
    case ExecutableRiskKind::managed_assembly: return "managed assembly";
    case ExecutableRiskKind::native_plugin: return "native plugin";
    case ExecutableRiskKind::editor_content: return "editor content";
    case ExecutableRiskKind::build_entry_point: return "build entry point";
  }
  // Reached only by a value outside the named kinds; each named kind returns from the switch.
  return "";
}

}  // namespace

std::string sha256_text(std::string_view digest_bytes) {
  return std::string(support::SHA256_PREFIX) + support::encode_lower_hex(digest_bytes);
}

std::expected<SourceFolderInspectionV01, AppErrorV1> inspect_material_source(const support::RootName& source,
                                                                             std::string_view correlation_id) {
  // The null pointer says that the caller does not want the packages' data sizes.
  return inspect_material_source(source, correlation_id, nullptr);
}

std::expected<SourceFolderInspectionV01, AppErrorV1> inspect_material_source(
    const support::RootName& source_name, std::string_view correlation_id,
    std::vector<std::uint64_t>* package_data_bytes) {
  // Cleared before anything can fail, so no sizes from an earlier call remain. A failure after
  // some packages leaves the sizes read so far, so the list is meaningful only together with a
  // result.
  if (package_data_bytes) package_data_bytes->clear();
  const auto resolved = support::real_path(source_name.path());
  if (!resolved)
    return std::unexpected(intake_io_error("qor.material.source_invalid",
                                           io_error_from_errno("resolve", source_name.path(), resolved.error()),
                                           correlation_id));
  // The resolved path supplies the display name and error texts, while reading goes through the
  // opened `source`. For a link "alias" to the folder "one" the display name is therefore "one".
  const fs::path& root = *resolved;
  const AppErrorV1 invalid = intake_error("qor.material.source_invalid", "errors.material.sourceInvalid", correlation_id);
  // The folder the user named, opened once as the root its name names (the
  // folder `root` resolves it to): everything below is read through it, no
  // name followed as a link.
  auto source = support::BeneathDir::open_root(source_name);
  if (!source) {
    // The name exists but is not a folder: that is a wrong choice of source, reported apart from a
    // folder that cannot be opened.
    if (source.error().error_number == ENOTDIR) return std::unexpected(invalid);
    return std::unexpected(intake_io_error("qor.material.source_unreadable",
                                           io_error_from_errno("open folder", root, source.error().error_number),
                                           correlation_id));
  }
  const std::string display_name = root.filename().native();
  // The file system root has an empty last component and is refused here; the name must also be
  // valid UTF-8 because it goes into the documents as text.
  if (!support::is_valid_utf8(display_name) || support::is_blank(display_name)) return std::unexpected(invalid);

  std::vector<CollectedPackage> collected;
  if (auto walked = collect_packages(*source, "", "", collected); !walked)
    return std::unexpected(intake_io_error("qor.material.source_unreadable", walked.error(), correlation_id));
  // Walk order is not path order. The walk enters folder "a" before it reaches "a-b.unitypackage",
  // but as whole paths "a-b.unitypackage" sorts before "a/x.unitypackage", because "-" precedes
  // "/". Paths that read the same as text keep their walk order.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  if (collected.empty())
    return std::unexpected(intake_error("qor.material.source_empty", "errors.material.sourceEmpty", correlation_id));

  SourceFolderInspectionV01 out;
  out.schema_version = SOURCE_INSPECTION_VERSION;
  out.display_name = display_name;
  for (const CollectedPackage& package : collected) {
    // Opened once per package; the digest and the archive pass share this open file, so a rename
    // between the two cannot make them read different files.
    auto file = open_package_file(*source, package.below);
    if (!file) return std::unexpected(intake_io_error("qor.material.source_unreadable", file.error(), correlation_id));
    auto digest = digest_package(*file);
    if (!digest) return std::unexpected(intake_io_error("qor.material.source_unreadable", digest.error(), correlation_id));
    auto archive = read_package_archive(*file, digest->first);
    if (!archive) return std::unexpected(intake_io_error("qor.material.archive_invalid", archive.error(), correlation_id));
    // Must run before the asset paths are moved into the package evidence below.
    for (const std::string& asset : archive->asset_paths) classify_asset(package.relative_path, asset, out.executable_risks);
    // Added once for each package in the same turn of the loop, which keeps this list index for
    // index with `packages`.
    if (package_data_bytes) package_data_bytes->push_back(archive->data_bytes);
    out.packages.push_back(SourcePackageEvidenceV01{package.relative_path, digest->first, std::move(digest->second),
                                                    std::move(archive->asset_paths)});
  }
  // The kind is part of the order, so the two risks of a ".dll" stay separate entries. Asset paths
  // are already unique within a package, so equal neighbours arise only when two packages have the
  // same path as text.
  std::stable_sort(out.executable_risks.begin(), out.executable_risks.end(), [](const auto& a, const auto& b) {
    return std::tie(a.package_path, a.asset_path, a.kind) < std::tie(b.package_path, b.asset_path, b.kind);
  });
  out.executable_risks.erase(std::unique(out.executable_risks.begin(), out.executable_risks.end()),
                             out.executable_risks.end());

  // Read after the packages, so when both a package and the dependency file are bad, the package's
  // error is the one returned.
  auto dependencies = read_declared_dependencies(*source);
  if (!dependencies) return std::unexpected(intake_io_error("qor.material.deps_invalid", dependencies.error(), correlation_id));
  out.declared_dependencies = std::move(*dependencies);

  try {
    support::json::Value source = support::json::Value::object();
    // The fingerprint covers the packages, with their paths below the folder, and the
    // dependencies. The display name is left out, so renaming the source folder does not change
    // it. Risks have a fingerprint of their own.
    source["packages"] = codec::encode(out.packages);
    source["declared_dependencies"] = codec::encode(out.declared_dependencies);
    out.source_fingerprint = support::sha256_prefixed(support::json::write_compact(source));
    out.risk_fingerprint = support::sha256_prefixed(support::json::write_compact(codec::encode(out.executable_risks)));
  } catch (const std::exception&) {
    return std::unexpected(intake_internal_error(correlation_id));
  }
  return out;
}

std::expected<std::string, AppErrorV1> compute_plan_hash(const MaterialIntakePlanV01& plan,
                                                         std::string_view correlation_id) {
  // Works on a copy with both fields blank, because the id is cut from the hash and neither can be
  // part of its own input. The hash can thus be computed again from a finished plan and compared
  // with the stored one.
  MaterialIntakePlanV01 copy = plan;
  copy.plan_id.clear();
  copy.plan_hash.clear();
  try {
    return support::sha256_prefixed(support::json::write_compact(codec::encode(copy)));
  } catch (const std::exception&) {
    return std::unexpected(intake_internal_error(correlation_id));
  }
}

std::expected<MaterialIntakePlanV01, AppErrorV1> build_material_intake_plan(
    MaterialEntryMode mode, std::string project_id, std::string project_fingerprint, SourceFolderInspectionV01 source,
    const support::RootName& project_root, std::string_view correlation_id) {
  std::vector<MaterialIntakeStepV01> steps;
  // Only the kind and whether the step changes the project vary; the last field is true for each
  // step.
  auto step = [&steps](MaterialIntakeStepKind kind, bool mutates) {
    steps.push_back(MaterialIntakeStepV01{kind, mutates, true});
  };
  step(MaterialIntakeStepKind::verify_source, false);
  step(MaterialIntakeStepKind::create_snapshot, false);
  // Placed ahead of the import steps, because those need a project to work with.
  if (!project_has_version_file(project_root)) step(MaterialIntakeStepKind::provision_project, true);
  // For the reusable package the import does not change the project; only the later install does.
  // In the other mode the import itself is the changing step.
  if (mode == MaterialEntryMode::local_reusable_vpm) {
    step(MaterialIntakeStepKind::import_unity_packages, false);
    step(MaterialIntakeStepKind::create_local_vpm_package, false);
    step(MaterialIntakeStepKind::preview_vpm_install, false);
    step(MaterialIntakeStepKind::apply_vpm_install, true);
  } else {
    step(MaterialIntakeStepKind::import_unity_packages, true);
  }
  step(MaterialIntakeStepKind::validate_minimum_structure, false);
  step(MaterialIntakeStepKind::write_build_record, false);

  MaterialIntakePlanV01 plan;
  plan.schema_version = MATERIAL_PLAN_VERSION;
  plan.mode = mode;
  plan.project_id = std::move(project_id);
  plan.project_fingerprint = std::move(project_fingerprint);
  // Has to be read before `source` is moved into the plan on the next line.
  plan.risk_decision_required = !source.executable_risks.empty();
  plan.source = std::move(source);
  plan.steps = std::move(steps);
  // Comes after all other fields are set: a field changed later would no longer match the hash.
  auto hash = compute_plan_hash(plan, correlation_id);
  if (!hash) return std::unexpected(hash.error());
  plan.plan_hash = std::move(*hash);
  // Skips the "sha256:" prefix and takes 16 hex digits, so the id is 25 characters long and equal
  // plans get equal ids.
  plan.plan_id = "material-" + plan.plan_hash.substr(support::SHA256_PREFIX.size(), 16);
  return plan;
}

std::vector<InspectionFinding> findings_from_risks(const std::vector<ExecutableRiskEvidence>& risks) {
  std::vector<InspectionFinding> out;
  out.reserve(risks.size());
  // One finding for each risk, so a ".dll" shows up twice, once with each of its labels.
  for (const ExecutableRiskEvidence& risk : risks) {
    out.push_back(InspectionFinding{orchestrator::FindingStatus::compat,
                                    "executable content in " + risk.package_path + " (" +
                                        std::string(risk_label(risk.kind)) + "): " + risk.asset_path,
                                    true, true});
  }
  return out;
}

InspectionDocument inspection_document_from_source(std::string inspection_id, std::string inspected_at,
                                                   const SourceFolderInspectionV01& inspection) {
  InspectionDocument doc;
  doc.inspection_id = std::move(inspection_id);
  doc.inspected_at = std::move(inspected_at);
  doc.display_name = inspection.display_name;
  doc.source_fingerprint = inspection.source_fingerprint;
  doc.risk_fingerprint = inspection.risk_fingerprint;
  // The view carries path, size and digest; the asset paths stay behind and reach the document
  // only through the findings.
  for (const auto& package : inspection.packages)
    doc.packages.push_back(orchestrator::SourcePackageView{package.relative_path, package.size_bytes, package.sha256});
  doc.findings = findings_from_risks(inspection.executable_risks);
  // An empty package list is tested first and outranks the risks. inspect_material_source never
  // returns one, but an inspection built in another way may hold it.
  doc.plannability = inspection.packages.empty()                ? orchestrator::Plannability::not_plannable
                     : !inspection.executable_risks.empty() ? orchestrator::Plannability::needs_attention
                                                              : orchestrator::Plannability::plannable;
  return doc;
}

PlanDocument plan_document_from_plan(std::string inspection_id, std::uint64_t revision,
                                     const MaterialIntakePlanV01& plan) {
  PlanDocument doc;
  doc.plan_id = plan.plan_id;
  doc.revision = revision;
  doc.inspection_id = std::move(inspection_id);
  doc.mode = plan.mode;
  doc.project_id = plan.project_id;
  doc.project_fingerprint = plan.project_fingerprint;
  // A fixed list of coarse stages, the same for both modes and independent of the plan's own
  // steps.
  doc.stages = {"inspect", "snapshot", "execute", "validate", "completed"};
  doc.risk_decision_required = plan.risk_decision_required;
  // Built from the inspection stored in the plan, so these risks are the ones the plan's hash
  // covers.
  doc.risks = findings_from_risks(plan.source.executable_risks);
  return doc;
}

}  // namespace qor::bridge
