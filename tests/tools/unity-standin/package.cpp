// The editor package as the stand-in plays it without a scenario: Unity's
// start-up in the log, then the core entry point with its command processor
// (envelope, editor version, receipts and replays, project fingerprint, the
// two read-only operations the material pipeline uses; the package's plain
// file rules for materialising an extracted package and for turning a
// staging project's assets into a local VPM package; every other operation
// succeeds without touching the project once its own checks pass, those of
// production jobs and restores included), or the production entry
// point (production.cpp). A C# exception becomes a thrown Thrown with the
// type name the package's runtime would report.

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "standin.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/utf8.h"

namespace standin {

// Diagnostics are only ever appended, so their order is the order of the calls.
// validate_asset_paths relies on that: its general error comes first, and the list of missing
// paths follows it.
void add_diagnostic(Value& result, const std::string& code, const std::string& severity,
                    const std::string& message) {
  result["diagnostics"].push_back({{"code", code}, {"severity", severity}, {"message", message}});
}

// A missing argument throws instead of reading as empty. core_entry catches that in its outer
// handler, so the run ends with a log line and exit code 1.
std::string required_argument(const Args& args, const std::string& name) {
  if (auto value = argument(args, name)) return *value;
  throw Thrown{"ArgumentException", "缺少桥接文件参数。"};
}

// The full path of `candidate` when it lies inside the project's bridge
// folder (compared without regard to case, links not followed).
fs::path safe_bridge_path(const fs::path& root, const std::string& candidate) {
  // Normalising comes before the comparison: ".qor/bridge/../x.json" becomes ".qor/x.json" and is
  // refused, where the raw text would still begin with the bridge folder.
  const fs::path full = fs::absolute(candidate).lexically_normal();
  // The closing slash keeps out siblings such as ".qor/bridge-old". The root goes in as given, so
  // it has to be absolute and normalised already; a root of "." would give a prefix that no
  // absolute path begins with.
  const std::string folder = qor::support::to_ascii_lowercase((root / ".qor" / "bridge").string() + "/");
  if (!qor::support::to_ascii_lowercase(full.string()).starts_with(folder))
    throw Thrown{"UnauthorizedAccessException", "桥接文件必须位于当前项目的 .qor/bridge 目录中。"};
  return full;
}

// Binary mode hands back the bytes exactly as stored. The digests of plans, manifests and package
// entries are taken over this text, so a newline translation would change them.
std::string read_file_or_throw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Thrown{"FileNotFoundException", "Could not find file \"" + file.string() + "\""};
  return read_all(in);
}

// Only unparsable text throws. The value may still be an array, a number or null, so callers check
// for an object themselves.
Value parse_or_throw(const std::string& text) {
  auto doc = qor::support::json::parse(text);
  if (!doc) throw Thrown{"ArgumentException", "JSON parse error: Invalid value."};
  return *doc;
}

