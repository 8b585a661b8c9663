// The production entry point as the stand-in plays it: the checks of the
// command, its request document, the run marker and the asset paths; the
// work scene (created by wyk_prepare, opened by every other operation) and
// the scene fingerprint an operation that writes must expect; the prefab
// candidates of the sources; an assembly that places the chosen avatar and
// outfits into the work scene and records them as owned; the observation of
// what the saved scene holds; previews; and the one result document.
//
// The stand-in's work scene is Unity's YAML scene text with one block per
// placed object, whose facts it keeps as a JSON line ("  qorObject: {…}").
// Its fingerprint is "v1:" and the SHA-256 of the scene path, "|" and a
// digest of the scene file's bytes, so it changes whenever the saved scene
// does. A prefab is an avatar when its text names the avatar descriptor
// ("VRCAvatarDescriptor"), has a skinned mesh when it names
// "SkinnedMeshRenderer", and a merge armature when it names
// "ModularAvatarMergeArmature"; a material's shader is missing when it names
// none ("m_Shader: {fileID: 0}").

#include <algorithm>
#include <fstream>
#include <set>

#include "standin.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/time.h"

namespace standin {

namespace {

// Besides locating the file, this text is hashed into the fingerprint and the object identities,
// so changing it changes both.
constexpr const char* WORK_SCENE_PATH = "Assets/QOR/Production.unity";
constexpr const char* OWNERSHIP_PATH = "Assets/QOR/Ownership.json";
constexpr std::size_t CANDIDATE_PREVIEW_LIMIT = 128;
constexpr std::size_t MISSING_SHADER_LIMIT = 200;
// The two leading spaces belong to the tag. assemble() writes it and placed_objects() matches it
// at the start of a line, so both must keep using this constant.
constexpr const char* SCENE_OBJECT_TAG = "  qorObject: ";

const std::set<std::string> WYK_OPERATIONS = {"wyk_prepare",   "wyk_inspect", "wyk_assemble",
                                              "wyk_turntable", "wyk_sdk_fix", "wyk_ft_patch"};

// Ends the run by throwing. production_entry() catches it and records "InvalidOperationException:
// " plus the message as an error diagnostic of a failed result.
[[noreturn]] void production_refusal(const std::string& message) {
  throw Thrown{"InvalidOperationException", message};
}

// A missing key, a value of another type and a non-object all read as empty text, so callers can
// compare at once without checking the shape first.
std::string text_member(const Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

// Returns a copy, or an empty array for a missing or mistyped member, so a loop over the answer
// simply does nothing.
Value list_member(const Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_array() ? v[key] : Value::array();
}

// Not empty, under Assets/, no backslash, colon or NUL, and no empty, "."
// or ".." segment.
bool safe_asset_path(const std::string& path) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
  // string would end before it.
  if (!path.starts_with("Assets/") || path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    // Walks the path one segment at a time. "Assets/a//b" yields "Assets", "a" and then an empty
    // segment, which is refused; a trailing slash fails the same way.
    const std::size_t end = path.find('/', start);
    const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The first 8 bytes of SHA-256 over the text, as 16 hexadecimal digits.
std::string short_hash(const std::string& text) { return qor::support::sha256_hex(text).substr(0, 16); }

// Letters, digits, "-" and "_", at most 160 characters.
bool plain_command_id(const std::string& id) {
  // Such an id becomes one folder name below .qor. Without dots and slashes it cannot add path
  // levels, and the explicit ranges keep the test independent of the locale.
  return !id.empty() && id.size() <= 160 && std::ranges::all_of(id, [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

// Holds two settings blocks and no placed object. assemble() also starts from this text, so a new
// assembly replaces the earlier objects instead of adding to them.
std::string empty_scene_text() {
  return "%YAML 1.1\n%TAG !u! tag:unity3d.com,2011:\n--- !u!29 &1\nOcclusionCullingSettings:\n"
         "  m_ObjectHideFlags: 0\n--- !u!104 &2\nRenderSettings:\n  m_ObjectHideFlags: 0\n";
}

// Works on bytes the caller has read, so after a save the file must be read again. The inner
// digest is cut to 32 digits before the outer hash; the outer digest stays whole.
std::string scene_fingerprint(const std::string& scene_bytes) {
  return "v1:" + qor::support::sha256_hex(std::string(WORK_SCENE_PATH) + "|" +
                                          qor::support::sha256_hex(scene_bytes).substr(0, 32));
}

// The objects the stand-in placed in a scene text, in scene order.
std::vector<Value> placed_objects(const std::string& scene_text) {
  std::vector<Value> out;
  std::size_t at = 0;
  while (at < scene_text.size()) {
    std::size_t end = scene_text.find('\n', at);
    // A last line without a newline still counts: its end becomes the text's size, and the step to
    // end + 1 then finishes the loop.
    if (end == std::string::npos) end = scene_text.size();
    const std::string line = scene_text.substr(at, end - at);
    // Only lines that begin with the tag are parsed; one whose JSON does not parse is passed over
    // without an error.
    if (line.starts_with(SCENE_OBJECT_TAG))
      if (auto doc = qor::support::json::parse(line.substr(std::string(SCENE_OBJECT_TAG).size())))
        out.push_back(*doc);
    at = end + 1;
  }
  return out;
}

// A scene identity text of the form Unity gives objects of the work scene.
std::string object_identity(const std::string& run_id, const std::string& key) {
  // The identity depends on the scene path, run id and key alone. Repeating an assembly therefore
  // gives the same identities, and the ownership record can be matched to the scene by comparing
  // text.
  const std::string scene = qor::support::sha256_hex(WORK_SCENE_PATH).substr(0, 32);
  // Twelve hexadecimal digits are 48 bits, at most 281474976710655, so the conversion cannot
  // overflow 64 bits.
  const std::uint64_t file_id = std::stoull(qor::support::sha256_hex(run_id + "/" + key).substr(0, 12), nullptr, 16);
  return "GlobalObjectId_V1-2-" + scene + "-" + std::to_string(file_id) + "-0";
}

// Carries out one command. process() sets the order: the checks fill request_ and run_id_,
// collect_candidates() fills the prefab list, assemble() picks from that list and writes, and
// observe() reads the files back and sets avatar_, on which the previews and states depend.
// Findings go straight into the caller's result through data_, so a refusal midway leaves what was
// gathered so far in it.
class ProductionRun {
 public:
  // data_ refers to a member inside the caller's result, and the command, arguments and log are
  // held by reference too. They must outlive this object, and the result must not be replaced
  // while it runs.
  ProductionRun(const Command& command, const Args& args, const fs::path& root, EditorLog& log, Value& result)
      : c_(command), args_(args), root_(root), log_(log), result_(result), data_(result["data"]) {}

  void process() {
    log_.line("[QOR] stage=bridge");
    check_command();
    read_request();
    check_binding();
    open_work_scene();
    // Taken before assemble() can rewrite the scene, so it describes the state that the command's
    // sender had to know.
    const std::string fingerprint = scene_fingerprint(read_text(root_ / WORK_SCENE_PATH));
    const bool writes = c_.operation == "wyk_assemble" || c_.operation == "wyk_sdk_fix" || c_.operation == "wyk_ft_patch";
    // A blank expectation is refused as well as a different one. wyk_prepare is not in this check
    // because it has just created the scene, so there was no earlier fingerprint to expect.
    if (writes && (is_blank(c_.expected_project_fingerprint) || c_.expected_project_fingerprint != fingerprint))
      production_refusal("The scene changed. Reinspect and review the plan.");
    data_["sdkSignedIn"] = "unknown";
    data_["editorVersion"] = editor_version(args_.self);
    // Must come before assemble(), which accepts just those prefabs that are in this list.
    collect_candidates();
    if (c_.operation == "wyk_assemble") assemble();
    // Runs after the assembly and reads the files again, so the result tells what was saved, not
    // what was requested.
    observe();
    report_missing_shaders();
    // The prefab text stays empty unless observe() found the avatar, at least one outfit and no
    // broken relationship. An assembly that cannot be read back in full therefore fails here,
    // after its files were written.
    if (c_.operation == "wyk_assemble" && data_["observedSelection"]["avatarPrefab"] == "")
      production_refusal("The saved scene does not retain the verified Avatar relationships.");
    if (c_.operation == "wyk_inspect" || c_.operation == "wyk_assemble" || c_.operation == "wyk_sdk_fix")
      data_["sdkReview"]["state"] = avatar_.is_null() ? "not_run" : "checked";
    // Computed anew because an assembly has changed the file. This is the value a following write
    // command has to expect.
    data_["projectFingerprint"] = scene_fingerprint(read_text(root_ / WORK_SCENE_PATH));
    if (c_.operation == "wyk_ft_patch") {
      const Value patch = request_.contains("faceTrackingPatch") ? request_["faceTrackingPatch"] : Value();
      // The comparison is with the JSON boolean, so the text "true" or the number 1 does not count
      // as confirmation.
      if (!patch.is_object() || !patch.contains("confirmTrustedCode") ||
          patch["confirmTrustedCode"] != true)
        production_refusal("The confirmed active Avatar and its assembled relationships are required.");
    } else if (c_.operation == "wyk_turntable") {
      bake_turntable();
    } else if (c_.operation != "wyk_prepare") {
      // Reached by wyk_inspect, wyk_assemble and wyk_sdk_fix. wyk_prepare takes neither branch.
      render_previews();
    }
  }

 private:
  void check_command() {
    // read_command() turns a version number outside the field's range into -1, which is refused
    // here like another wrong version.
    if (c_.schema_version != 5 || is_blank(c_.command_id) || is_blank(c_.project_id))
      production_refusal("WYK requires Bridge v5 and bound command/project identities.");
    const std::string version = editor_version(args_.self);
    if (version != "2022.3.22f1" && version != "2022.3.22f1c1")
      production_refusal("Unsupported actual Editor version: " + version);
    if (!WYK_OPERATIONS.contains(c_.operation)) production_refusal("Unknown WYK operation.");
    if (c_.operation == "wyk_ft_patch" && args_.batch)
      production_refusal("Creator patch menus require a dedicated interactive Editor session.");
    // The flag must agree with the operation: true for wyk_inspect and false for the other five.
    // An inspection sent with dryRun false is refused too.
    if (c_.dry_run != (c_.operation == "wyk_inspect")) production_refusal("Invalid operation write mode.");
  }

  void read_request() {
    // read_command() starts from a payload with every known key, so planRef and planHash are
    // present as strings even when the command left them out.
    const fs::path plan = safe_bridge_path(root_, (root_ / c_.payload["planRef"].get<std::string>()).string());
    const std::string bytes = read_file_or_throw(plan);
    // The hash is checked on the same bytes that are parsed next, so a change to the file between
    // the two steps cannot slip in.
    if (qor::support::sha256_hex(bytes) != c_.payload["planHash"].get<std::string>())
      production_refusal("Production request hash changed.");
    request_ = parse_or_throw(bytes);
  }

  void check_binding() {
    // Worked out first so that the size test below, placed after "!sources ||", touches the member
    // only when it is an array.
    const bool sources = request_.is_object() && request_.contains("sources") && request_["sources"].is_array();
    // The run id must equal the command's project id, which check_command() has found not blank.
    // 64 sources pass and 65 are refused.
    if (text_member(request_, "schemaVersion") != "0.1" || text_member(request_, "runId") != c_.project_id || !sources ||
        request_["sources"].size() > 64)
      production_refusal("Production request binding is invalid.");
    run_id_ = text_member(request_, "runId");
    std::error_code ec;
    // The marker ties the folder to one run. Its text is trimmed, so a final newline does not
    // matter.
    const fs::path marker = root_ / ".qor" / "wyk-run.txt";
    if (!fs::is_regular_file(marker, ec) || qor::support::trim_white_space(read_file_or_throw(marker)) != run_id_)
      production_refusal("This is not the bound WYK work project.");
    // Later steps rely on this loop: they read the paths as strings and join them to the project
    // root without checking again.
    for (const auto& source : request_["sources"]) {
      const bool listed = source.is_object() && source.contains("assetPaths") && source["assetPaths"].is_array();
      if (!listed || !std::ranges::all_of(source["assetPaths"], [](const Value& p) {
            return p.is_string() && safe_asset_path(p.get<std::string>());
          }))
        production_refusal("A source contains an unsafe asset path.");
    }
  }

  void open_work_scene() {
    const fs::path scene = root_ / WORK_SCENE_PATH;
    std::error_code ec;
    // Operations other than wyk_prepare need a scene that already exists and leave it untouched at
    // this point.
    if (c_.operation != "wyk_prepare") {
      if (!fs::is_regular_file(scene, ec)) production_refusal("Preparation has no saved work scene.");
      log_.line(std::string("Loaded scene '") + WORK_SCENE_PATH + "'");
      return;
    }
    // Preparing twice is refused, since saving the empty text would wipe out the objects of an
    // earlier assembly.
    if (fs::exists(scene, ec)) production_refusal("Work scene already exists. Use reinspection.");
    fs::create_directories(scene.parent_path());
    save_scene(empty_scene_text(), "Could not save the work scene.");
    result_["changedPaths"].push_back(WORK_SCENE_PATH);
  }

  void save_scene(const std::string& text, const char* failure) {
    const fs::path scene = root_ / WORK_SCENE_PATH;
    // The text goes to a temporary file beside the scene and is then renamed over it, so a failed
    // write leaves the previous scene as it was.
    const fs::path tmp = scene.string() + ".tmp";
    {
      // The inner block closes the stream before the rename; the flush makes errors of buffered
      // output show while they can still be refused.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!(out << text) || !out.flush()) production_refusal(failure);
    }
    std::error_code ec;
    fs::rename(tmp, scene, ec);
    if (ec) production_refusal(failure);
  }

  void collect_candidates() {
    for (const auto& source : request_["sources"]) {
      std::vector<std::string> paths;
      for (const auto& p : source["assetPaths"]) paths.push_back(p.get<std::string>());
      // Sorting gives a repeatable order and lets unique() drop repeated paths within one source.
      // The same path in two sources still gives two candidates, told apart by sourceId.
      std::ranges::sort(paths);
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      for (const auto& path : paths) {
        std::error_code ec;
        // Lower case is used for the extension test alone, so "Coat.PREFAB" qualifies and keeps
        // its spelling. A listed path with no file is skipped without a diagnostic.
        if (!qor::support::to_ascii_lowercase(path).ends_with(".prefab") || !fs::is_regular_file(root_ / path, ec))
          continue;
        const std::string text = read_text(root_ / path);
        Value candidate = Value::object();
        candidate["sourceId"] = text_member(source, "sourceId");
        candidate["path"] = path;
        candidate["name"] = fs::path(path).stem().string();
        candidate["isAvatar"] = text.find("VRCAvatarDescriptor") != std::string::npos;
        candidate["hasSkinnedMesh"] = text.find("SkinnedMeshRenderer") != std::string::npos;
        candidate["hasMergeArmature"] = text.find("ModularAvatarMergeArmature") != std::string::npos;
        candidate["hasMissingScripts"] = false;
        candidate["humanoidBones"] = Value::array();
        // Stays empty unless render_previews() draws this candidate during an inspection.
        candidate["preview"] = "";
        data_["prefabs"].push_back(candidate);
      }
    }
  }

  // Returns the first match or null. The pointer goes into request_, so it holds only while that
  // document is left unchanged.
  const Value* source_of(const std::string& source_id) const {
    for (const auto& source : request_["sources"])
      if (text_member(source, "sourceId") == source_id) return &source;
    return nullptr;
  }

  // The reviewed selection placed into the work scene: the avatar at the
  // root, each outfit under it, each recorded as owned by this run.
  void assemble() {
    const Value selection = request_.contains("selection") ? request_["selection"] : Value::object();
    const std::string avatar_prefab = text_member(selection, "avatarPrefab");
    // Will point into the prefab list, so nothing may be appended to that list until the name has
    // been read from it below.
    const Value* avatar = nullptr;
    for (const auto& candidate : data_["prefabs"]) {
      const Value* source = source_of(candidate["sourceId"].get<std::string>());
      const std::string role = source ? text_member(*source, "role") : "";
      // The path alone is not enough: two sources can list the same prefab, and the search goes on
      // until it meets one whose role permits an avatar.
      if (candidate["isAvatar"] == true && candidate["path"] == avatar_prefab && (role == "avatar" || role == "auto")) {
        avatar = &candidate;
        break;
      }
    }
    if (avatar == nullptr) production_refusal("The chosen Avatar is not a valid observed input.");
    const Value outfits = list_member(selection, "outfits");
    if (outfits.empty()) production_refusal("No outfit selection.");
    // A recipe applied as a new Avatar places a new Avatar object (its
    // identity made from the apply target's new key).
    std::string avatar_identity = object_identity(run_id_, "avatar");
    // With the key "b" the identity is made from "avatar-b" instead of "avatar". The ownership key
    // remains "avatar" either way, which is how observe() finds the object again; a blank key
    // keeps the default identity.
    if (const Value target = request_.value("applyTarget", Value()); target.is_object()) {
      const std::string new_key = text_member(target, "newAvatarKey");
      if (!is_blank(new_key)) avatar_identity = object_identity(run_id_, "avatar-" + new_key);
    }
    std::vector<Value> placed;
    // This entry comes first and has no sourceId or toggleName. The ownership loop below tells it
    // from an outfit by that.
    placed.push_back({{"key", "avatar"},
                      {"globalObjectId", avatar_identity},
                      {"name", (*avatar)["name"]},
                      {"prefabPath", avatar_prefab}});
    // Holds the source ids used so far, to refuse a second outfit from one source and later to
    // find sources left out.
    std::set<std::string> chosen;
    for (const auto& outfit : outfits) {
      const std::string source_id = text_member(outfit, "sourceId");
      const std::string prefab = text_member(outfit, "prefabPath");
      const Value* source = source_of(source_id);
      const std::string role = source ? text_member(*source, "role") : "";
      const bool observed = std::ranges::any_of(data_["prefabs"], [&](const Value& candidate) {
        return candidate["sourceId"] == source_id && candidate["path"] == prefab && candidate["isAvatar"] == false;
      });
      // insert() reports false for an id already present, so a repeated source is refused with the
      // same message as an unknown prefab or a wrong role.
      if (!observed || (role != "outfit" && role != "auto") || !chosen.insert(source_id).second)
        production_refusal("Outfit selection no longer matches its source: " + prefab);
      const std::string mode = text_member(outfit, "mode");
      if (mode != "merge_armature" && mode != "attach_to_bone") production_refusal("Unsupported binding mode.");
      const std::string label = text_member(outfit, "toggleName");
      // The limit counts bytes, not characters: 26 characters of three bytes make 78 and pass, 27
      // make 81 and fail. The cast keeps bytes from 0x80 up from turning negative and being taken
      // for control characters.
      if (label.size() > 80 || std::ranges::any_of(label, [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
          }))
        production_refusal("Invalid switch label.");
      // Hashing gives a key of fixed form whatever the source id contains. observe() repeats the
      // calculation to get from the key back to the source.
      const std::string key = "outfit-" + short_hash(source_id);
      placed.push_back({{"key", key},
                        {"globalObjectId", object_identity(run_id_, key)},
                        {"name", fs::path(prefab).stem().string()},
                        {"prefabPath", prefab},
                        {"sourceId", source_id},
                        {"mode", mode},
                        {"bone", text_member(outfit, "bone")},
                        {"toggleName", label},
                        {"active", outfit.is_object() && outfit.value("active", true)}});
    }
    // A source with the role "outfit" must have been chosen. One with the role "auto" may be left
    // out.
    for (const auto& source : request_["sources"])
      if (text_member(source, "role") == "outfit" && !chosen.contains(text_member(source, "sourceId")))
        production_refusal("Some inputs lack an explicit target prefab.");

    std::string scene = empty_scene_text();
    // Anchors 1 and 2 belong to the settings blocks. The avatar gets 100, the first outfit 101,
    // and so on.
    std::size_t anchor = 100;
    for (const auto& object : placed) {
      // The facts are written as compact JSON because placed_objects() reads line by line and
      // needs the whole object on the tag's line.
      scene += "--- !u!1001 &" + std::to_string(anchor++) + "\nPrefabInstance:\n  m_Name: " +
               object["name"].get<std::string>() + "\n" + SCENE_OBJECT_TAG +
               qor::support::json::write_compact(object) + "\n";
    }
    // The scene is saved before the ownership record, so no record is written for a scene that
    // failed to save.
    save_scene(scene, "Could not save the result scene.");
    Value owners = Value::object();
    owners["runId"] = run_id_;
    owners["activeAvatarKey"] = "";
    owners["objects"] = Value::array();
    for (const auto& object : placed) {
      // The identities are the ones written to the scene. The GUID is made from the prefab's path,
      // so it does not depend on the file's content.
      owners["objects"].push_back({{"key", object["key"]},
                                   {"globalObjectId", object["globalObjectId"]},
                                   {"prefabGuid", qor::support::sha256_hex(object["prefabPath"].get<std::string>()).substr(0, 32)}});
      // An outfit with a switch label gets a second entry for its menu. That object is recorded
      // here but has no block in the scene, and observe() does not look it up.
      if (object.contains("toggleName") && !is_blank(object["toggleName"].get<std::string>())) {
        const std::string key = "menu-" + short_hash(object["sourceId"].get<std::string>());
        owners["objects"].push_back(
            {{"key", key}, {"globalObjectId", object_identity(run_id_, key)}, {"prefabGuid", "menu"}});
      }
    }
    write_through(root_ / OWNERSHIP_PATH, qor::support::json::write_pretty(owners), ".pending");
    result_["changedPaths"].push_back(WORK_SCENE_PATH);
    result_["changedPaths"].push_back(OWNERSHIP_PATH);
  }

  // What the saved scene holds of this run's owned objects.
  void observe() {
    // Without a record, as after wyk_prepare, nothing is owned yet: the data keeps its initial
    // values and no diagnostic is added.
    const fs::path owners_file = root_ / OWNERSHIP_PATH;
    std::error_code ec;
    if (!fs::is_regular_file(owners_file, ec)) return set_face_tracking();
    const Value owners = parse_or_throw(read_text(owners_file));
    std::set<std::string> keys;
    const bool listed = owners.is_object() && text_member(owners, "runId") == run_id_ && owners.contains("objects") &&
                        owners["objects"].is_array() && !owners["objects"].empty();
    // Keys must be present and unique; insert() returning false exposes a repeated one. "!listed
    // ||" comes first so that the list is walked only when it is a non-empty array of this run.
    if (!listed || !std::ranges::all_of(owners["objects"], [&](const Value& o) {
          const std::string key = text_member(o, "key");
          return !key.empty() && keys.insert(key).second;
        }))
      production_refusal("Saved object ownership is invalid.");
    const std::vector<Value> objects = placed_objects(read_text(root_ / WORK_SCENE_PATH));
    // Looks up by identity and not by name, so another object with the same name is not taken for
    // the owned one. The pointer is into the local list.
    const auto find_placed = [&](const std::string& identity) -> const Value* {
      for (const auto& object : objects)
        if (object["globalObjectId"] == identity) return &object;
      return nullptr;
    };
    const Value* avatar = nullptr;
    for (const auto& owner : owners["objects"])
      if (text_member(owner, "key") == "avatar") avatar = find_placed(text_member(owner, "globalObjectId"));
    // A missing avatar is a warning, so an inspection can still succeed. For wyk_assemble the
    // empty observed selection then leads process() to refuse.
    if (avatar == nullptr) {
      add_diagnostic(result_, "wyk.avatar.missing", "warning",
                     "The previously owned Avatar is missing. No same-name object is substituted.");
      return set_face_tracking();
    }
    // A copy, because the list it came from ends with this method. From here on the avatar
    // previews are drawn and the states read "observed" and "checked".
    avatar_ = *avatar;
    data_["avatarName"] = avatar_["name"];
    data_["avatarGlobalObjectId"] = avatar_["globalObjectId"];
    data_["sdkDescriptorRecognized"] = true;
    bool complete = true;
    Value outfits = Value::array();
    // Collects the prefab paths found in the scene, starting with the avatar's, to work out below
    // which sources are in use.
    std::set<std::string> used = {avatar_["prefabPath"].get<std::string>()};
    for (const auto& owner : owners["objects"]) {
      const std::string key = text_member(owner, "key");
      // Passes over the avatar, handled above, and the "menu-" entries.
      if (!key.starts_with("outfit-")) continue;
      const Value* source = nullptr;
      // The hash cannot be turned back into an id, so the key is recomputed for the request's
      // sources and compared.
      for (const auto& s : request_["sources"])
        if (key == "outfit-" + short_hash(text_member(s, "sourceId"))) source = &s;
      if (source == nullptr) production_refusal("An owned object has no bound source identity.");
      const Value* placed = find_placed(text_member(owner, "globalObjectId"));
      // Starts with everything unproven. If the object is gone, the entry is reported just like
      // this, with "exists" false.
      Value bound = {{"sourceId", text_member(*source, "sourceId")},
                     {"prefabPath", placed ? (*placed)["prefabPath"] : Value("")},
                     {"globalObjectId", text_member(owner, "globalObjectId")},
                     {"binding", "unresolved"}, {"bindingVerified", false}, {"menuVerified", false},
                     {"menuModified", false}, {"exists", placed != nullptr}, {"prefabMatches", false},
                     {"bone", ""}, {"toggleName", ""}, {"active", false}};
      if (placed == nullptr) {
        complete = false;
        data_["instances"].push_back(bound);
        continue;
      }
      const std::string prefab = (*placed)["prefabPath"].get<std::string>();
      used.insert(prefab);
      // The placed prefab must still be listed by its source in the current request; otherwise the
      // relationships count as changed.
      bound["prefabMatches"] = std::ranges::any_of(list_member(*source, "assetPaths"),
                                                   [&](const Value& p) { return p == prefab; });
      // A placed block carries its own mode, bone and switch, so finding the block is what sets
      // the two verified flags.
      bound["binding"] = (*placed)["mode"];
      bound["bindingVerified"] = true;
      // A bone has meaning only for "attach_to_bone"; with "merge_armature" it is reported empty
      // even if the selection named one.
      bound["bone"] = (*placed)["mode"] == "attach_to_bone" ? (*placed)["bone"] : Value("");
      bound["toggleName"] = (*placed)["toggleName"];
      bound["menuModified"] = !is_blank((*placed)["toggleName"].get<std::string>());
      bound["menuVerified"] = true;
      bound["active"] = (*placed)["active"];
      complete = complete && bound["prefabMatches"] == true;
      outfits.push_back({{"sourceId", bound["sourceId"]}, {"prefabPath", prefab}, {"mode", bound["binding"]},
                         {"bone", bound["bone"]}, {"toggleName", bound["toggleName"]}, {"active", bound["active"]},
                         {"fit", {{"objects", Value::array()}}}});
      data_["instances"].push_back(bound);
    }
    // There are three outcomes: intact with outfits gives the selection, an avatar without outfits
    // gives neither selection nor warning, and a broken relationship gives the warning alone, so a
    // partial selection is not passed off as the scene's state.
    if (complete && !outfits.empty())
      data_["observedSelection"] = {{"avatarPrefab", avatar_["prefabPath"]}, {"outfits", outfits}};
    else if (!complete)
      add_diagnostic(result_, "wyk.scene.relationships_changed", "warning",
                     "Some saved object identities, bindings or switches need review. Previous settings do not "
                     "prove the current scene.");
    // Use is judged by path, so two sources that list the same placed prefab are both named.
    for (const auto& source : request_["sources"])
      if (std::ranges::any_of(list_member(source, "assetPaths"),
                              [&](const Value& p) { return used.contains(p.get<std::string>()); }))
        data_["usedSourceIds"].push_back(text_member(source, "sourceId"));
    // Must follow the steps above, since it takes over the finished instances and the observed
    // selection.
    data_["avatars"].push_back({{"globalObjectId", data_["avatarGlobalObjectId"]},
                                {"name", data_["avatarName"]},
                                {"activeTarget", true},
                                {"observedSelection", data_["observedSelection"]},
                                {"instances", data_["instances"]},
                                {"sdkDescriptorRecognized", true},
                                {"missingReferences", 0}});
    set_face_tracking();
  }

  // The sources' materials whose shader is gone (the material names no
  // shader: "m_Shader: {fileID: 0}").
  void report_missing_shaders() {
    // The set merges paths listed by several sources and puts them in order, so the same materials
    // are reported the same way each time.
    std::set<std::string> missing;
    for (const auto& source : request_["sources"])
      for (const auto& p : source["assetPaths"]) {
        const std::string path = p.get<std::string>();
        if (qor::support::to_ascii_lowercase(path).ends_with(".mat") &&
            read_text(root_ / path).find("m_Shader: {fileID: 0}") != std::string::npos)
          missing.insert(path);
      }
    for (const auto& path : missing) {
      // Stops at the limit. The warning below counts the reported list, so its number does not
      // exceed 200.
      if (data_["missingShaderMaterials"].size() == MISSING_SHADER_LIMIT) break;
      data_["missingShaderMaterials"].push_back(path);
    }
    if (!missing.empty())
      add_diagnostic(result_, "wyk.shaders.missing", "warning",
                     std::to_string(data_["missingShaderMaterials"].size()) +
                         " materials use a shader that is not in the project.");
  }

  // Called wherever observe() ends without a refusal, and after avatar_ is set, because the state
  // depends on it. Members not assigned here keep the values from production_data().
  void set_face_tracking() {
    Value& ft = data_["faceTracking"];
    ft["schemaVersion"] = "0.1";
    ft["evidence"] = "unity_source";
    ft["observedAt"] = qor::support::utc_now_text();
    ft["state"] = avatar_.is_null() ? "no_avatar" : "observed";
    ft["runtime"] = "unknown";
    ft["builtParameterBudget"] = "unknown";
    std::error_code ec;
    ft["manualReplayRequired"] = fs::is_regular_file(root_ / "ProjectSettings" / "QOR.FaceTracking.json", ec);
  }

  // A preview that cannot be made adds a warning and leaves the command able to succeed, unlike
  // production_refusal().
  void preview_warning(const std::string& message) {
    add_diagnostic(result_, "wyk.preview.failed", "warning", message);
  }

  // Sixty frames of the Avatar, one per 6 degrees of yaw.
  void bake_turntable() {
    log_.line("[QOR] stage=turntable");
    // Refused outright, where render_previews() merely warns: the frames are what this operation
    // is for.
    if (!plain_command_id(c_.command_id)) production_refusal("The turntable needs a plain command identity.");
    write_turntable_frames(root_, c_.command_id);
    // Sixty frames at 6 degrees make the full 360.
    data_["turntable"] = {{"folder", ".qor/turntables/" + c_.command_id}, {"frames", 60u}, {"size", 512u}};
  }

  void render_previews() {
    log_.line("[QOR] stage=previews");
    if (!plain_command_id(c_.command_id)) return preview_warning("Previews need a plain command identity.");
    const std::string relative = ".qor/previews/" + c_.command_id;
    std::error_code ec;
    fs::create_directories(root_ / relative, ec);
    if (ec) return preview_warning("The preview folder could not be created: " + ec.message());
    // With no avatar in the scene the three views are left out, but an inspection still goes on to
    // the candidates.
    if (!avatar_.is_null()) {
      for (const char* view : {"front", "side", "back"}) {
        write_png(root_ / relative / (std::string(view) + ".png"));
        data_["previews"].push_back({{"view", view}, {"path", relative + "/" + view + ".png"}});
      }
    }
    if (c_.operation != "wyk_inspect") return;
    std::size_t n = 0;
    // Taken by reference so that the path is stored in the result's own entry. Candidates past the
    // limit keep an empty preview.
    for (auto& candidate : data_["prefabs"]) {
      if (n == CANDIDATE_PREVIEW_LIMIT) break;
      char name[32];
      // Numbers start at zero and have three digits: candidate-000.png up to candidate-127.png at
      // the limit of 128.
      std::snprintf(name, sizeof name, "candidate-%03zu.png", n++);
      write_png(root_ / relative / name);
      candidate["preview"] = relative + "/" + name;
    }
  }

  const Command& c_;
  const Args& args_;
  fs::path root_;
  EditorLog& log_;
  Value& result_;
  // Shorthand for the "data" member of result_; a write here is a write to the caller's result.
  Value& data_;
  // Filled by read_request() and checked by check_binding(); the methods that run later rely on
  // both having passed.
  Value request_;
  std::string run_id_;
  Value avatar_;  // the active owned avatar as placed, or null
};

}  // namespace

// Tells whether an object with this identity is in the scene as saved now. The file is read on
// each call and the ownership record is not consulted.
bool work_scene_holds(const fs::path& root, const std::string& identity) {
  if (identity.empty()) return false;
  return std::ranges::any_of(placed_objects(read_text(root / WORK_SCENE_PATH)),
                             [&](const Value& object) { return object["globalObjectId"] == identity; });
}

int production_entry(const Args& args, const fs::path& root, EditorLog& log) {
  // The result begins as failed and becomes succeeded only after process() returns, so an
  // exception on the way needs no change of status.
  Value result = production_result(nullptr, "failed");
  // Empty until the result path has been accepted. A failure before that, such as a missing
  // request argument, shows only in the log and the exit code.
  std::optional<fs::path> result_path;
  try {
    const fs::path request = safe_bridge_path(root, required_argument(args, "-qorRequest"));
    result_path = safe_bridge_path(root, required_argument(args, "-qorResult"));
    const Value doc = parse_or_throw(read_file_or_throw(request));
    if (!doc.is_object()) throw Thrown{"ArgumentException", "JSON must be an object."};
    const Command command = read_command(doc);
    // Copied before the run starts, so a refused command's result still names the command it
    // answers.
    result["commandId"] = command.command_id;
    result["operation"] = command.operation;
    ProductionRun(command, args, root, log, result).process();
    // This operation leaves before the status is set and before the common write below;
    // hold_ft_patch() gets the result and its path, and its return value becomes the exit code.
    if (command.operation == "wyk_ft_patch") {
      log.line("[QOR] stage=face_tracking");
      return hold_ft_patch(root, result, *result_path);
    }
    result["status"] = "succeeded";
  } catch (const Thrown& t) {
    add_diagnostic(result, "wyk.production.failed", "error", t.type + ": " + t.message);
  } catch (const fs::filesystem_error& e) {
    // Covers filesystem calls made without an error code, such as creating the scene folder, and
    // reports them in the same form as a refusal.
    add_diagnostic(result, "wyk.production.failed", "error", "IOException: " + std::string(e.what()));
  }
  log.line("[QOR] stage=finishing");
  if (result_path) write_through(*result_path, serialize_production_result(result), ".pending");
  return result["status"] == "succeeded" ? 0 : 1;
}

}  // namespace standin
