#include "unity-bridge/bridge_test_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "orchestrator/process/runner.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"
#include "support/digest.h"
#include "support/json/json.h"

// The support component's scratch folder, compiled into this test binary
// too (each component's test helpers are built into its own binary only).

namespace qor::bridge::testing {

support::RootName root_named(const std::filesystem::path& folder) { return support::RootName::named(folder); }

support::BeneathDir open_test_root(const std::filesystem::path& folder) {
  auto opened = support::open_or_make_root(root_named(folder));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that has one. Control therefore goes on and needs a folder to return.
  EXPECT_TRUE(opened) << opened.error().message;
  if (opened) return std::move(*opened);
  return std::move(*support::BeneathDir::open_root(root_named(".")));
}

std::expected<PackageFile, IoError> open_package_at(const std::filesystem::path& file) {
  const support::BeneathDir folder = open_test_root(file.parent_path());
  return open_package_file(folder, file.filename().string());
}

std::expected<std::vector<std::string>, IoError> import_package_at(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& destination,
                                                                   const platform::DiskSpaceProbe& disk) {
  auto file = open_package_at(archive);
  if (!file) return std::unexpected(file.error());
  // Below the archive's folder when it lies there, so that nothing is made
  // before the import's own check.
  if (auto below = support::relative_below(archive.parent_path(), destination)) {
    const support::BeneathDir root = open_test_root(archive.parent_path());
    return import_unitypackage_to_staging(*file, root, *below, disk);
  }
  const support::BeneathDir root = open_test_root(destination.parent_path());
  return import_unitypackage_to_staging(*file, root, destination.filename().string(), disk);
}

void write_unitypackage(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
  // The deleter also frees the archive when an assertion below leaves the function early.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), &archive_write_free);
  ASSERT_TRUE(a);
  ASSERT_EQ(archive_write_add_filter_gzip(a.get()), ARCHIVE_OK);
  // No time in the gzip header: the same entries give the same bytes, also
  // when two packages are written a second apart.
  ASSERT_EQ(archive_write_set_options(a.get(), "gzip:!timestamp"), ARCHIVE_OK) << archive_error_string(a.get());
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them, such as very long names.
  ASSERT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), file.c_str()), ARCHIVE_OK) << archive_error_string(a.get());
  for (const TarEntry& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    const bool link = !e.link_target.empty();
    archive_entry_set_filetype(entry.get(), e.directory ? AE_IFDIR : link ? AE_IFLNK : AE_IFREG);
    if (link) archive_entry_set_symlink(entry.get(), e.link_target.c_str());
    archive_entry_set_perm(entry.get(), e.directory ? 0755 : 0644);
    // The size is part of the header, so it must be set before the header is written. Folders and
    // links have no body and get 0.
    archive_entry_set_size(entry.get(), e.directory || link ? 0 : static_cast<la_int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.name << ": " << archive_error_string(a.get());
    if (!e.directory && e.link_target.empty() && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a.get(), e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
  }
  // Closing writes the end of the archive and flushes the compressed data. It is checked here
  // because the deleter's own return value is dropped.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

std::filesystem::path standin_program() {
  // Without the variable, the program is looked for in "bin" below the current working folder.
  const char* bin = std::getenv("QOR_BIN_DIR");
  return std::filesystem::path(bin ? bin : "bin") / "unity-standin";
}

std::string standin_prepare_work_scene(const std::filesystem::path& root, const std::string& run_id) {
  namespace fs = std::filesystem;
  const fs::path script = root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / "WykProductionEntryPoint.cs";
  const fs::path bridge = root / ".qor" / "bridge";
  fs::create_directories(script.parent_path());
  fs::create_directories(bridge);
  if (!fs::exists(script)) std::ofstream(script) << "// entry\n";
  if (!fs::exists(root / ".qor" / "wyk-run.txt")) std::ofstream(root / ".qor" / "wyk-run.txt") << run_id << "\n";
  const std::string plan =
      support::json::write_pretty({{"schemaVersion", "0.1"}, {"runId", run_id}, {"sources", support::json::Value::array()}});
  // Written in binary so that the bytes on disk are the ones hashed for planHash below; a newline
  // translation would break the match.
  std::ofstream(bridge / "prepare.wyk-plan.json", std::ios::binary | std::ios::trunc) << plan;
  const support::json::Value command = {
      {"schemaVersion", 5}, {"commandId", "prepare"}, {"operation", "wyk_prepare"}, {"projectId", run_id},
      {"dryRun", false},
      {"payload", {{"planHash", support::sha256_hex(plan)}, {"planRef", ".qor/bridge/prepare.wyk-plan.json"}}}};
  // The temporary stream is closed at the end of this statement, so the request is complete before
  // the program starts.
  std::ofstream(bridge / "prepare.request.json", std::ios::trunc) << support::json::write_pretty(command);
  orchestrator::ChildProcessOptions o;
  o.program = standin_program().string();
  o.args = {"-batchmode", "-quit", "-projectPath", root.string(), "-executeMethod",
            "Qor.Editor.Bridge.WykProductionEntryPoint.Run", "-qorRequest", (bridge / "prepare.request.json").string(),
            "-qorResult", (bridge / "prepare.result.json").string()};
  o.time_limit = {60, 0};
  o.max_output_bytes = 65536;
  const auto out = orchestrator::SystemProcessRunner().run(o);
  const auto result = support::json::parse(read_file(bridge / "prepare.result.json"));
  // The order matters: `out` and `result` are each tested before they are read. A run that ended
  // without an exit code also counts as failed, since an empty optional differs from 0.
  if (!out || out->exit_code != 0 || !result || (*result)["status"] != "succeeded") return "";
  return (*result)["data"]["projectFingerprint"].get<std::string>();
}

std::vector<std::string> tree(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), folder).generic_string();
    if (it->is_directory()) rel += '/';
    out.push_back(std::move(rel));
  }
  // Directory iteration has no fixed order, so sorting is what makes two listings comparable.
  std::ranges::sort(out);
  return out;
}

}  // namespace qor::bridge::testing