namespace {

// Operations that must be sent as a dry run. They never get a receipt, so a repeated command runs
// again.
const std::set<std::string> READ_ONLY = {"inspect_project",           "validate_asset_paths", "identify_assets",
                                         "validate_avatar",           "analyze_performance",
                                         "inspect_avatar_references", "inspect_lighting",
                                         "inspect_upload_readiness"};
// Operations that need a project fingerprint for a real run and leave a receipt when they succeed.
// An operation in neither this set nor READ_ONLY is refused by envelope, so a new one has to be
// entered in one of them.
const std::set<std::string> MUTATING = {"import_unity_package",   "materialize_extracted_package",
                                        "create_local_vpm_package", "install_outfit",
                                        "create_toggle",          "execute_production_job",
                                        "restore_project",        "build_preview"};
// A subset of READ_ONLY that also needs schema version 3 or later; the names have to stand in both
// sets.
const std::set<std::string> INSPECTIONS = {"inspect_avatar_references", "inspect_lighting",
                                           "inspect_upload_readiness"};

// Builds a result with the given status and one error diagnostic. The command may be null, which
// is the case when the request could not be turned into one.
Value refuse(const Command* command, const std::string& status, const std::string& code,
             const std::string& message) {
  Value r = core_result(command, status);
  add_diagnostic(r, code, "error", message);
  return r;
}

// The stand-in's scene: an untitled, saved-never, empty scene, valid as the
// scene of a batch editor is.
std::string project_fingerprint() { return "v1:" + qor::support::sha256_hex("|unsaved"); }

// Ties a command id to the whole request. The dry-run flag is part of the digest, so a successful
// dry run of a changing operation followed by a real run under the same id ends in
// bridge.command_id_conflict; the real run needs an id of its own.
std::string command_fingerprint(const Command& c) {
  Value doc = Value::object();
  doc["schemaVersion"] = c.schema_version;
  doc["commandId"] = c.command_id;
  doc["operation"] = c.operation;
  doc["projectId"] = c.project_id;
  doc["dryRun"] = c.dry_run;
  doc["expectedProjectFingerprint"] = c.expected_project_fingerprint;
  doc["payload"] = c.has_payload ? c.payload : Value();
  return qor::support::sha256_prefixed(qor::support::json::write_compact(doc));
}

// Holds bare pointers and owns nothing; envelope fills it with string literals, which live as long
// as the program.
struct Refusal {
  const char* code;
  const char* message;
};

// The first failing check decides the answer, so the order is part of the behaviour:
// restore_project sent with version 1 and no command id reports the unsupported schema, not the
// missing id. An empty optional means the command may go on.
std::optional<Refusal> envelope(const Command& c) {
  // The command id becomes the receipt's file name in process_steps, so it is held to ASCII
  // letters, digits, "_" and "-". No separator or dot can get into that path.
  static const auto id_ok = [](const std::string& id) {
    return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
             ch == '-';
    });
  };
  const int v = c.schema_version;
  const std::string& op = c.operation;
  if (v < 1 || v > 4) return Refusal{"bridge.unsupported_schema", "不支持该协议版本。"};
  // Only version 1 is left to exclude here, since anything below it was refused just above.
  if (v == 1 && (op == "execute_production_job" || op == "restore_project"))
    return Refusal{"bridge.unsupported_schema", "生产作业与恢复操作需要协议 v2。"};
  if (v < 3 && INSPECTIONS.contains(op)) return Refusal{"bridge.unsupported_schema", "检查读面操作需要协议 v3。"};
  if (v < 4 && op == "build_preview") return Refusal{"bridge.unsupported_schema", "烘焙预览操作需要协议 v4。"};
  if (is_blank(c.command_id) || !id_ok(c.command_id)) return Refusal{"bridge.command_id_required", "命令 ID 无效。"};
  if (is_blank(c.project_id)) return Refusal{"bridge.project_id_required", "命令缺少项目 ID。"};
  if (!c.has_payload) return Refusal{"bridge.payload_required", "命令缺少参数。"};
  if (!READ_ONLY.contains(op) && !MUTATING.contains(op))
    return Refusal{"bridge.operation_not_allowed", "该操作不在允许列表中。"};
  if (READ_ONLY.contains(op) && !c.dry_run) return Refusal{"bridge.dry_run_required", "只读命令必须使用 dry-run 模式。"};
  // A dry run may leave the fingerprint out. If it gives one, process_steps still compares it.
  if (MUTATING.contains(op) && !c.dry_run && is_blank(c.expected_project_fingerprint))
    return Refusal{"bridge.fingerprint_required", "修改项目之前必须提供项目指纹。"};
  return std::nullopt;
}

// execute_production_job as far as the stand-in plays it: the plan's checks,
// then one pending step per job; a real run leaves the project as it is.
Value production_job(const Command& c, const fs::path& root) {
  // A value that is not a string reads as empty, so the blank checks below treat a number or null
  // like a missing field.
  const auto text = [&](const char* key) {
    const Value& v = c.payload[key];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  if (is_blank(text("planHash")) || is_blank(text("planSchemaVersion")) || is_blank(text("planRef")))
    return refuse(&c, "rejected", "bridge.payload_required", "execute_production_job 需要 planHash、planSchemaVersion 与 planRef。");
  if (text("planSchemaVersion") != "0.3")
    return refuse(&c, "rejected", "plan_schema_version_unsupported",
                  "计划 schemaVersion " + text("planSchemaVersion") + " 不在支持集合内。");
  // Backslashes become slashes so that a reference written in Windows style names the same file on
  // any platform. An absolute reference replaces the root when joined, and the prefix check below
  // then decides on it.
  std::string ref = text("planRef");
  std::ranges::replace(ref, '\\', '/');
  const fs::path plan = (fs::absolute(root) / ref).lexically_normal();
  // Both sides are absolute and normalised, so ".." cannot lead out unnoticed. Unlike
  // safe_bridge_path, this comparison does regard case.
  const std::string bridge = (fs::absolute(root) / ".qor" / "bridge").lexically_normal().string() + "/";
  std::error_code ec;
  if (!plan.string().starts_with(bridge) || !fs::is_regular_file(plan, ec))
    return refuse(&c, "rejected", "plan_ref_missing", "计划文件在 job 目录中不存在或越出 job 目录。");
  const std::string bytes = read_file_or_throw(plan);
  // The digest covers the file's raw bytes and is checked before they are parsed. The given hash
  // may be in any case but has to carry the algorithm prefix; digest_matches, used for packages,
  // also takes the bare digits.
  if (qor::support::to_ascii_lowercase(text("planHash")) != qor::support::sha256_prefixed(bytes))
    return refuse(&c, "rejected", "plan_hash_mismatch", "计划文件哈希与 planHash 不一致，拒绝执行。");
  // Parsed here directly and not through parse_or_throw, so that a broken plan is a rejection with
  // plan_unreadable and not a failure with bridge.unhandled.
  const auto doc = qor::support::json::parse(bytes);
  if (!doc) return refuse(&c, "rejected", "plan_unreadable", "计划文件无法解析：JSON parse error: Invalid value.");
  if (!doc->is_object() || !doc->contains("jobs") || !(*doc)["jobs"].is_array())
    return refuse(&c, "rejected", "plan_unreadable", "计划文件缺少作业序列。");
  if ((*doc)["jobs"].empty()) return refuse(&c, "rejected", "plan_empty", "计划不含任何作业。");
  Value r = core_result(&c, "succeeded");
  r["schemaVersion"] = c.schema_version;
  r["operation"] = c.operation;
  r["data"]["dryRun"] = c.dry_run;
  r["data"]["planHash"] = text("planHash");
  for (const auto& job : (*doc)["jobs"]) {
    // Each step reports the same three source fields, empty unless the job supplies a string. A
    // resolvedSource of {"sourceKind": "x", "extra": 1} gives sourceKind "x", two empty fields and
    // no "extra".
    Value source = {{"sourceKind", ""}, {"artifactSha256", ""}, {"warehouseItemId", ""}};
    if (job.is_object() && job.contains("resolvedSource") && job["resolvedSource"].is_object())
      for (const auto& [key, value] : job["resolvedSource"].items())
        if (source.contains(key) && value.is_string()) source[key] = value;
    // A job without a usable kind still yields a step, with an empty kind, so the steps match the
    // plan's jobs one to one and in order.
    const Value kind = job.is_object() && job.contains("kind") && job["kind"].is_string() ? job["kind"] : Value("");
    r["data"]["steps"].push_back({{"kind", kind}, {"status", "pending"}, {"warning", ""}, {"resolvedSource", source}});
  }
  return r;
}

// restore_project's checks: a snapshot id, and the editor snapshot it names.
std::optional<Value> restore_refusal(const Command& c, const fs::path& root) {
  // An empty optional lets handle go on to its success result, where restoredFrom is set. A blank
  // id is "rejected", while an id that names no snapshot is "failed".
  const Value& v = c.payload["snapshotId"];
  const std::string id = v.is_string() ? v.get<std::string>() : std::string();
  if (is_blank(id)) return refuse(&c, "rejected", "bridge.payload_required", "restore_project 需要 snapshotId。");
  std::error_code ec;
  // The id has to be a single folder name. Without this check "." would name the snapshots folder
  // itself and pass as an existing snapshot.
  const bool plain = id != "." && id != ".." && id.find_first_of("/\\:") == std::string::npos;
  if (!plain || !fs::is_directory(root / ".qor" / "bridge" / "snapshots" / id, ec))
    return refuse(&c, "failed", "restore_failed", "恢复点不存在或已被清理：" + id);
  return std::nullopt;
}

// create_local_vpm_package's checks, as the package makes them: a valid
// package id, a display name and a version, then the staging marker
// .qor/staging.json whose trimmed text must equal the command's non-blank
// staging token; a package folder of that id already present is refused.
std::optional<Value> local_vpm_refusal(const Command& c, const fs::path& root) {
  const auto text = [&](const char* key) {
    const Value& v = c.payload[key];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  const std::string id = text("packageId");
  // The id is later used as a folder name under Packages. It takes 3 to 128 characters, lower-case
  // letters and digits anywhere, and ".", "_" or "-" anywhere but first: "com.a" passes, ".ab"
  // fails at its first character, "Abc" on its capital.
  bool id_ok = id.size() >= 3 && id.size() <= 128;
  for (std::size_t i = 0; i < id.size() && id_ok; ++i) {
    const char ch = id[i];
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    id_ok = plain || (i > 0 && (ch == '.' || ch == '_' || ch == '-'));
  }
  if (!id_ok || is_blank(text("packageDisplayName")) || is_blank(text("packageVersion")))
    return refuse(&c, "rejected", "vpm.manifest_invalid", "本地 VPM 包身份或版本无效。");
  const fs::path marker = root / ".qor" / "staging.json";
  const std::string token = text("stagingToken");
  std::error_code ec;
  // The order of the conditions matters: the marker is read only once it is known to exist, as
  // reading a missing file would throw. Only the marker's text is trimmed, so a marker of "abc"
  // and a newline matches the token "abc", but a token with a blank in front matches nothing.
  if (!fs::is_regular_file(marker, ec) || is_blank(token) ||
      std::string(qor::support::trim_white_space(read_file_or_throw(marker))) != token)
    return refuse(&c, "rejected", "vpm.staging_required", "该操作只允许在 QOR 暂存项目中执行。");
  // Checked for dry runs too, so a dry run reports an existing folder before anything is moved.
  if (fs::is_directory(root / "Packages" / id, ec))
    return refuse(&c, "rejected", "vpm.package_root_exists", "目标本地包目录已经存在。");
  return std::nullopt;
}

// The extracted package's manifest: "<digest>  <key>" per line; a line
// without the two blanks, or starting with them, says nothing; the last line
// of a key wins.
std::map<std::string, std::string> read_manifest(const std::string& text) {
  // The line "ab12  k/asset" is stored as the key "k/asset" with the digest "ab12". The split is
  // at the first two blanks, so a key may contain further blanks.
  std::map<std::string, std::string> entries;
  std::size_t start = 0;
  // The comparison includes the end of the text so that a last line without a newline is read.
  // After a closing newline this means one more, empty line, which adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // With a carriage return left on, the key would end in it and verify_entry would not find the
    // file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = line.find("  ");
    if (at != std::string::npos && at > 0) entries[line.substr(at + 2)] = line.substr(0, at);
    start = end + 1;
  }
  return entries;
}

// Both sides are brought to one form: "ABCD" becomes "sha256:ABCD", and the comparison disregards
// case. A blank digest matches nothing.
bool digest_matches(std::string given, const std::string& file_digest) {
  given = std::string(qor::support::trim_white_space(given));
  if (given.empty()) return false;
  if (!qor::support::to_ascii_lowercase(given).starts_with("sha256:")) given = "sha256:" + given;
  return qor::support::to_ascii_lowercase(given) == qor::support::to_ascii_lowercase(file_digest);
}

// A file the manifest doesn't list is treated as severely as one with a wrong digest. The
// exception passes through materialize_extracted to process_steps, which answers "failed" with
// bridge.unhandled and writes no receipt.
void verify_entry(const std::map<std::string, std::string>& manifest, const std::string& key, const fs::path& file) {
  const auto found = manifest.find(key);
  if (found == manifest.end()) throw Thrown{"InvalidDataException", "解包文件不在清单中，key=" + key};
  if (!digest_matches(found->second, qor::support::sha256_prefixed(read_file_or_throw(file))))
    throw Thrown{"InvalidDataException", "摘要不一致，key=" + key};
}

// A pathname record's logical path: trimmed, "\" made "/", "." segments
// dropped; none with a byte-order mark or a control character.
std::optional<std::string> logical_path(const std::string& text) {
  std::string t(qor::support::trim_white_space(text));
  std::ranges::replace(t, '\\', '/');
  if (t.find("\xEF\xBB\xBF") != std::string::npos) return std::nullopt;
  // The cast is needed because char may be signed: the bytes of a non-ASCII UTF-8 character would
  // then be negative and count as control characters.
  if (std::ranges::any_of(t, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // This flag stands in for a test for empty output, which would lose a leading slash: "/Assets/a"
  // has to stay as it is so that writable_logical_path can refuse it. Empty and ".." segments are
  // kept for the same reason.
  bool first = true;
  while (start <= t.size()) {
    std::size_t end = t.find('/', start);
    if (end == std::string::npos) end = t.size();
    const std::string segment = t.substr(start, end - start);
    if (segment != ".") {
      out += (first ? "" : "/") + segment;
      first = false;
    }
    start = end + 1;
  }
  return out;
}

// Accepts only paths strictly below Assets, with that exact spelling, and with no colon, empty,
// "." or ".." segment. materialize_extracted joins the path to the project root without checking
// it again.
bool writable_logical_path(const std::string& path) {
  if (!path.starts_with("Assets/") || path.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  // Running up to and including the end makes a closing slash count as an empty last segment, so
  // "Assets/a/" is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// materialize_extracted_package: the folder, its manifest and the manifest's
// digest, then every entry checked against the manifest before it is copied
// by its pathname into the project (a dry run only checks).
Value materialize_extracted(const Command& c, const fs::path& root) {
  const Value& v = c.payload["sourcePackagePath"];
  const std::string folder_text = v.is_string() ? v.get<std::string>() : std::string();
  std::error_code ec;
  const fs::path folder = folder_text;
  if (is_blank(folder_text) || !fs::is_directory(folder, ec))
    return refuse(&c, "rejected", "package.source_missing", "找不到待物化的解包目录。");
  if (!fs::is_regular_file(folder / "manifest.sha256", ec))
    return refuse(&c, "rejected", "package.manifest_missing", "解包目录缺少 manifest.sha256。");
  const std::string manifest_bytes = read_file_or_throw(folder / "manifest.sha256");
  const Value& given = c.payload["manifestSha256"];
  // The digests form a chain: the command vouches for the manifest, and the manifest for each
  // file. This check therefore has to come before any manifest entry is used.
  if (!digest_matches(given.is_string() ? given.get<std::string>() : std::string(),
                      qor::support::sha256_prefixed(manifest_bytes)))
    return refuse(&c, "rejected", "package.manifest_drift", "解包清单自身摘要不符，解包内容可能在检查后被替换。");
  const auto manifest = read_manifest(manifest_bytes);
  // The folders are collected before any work starts, in whatever order the file system gives
  // them.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_directory()) entries.push_back(entry.path());
  std::vector<std::string> written;
  for (const auto& entry : entries) {
    const std::string key = entry.filename().string() + "/";
    // A folder without a pathname record is no package entry and is passed over, without being
    // looked up in the manifest.
    if (!fs::is_regular_file(entry / "pathname", ec)) continue;
    verify_entry(manifest, key + "pathname", entry / "pathname");
    const std::string pathname = read_file_or_throw(entry / "pathname");
    // An entry whose pathname isn't valid UTF-8 or leads outside Assets is left out without a
    // diagnostic, and the rest goes on. Its pathname record has already been verified, so a wrong
    // digest there still fails the command.
    const auto logical = qor::support::is_valid_utf8(pathname) ? logical_path(pathname) : std::nullopt;
    if (!logical || !writable_logical_path(*logical)) continue;
    const fs::path target = root / *logical;
    // An entry with an asset file is a file of the project; one without it stands for a folder,
    // which is created in the other branch.
    if (fs::is_regular_file(entry / "asset", ec)) {
      verify_entry(manifest, key + "asset", entry / "asset");
      if (!c.dry_run) {
        fs::create_directories(target.parent_path());
        fs::copy_file(entry / "asset", target, fs::copy_options::overwrite_existing);
      }
    } else if (!c.dry_run) {
      fs::create_directories(target);
    }
    if (fs::is_regular_file(entry / "asset.meta", ec)) {
      verify_entry(manifest, key + "asset.meta", entry / "asset.meta");
      // The .meta file goes beside its file or folder, not into it. The parent folder exists by
      // now, since both branches above create it.
      if (!c.dry_run) fs::copy_file(entry / "asset.meta", target.string() + ".meta", fs::copy_options::overwrite_existing);
    }
    written.push_back(*logical);
  }
  Value r = core_result(&c, "succeeded");
  // The dry run returns only here, after the digest checks, so it finds the same mismatches as a
  // real run. It reports no changed paths.
  if (c.dry_run) {
    add_diagnostic(r, "package.import_ready", "info", "来源包可读取，尚未导入。");
    return r;
  }
  // Sorting makes the result independent of the directory order, which is unspecified.
  std::ranges::sort(written);
  r["changedPaths"] = written;
  r["data"]["importedAssetPaths"] = written;
  add_diagnostic(r, "package.imported", "info", "Unity Package 已完成受控导入。");
  return r;
}

// Quotes and escapes one string, so that create_local_vpm can lay out package.json by hand and
// still write valid JSON values.
std::string json_text(const std::string& text) { return qor::support::json::write_compact(Value(text)); }

// create_local_vpm_package past its checks: what lies directly in Assets moves
// into Packages/<id> (an Editor folder, any case, to Editor; other folders
// and every file but a .meta to Runtime), then package.json is written.
Value create_local_vpm(const Command& c, const fs::path& root) {
  // This and the later reads of the display name and version expect strings; local_vpm_refusal has
  // to have passed first.
  const std::string id = c.payload["packageId"].get<std::string>();
  Value r = core_result(&c, "succeeded");
  r["data"]["packageRoot"] = "Packages/" + id;
  if (c.dry_run) {
    add_diagnostic(r, "vpm.creation_ready", "info", "暂存项目可转换为本地 VPM 包。");
    return r;
  }
  const fs::path package = root / "Packages" / id;
  // A rename doesn't create missing parents, so Packages/<id> and Runtime have to exist before the
  // first move.
  fs::create_directories(package / "Runtime");
  std::vector<fs::path> folders, files;
  std::error_code ec;
  // The entries are listed completely before any is moved, so the renames can't disturb the
  // iteration. The link itself is examined, not its target: a link to a folder counts as a file
  // and is moved as a link.
  if (fs::is_directory(root / "Assets", ec))
    for (const auto& entry : fs::directory_iterator(root / "Assets"))
      (fs::is_directory(fs::symlink_status(entry.path())) ? folders : files).push_back(entry.path());
  std::ranges::sort(folders);
  std::ranges::sort(files);
  std::vector<std::string> moved;
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    // For the id "com.a", the folder "editor" becomes Packages/com.a/Editor, and "Textures"
    // becomes Packages/com.a/Runtime/Textures.
    const std::string logical = "Packages/" + id + (qor::support::to_ascii_lowercase(name) == "editor" ? "/Editor" : "/Runtime/" + name);
    fs::rename(folder, root / logical);
    moved.push_back(logical);
  }
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // A .meta file directly in Assets stays where it is; those deeper down move along with their
    // folder.
    if (qor::support::to_ascii_lowercase(name).ends_with(".meta")) continue;
    const std::string logical = "Packages/" + id + "/Runtime/" + name;
    fs::rename(file, root / logical);
    moved.push_back(logical);
  }
  std::vector<std::pair<std::string, std::string>> dependencies;
  for (const auto& d : c.payload["packageDependencies"])
    if (d.is_object())
      dependencies.emplace_back(d.value("packageId", std::string()), d.value("version", std::string()));
  // Ordered by package id, so package.json doesn't depend on the order in which the command lists
  // its dependencies.
  std::ranges::sort(dependencies, {}, &std::pair<std::string, std::string>::first);
  std::string listed;
  for (const auto& [dep, version] : dependencies) listed += (listed.empty() ? "" : ",") + json_text(dep) + ":" + json_text(version);
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before the result is returned.
  std::ofstream(package / "package.json", std::ios::binary | std::ios::trunc)
      << "{\n  \"name\": " << json_text(id) << ",\n  \"displayName\": "
      << json_text(c.payload["packageDisplayName"].get<std::string>()) << ",\n  \"version\": "
      << json_text(c.payload["packageVersion"].get<std::string>()) << ",\n  \"unity\": \"2022.3\",\n"
      << "  \"vpmDependencies\": {" << listed << "}\n}\n";
  moved.push_back("Packages/" + id + "/package.json");
  r["changedPaths"] = moved;
  add_diagnostic(r, "vpm.package_created", "info", "已生成 local-reusable VPM 包。");
  return r;
}

// The operation itself. The stand-in has no asset database: a path "loads"
// when it names a file or folder of the project.
Value handle(const Command& c, const fs::path& root) {
  if (c.operation == "execute_production_job") return production_job(c, root);
  // A restore that passes its checks isn't answered here; it falls through to the success result
  // below, which records the snapshot id.
  if (c.operation == "restore_project")
    if (auto refused = restore_refusal(c, root)) return *refused;
  if (c.operation == "create_local_vpm_package") {
    if (auto refused = local_vpm_refusal(c, root)) return *refused;
    return create_local_vpm(c, root);
  }
  if (c.operation == "materialize_extracted_package") return materialize_extracted(c, root);
  Value r = core_result(&c, "succeeded");
  if (c.operation == "restore_project") r["data"]["restoredFrom"] = c.payload["snapshotId"];
  if (c.operation == "inspect_project") {
    add_diagnostic(r, "project.ready", "info", "Unity 项目和当前场景可以读取。");
  } else if (c.operation == "validate_asset_paths") {
    std::vector<std::string> paths;
    // An element that isn't a string becomes an empty path instead of being dropped, so it makes
    // the whole list invalid.
    for (const auto& p : c.payload["expectedAssetPaths"]) paths.push_back(p.is_string() ? p.get<std::string>() : "");
    // The test for an empty list is needed because all_of holds for one. One path outside Assets/
    // and Packages/ is enough to refuse the command.
    const bool valid = !paths.empty() && std::ranges::all_of(paths, [](const std::string& p) {
      return !is_blank(p) && (p.starts_with("Assets/") || p.starts_with("Packages/"));
    });
    if (!valid) return refuse(&c, "rejected", "validation.asset_paths_invalid", "最小结构验证缺少有效素材路径。");
    std::string missing;
    // All paths are tried before answering, so a single diagnostic names each one that is missing,
    // as in "missing: Assets/a; Assets/b".
    for (const auto& p : paths) {
      std::error_code ec;
      if (!fs::exists(root / p, ec)) missing += (missing.empty() ? "" : "; ") + p;
    }
    if (!missing.empty()) {
      Value refused = refuse(&c, "rejected", "validation.asset_load_failed", "至少一个计划素材无法由 AssetDatabase 加载。");
      add_diagnostic(refused, "validation.missing_assets", "error", "missing: " + missing);
      return refused;
    }
    std::ranges::sort(paths);
    r["data"]["loadedAssetPaths"] = paths;
    add_diagnostic(r, "validation.minimum_structure_passed", "info",
                   "计划素材可由 AssetDatabase 加载；该结果不代表 Avatar 或衣装语义正确。");
  }
  return r;
}

void write_receipt(const fs::path& receipt, const Value& result) {
  fs::create_directories(receipt.parent_path());
  // The text goes to a temporary file first and is renamed into place once complete, so the
  // receipt's own path never shows a half-written file.
  const fs::path tmp = receipt.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << serialize_core_result(result);
  if (fs::exists(receipt))
    fs::remove(tmp);  // the first receipt of a command id stands
  else
    fs::rename(tmp, receipt);
}

// A stored result read back as the package's full form.
Value read_back(const Value& stored) {
  // Starts from an empty core result and lays the stored values over it. The members of "data" are
  // merged one by one, so defaults absent from the receipt survive.
  Value r = core_result(nullptr, "");
  for (const auto& [key, value] : stored.items()) {
    if (key == "data" && value.is_object())
      for (const auto& [name, member] : value.items()) r["data"][name] = member;
    else
      r[key] = value;
  }
  return r;
}

// The order is command, envelope, editor version, receipt, project fingerprint, operation. As the
// receipt comes before the fingerprint, a repeated command gets its earlier result without being
// compared with the project's present state.
Value process_steps(const Command* command, const std::string& editor_version, const fs::path& root) {
  if (command == nullptr) return refuse(nullptr, "rejected", "bridge.invalid_json", "命令 JSON 无法解析。");
  const Command& c = *command;
  if (const auto refusal = envelope(c)) return refuse(&c, "rejected", refusal->code, refusal->message);
  if (editor_version != DEFAULT_VERSION)
    return refuse(&c, "rejected", "bridge.editor_version_unsupported",
                  "当前 Unity Editor 版本为 " + (is_blank(editor_version) ? std::string("unknown") : editor_version) +
                      "；Unity Bridge v1 仅支持 " + DEFAULT_VERSION + "。");
  const bool mutating = MUTATING.contains(c.operation);
  const fs::path receipt = root / ".qor" / "bridge" / "completed" / (c.command_id + ".json");
  if (mutating && fs::exists(receipt)) {
    // This stands outside the try block below, so an unreadable receipt throws out of this
    // function. With schema version 4, process turns that into bridge.unhandled; with an earlier
    // version it reaches core_entry and becomes bridge.entry_failed.
    const Value stored = parse_or_throw(read_file_or_throw(receipt));
    if (stored.is_object() && stored.value("commandId", std::string()) == c.command_id &&
        stored.value("status", std::string()) == "succeeded") {
      Value replay = read_back(stored);
      // The same id with a different request is refused, since replaying the old result would
      // answer a question that wasn't asked.
      if (replay["data"].value("commandFingerprint", std::string()) != command_fingerprint(c))
        return refuse(&c, "rejected", "bridge.command_id_conflict", "相同 commandId 已绑定到不同请求，请重新规划。");
      add_diagnostic(replay, "bridge.idempotent_replay", "info", "相同 commandId 已完成；返回既有结果，未重复执行副作用。");
      return replay;
    }
  }
  try {
    const std::string fingerprint = project_fingerprint();
    // A blank fingerprint skips the comparison. For a real run of a changing operation envelope
    // has already ruled that out.
    if (!is_blank(c.expected_project_fingerprint) && c.expected_project_fingerprint != fingerprint)
      return refuse(&c, "rejected", "bridge.stale_project", "Unity 项目已经发生变化，请重新检查后再执行。");
    Value r = handle(c, root);
    const bool succeeded = r["status"] == "succeeded";
    r["data"]["projectFingerprint"] = fingerprint;
    // Only successes are recorded, dry runs included, so a command that was refused or failed can
    // be sent again under the same id. The fingerprint has to be in the result before the receipt
    // is written, because a later replay is compared with it.
    if (succeeded && mutating) {
      r["data"]["commandFingerprint"] = command_fingerprint(c);
      write_receipt(receipt, r);
    }
    return r;
  } catch (const Thrown& t) {
    return refuse(&c, "failed", "bridge.unhandled",
                  t.type + "：" + t.message + " @ at Qor.Editor.Bridge.BridgeCommandProcessor.Process");
  } catch (const fs::filesystem_error& e) {
    return refuse(&c, "failed", "bridge.unhandled",
                  "IOException：" + std::string(e.what()) + " @ at Qor.Editor.Bridge.BridgeCommandProcessor.Process");
  }
}

// Differs from process_steps only for schema version 4, where an exception that escapes becomes a
// result carrying its message. For other versions core_entry's answer names only the exception's
// type.
Value process(const Command* command, const std::string& editor_version, const fs::path& root) {
  if (command == nullptr || command->schema_version != 4) return process_steps(command, editor_version, root);
  try {
    return process_steps(command, editor_version, root);
  } catch (const Thrown& t) {
    return refuse(command, "failed", "bridge.unhandled", t.type + "：" + t.message);
  }
}

int core_entry(const Args& args, const fs::path& root, EditorLog& log) {
  // Stays empty until both paths are accepted. If either is refused there is no place to write to,
  // so the log and the exit code are the only answer.
  std::optional<fs::path> result_path;
  Value result;
  try {
    const fs::path request = safe_bridge_path(root, required_argument(args, "-qorRequest"));
    result_path = safe_bridge_path(root, required_argument(args, "-qorResult"));
    // Declared outside the inner try block so that its handler can still tie the failure to the
    // command, if that had been read by then.
    std::optional<Command> command;
    try {
      const std::string text = read_file_or_throw(request);
      // The package's JSON reader gives no command for an empty text or null.
      const Value doc = is_blank(text) ? Value() : parse_or_throw(text);
      if (!doc.is_null() && !doc.is_object()) throw Thrown{"ArgumentException", "JSON must be an object."};
      if (doc.is_object()) command = read_command(doc);
      // A null command is passed on deliberately: process_steps answers it with
      // bridge.invalid_json.
      result = process(command ? &*command : nullptr, editor_version(args.self), root);
    } catch (const Thrown& t) {
      result = refuse(command ? &*command : nullptr, "failed", "bridge.entry_failed", t.type + "：无法执行 Unity 命令。");
    }
  } catch (const Thrown& t) {
    log.line(t.type + ": " + t.message);
    result = refuse(nullptr, "failed", "bridge.entry_failed", t.type + "：无法执行 Unity 命令。");
  }
  if (result_path) write_through(*result_path, serialize_core_result(result));
  return result["status"] == "succeeded" ? 0 : 1;
}

// What Unity writes before the package's method runs: licensing, package
// resolution, a first import of the project's assets when it has no
// Library yet, and the script domain's reload.
void start_up(EditorLog& log, const fs::path& root, const std::string& version) {
  log.line("Editor version " + version + " (stand-in)");
  log.line("[Licensing::Module] Connected to the licensing client");
  log.line("LICENSE SYSTEM: entitlements checked");
  log.line("[Package Manager] Resolving packages");
  log.line("[Package Manager] Done resolving packages");
  std::error_code ec;
  // The import lines appear only on a project's first start; the folder is created afterwards, so
  // the next start skips them.
  if (!fs::is_directory(root / "Library", ec)) {
    log.line("Rebuilding Library because the asset database could not be found!");
    std::vector<std::string> assets;
    // The error code keeps a project without an Assets folder from throwing: the loop doesn't run
    // and no asset is listed.
    for (auto it = fs::recursive_directory_iterator(root / "Assets", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() != ".meta")
        assets.push_back(fs::relative(it->path(), root).generic_string());
    std::ranges::sort(assets);
    // The Guid is the first 32 hex digits of the path's digest, so an asset gets the same one in
    // each run and on each machine.
    for (const auto& a : assets)
      log.line("Start importing " + a + " using Guid(" + qor::support::sha256_hex(a).substr(0, 32) + ")");
    fs::create_directories(root / "Library", ec);
  }
  log.line("[ScriptCompilation] Requested script compilation");
  log.line("Begin MonoManager ReloadAssembly");
}

// Only batch runs write closing lines. A code of 1 gives just the line with the return code; 0
// puts the two success lines around it.
void shut_down(EditorLog& log, const Args& args, int code) {
  if (!args.batch) return;
  if (code == 0) log.line("Batchmode quit successfully invoked - shutting down!");
  log.line("Application will terminate with return code " + std::to_string(code));
  if (code == 0) log.line("Exiting batchmode successfully now!");
}

}  // namespace

int package_answer(const Args& args, const fs::path& root) {
  EditorLog log(args);
  start_up(log, root, editor_version(args.self));
  // The start-up lines are already written by now, so an interactive session has them in its log
  // as well.
  if (args.method.empty() && !args.batch) return interactive_session(args, root);
  const bool core = args.method == CORE_ENTRY;
  const bool production = args.method == PRODUCTION_ENTRY;
  // The entry point counts as present only if its script lies in the project's package folder. An
  // unknown method also gets the bridge script's path here, but is turned away below before that
  // matters.
  const fs::path script = root / "Packages" / "com.nw-d.qor" / "Editor" /
                          (production ? "Wyk/WykProductionEntryPoint.cs" : "Bridge/BridgeEntryPoint.cs");
  // Stands for a method that can't be found; it is replaced only when one of the two entry points
  // runs.
  int code = 1;
  if ((!core && !production) || !fs::is_regular_file(script))
    log.line("executeMethod class for '" + args.method + "' could not be found.");
  else
    code = core ? core_entry(args, root, log) : production_entry(args, root, log);
  shut_down(log, args, code);
  return code;
}

}  // namespace standin
