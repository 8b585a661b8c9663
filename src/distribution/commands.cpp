/*
 * Turns a command line into one operation on an installation and its outcome into a JSON value or
 * an error code. run_command settles the root, opens it and builds the transfer context before it
 * looks at most command words, so the operations can rely on an open layout. An update runs across
 * separate commands: check stores the release manifest and returns its id, and stage takes that id
 * through --manifest. Operations without data of their own answer with a single true key.
 */
#include "distribution/commands.h"

#include "support/fs/foreign_files.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "distribution/activation.h"
#include "distribution/feed.h"
#include "distribution/file_io.h"
#include "distribution/install.h"
#include "distribution/installed.h"
#include "distribution/launch.h"
#include "distribution/layout.h"
#include "distribution/paths.h"
#include "distribution/roots.h"
#include "distribution/settings.h"
#include "distribution/stored.h"
#include "distribution/update.h"
#include "distribution/verify.h"
#include "support/semver.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;
namespace semver = support::semver;
using Json = support::json::Value;

// Builds the one-key answer, for example {"staged": true}.
Json flag(std::string_view key) {
  Json v = Json::object();
  v[std::string(key)] = true;
  return v;
}

Result<support::SystemText> own_executable_folder() {
  auto exe = support::SystemRecords::own_executable();
  if (!exe) return std::unexpected(os_error_text(exe.error(), "/proc/self/exe"));
  auto folder = support::SystemRecords::folder_holding(*exe);
  if (!folder) return std::unexpected(Error("invalid_install_root"));
  return *folder;
}

// Compares the release in the feed with the active installation and reports what an update would
// mean. Being incompatible or not newer is an answer here, not an error: both are returned as
// booleans and the manifest is stored all the same.
Result<Json> check(const InstallLayout& layout, TransferContext& ctx, const CommandEnvironment& env) {
  auto feed = fetch_release_feed(ctx, env.feed_first, env.feed_second, layout.trust_key);
  if (!feed) return std::unexpected(feed.error());
  auto release = verify_signed_manifest(feed->bytes, layout.trust_key);
  if (!release) return std::unexpected(release.error());
  const std::string url = release_page_url(feed->from_first, *release);
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  const Manifest& host = active->host;
  const Manifest& wyk = active->wyk;

  // The new release must list the format the installed version writes among those it can read. If
  // the installed one writes "3" and the release reads "2" and "3", this ends true; an empty list
  // leaves it false.
  bool readable = false;
  for (const std::string& v : release->compatibility.bdl_read) readable = readable || v == wyk.compatibility.bdl_write;
  const bool compatible = check_host_compatibility(*release, host).has_value() && readable;
  const auto new_version = semver::parse_version(release->wyk.version);
  const auto installed_version = semver::parse_version(wyk.wyk.version);
  if (!new_version || !installed_version) return std::unexpected(Error("invalid_version"));
  // Equal versions give false, so the installed release is not offered as an update to itself.
  const bool newer = semver::compare(*new_version, *installed_version) > 0;

  auto installed_dir = join_release_path(*layout.tree, layout.root, "payloads/wyk/" + wyk.wyk.pack.sha256);
  if (!installed_dir) return std::unexpected(installed_dir.error());
  // Adds up the files that the installed payload can't supply. With files of 10, 20 and 30 bytes
  // of which only the 20-byte one verifies, the result is 40. A path that can't be joined counts
  // as missing and does not fail the check.
  std::uint64_t download = 0;
  for (const FileObject& f : release->wyk.files) {
    auto path = join_release_path(*layout.tree, *installed_dir, f.path);
    if (!path || !verify_file(*layout.tree, *path, f.bytes, f.sha256)) download += f.bytes;
  }
  // Storing comes last, so a check that failed earlier has not stored this manifest.
  auto stored = store_manifest(layout, feed->bytes);
  if (!stored) return std::unexpected(stored.error());

  Json v = Json::object();
  v["wykVersion"] = release->wyk.version;
  v["hostVersion"] = release->host.version;
  v["compatible"] = compatible;
  v["newer"] = newer;
  v["downloadBytes"] = download;
  v["manifestId"] = stored->id;
  v["releaseUrl"] = url;
  return v;
}

// stage and install read options of the command line: never folded into
// their caller, so that the door check finds each as the reader it lists.
[[gnu::noinline]]
Result<Json> stage(const InstallLayout& layout, TransferContext& ctx, const std::vector<std::string>& args) {
  const auto id = option_value(args, "--manifest");
  if (!id) return std::unexpected(Error("missing_update_identity"));
  // The loaded manifest itself is dropped; this call only has to succeed before the stored bytes
  // are read again below as the envelope for stage_update.
  if (auto loaded = load_stored_manifest(layout, *id); !loaded) return std::unexpected(loaded.error());
  auto path = join_release_path(*layout.tree, layout.root, fmt::format("manifests/{}.json", *id));
  if (!path) return std::unexpected(path.error());
  auto envelope = read_below(*layout.tree, *path, kMaxEnvelopeBytes, "manifest_too_large");
  if (!envelope) return std::unexpected(envelope.error());
  // A pack that cannot be opened is no pack: its files come from elsewhere.
  std::optional<SuppliedPack> pack;
  if (auto p = support::ConfigurationReader::argument_after(args, "--pack")) {
    const support::RootName named = input_named_by_arguments(*p);
    if (auto fd = open_named_file(named)) pack = SuppliedPack{std::move(*fd), named.path()};
  }
  // stage_update gets a plain pointer, null without a pack. The local optional owns the open
  // descriptor and keeps it alive during the call.
  if (auto staged = stage_update(layout, ctx, *envelope, pack ? &*pack : nullptr); !staged) {
    return std::unexpected(staged.error());
  }
  return flag("staged");
}

[[gnu::noinline]]
Result<Json> install(const InstallLayout& layout, TransferContext& ctx, const std::vector<std::string>& args) {
  const auto input = support::ConfigurationReader::argument_after(args, "--input");
  if (!input) return std::unexpected(Error("missing_install_input"));
  const support::RootName named = input_named_by_arguments(*input);
  // The input folder is opened as a root of its own, apart from the installation's tree, and the
  // envelope and the install both read through that one handle.
  auto folder = support::BeneathDir::open_root(named);
  if (!folder) return std::unexpected(os_error_text(folder.error().error_number, named.path() / "qor-release.json"));
  auto envelope = read_below(*folder, folder->path() / "qor-release.json", kMaxEnvelopeBytes, "manifest_too_large");
  if (!envelope) return std::unexpected(envelope.error());
  if (auto done = install_from_input(layout, ctx, *folder, *envelope); !done) return std::unexpected(done.error());
  return flag("installed");
}

// Repeats op while it reports "installation_busy", then starts the application. Any other error
// ends the loop at once, and nothing is launched unless op succeeded.
template <typename Op>
Result<Json> retry_then_launch(const InstallLayout& layout, const std::vector<std::string>& args, Op op,
                               const CommandEnvironment& env) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto r = op(layout);
    if (r) break;
    // The last attempt returns the busy error without sleeping again, so 300 attempts make at most
    // 299 waits: about 30 seconds at the default 100 ms.
    if (r.error() != "installation_busy" || attempt == 299) return std::unexpected(r.error());
    std::this_thread::sleep_for(env.retry_wait);
  }
  if (auto launched = launch_runtime(layout, args); !launched) return std::unexpected(launched.error());
  return flag("launched");
}

Result<Json> as_flag(Result<void> r, std::string_view key) {
  if (!r) return std::unexpected(r.error());
  return flag(key);
}

}  // namespace

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  auto value = support::ConfigurationReader::argument_after(args, name);
  if (!value) return std::nullopt;
  return value->text();
}

CommandEnvironment default_command_environment() {
  CommandEnvironment env;
  env.feed_first = std::string(release_feed_first());
  env.feed_second = std::string(release_feed_second());
  env.client = make_network_client();
  return env;
}

Result<Json> run_command(const std::vector<std::string>& args, CancelFlag cancel, ProgressReporter reporter,
                         const CommandEnvironment& env) {
  // The first argument is taken as the word even if it is an option: "--root" in front is not read
  // as a launch but ends as an unknown command.
  const std::string word = args.empty() ? std::string("launch") : args.front();
  // Resolved even when --root is given, so a failure here ends the command in either case.
  auto default_root = own_executable_folder();
  if (!default_root) return std::unexpected(default_root.error());
  const auto root_option = support::ConfigurationReader::argument_after(args, "--root");
  const support::RootName root =
      root_option ? install_root_named_by_arguments(*root_option) : install_root_of_own_executable(*default_root);
  // Only install passes true here; every other word, including an unknown one, passes false. An
  // unknown word is rejected at the very end, so a root that fails to open is reported first.
  auto layout = open_install_root(root, word == "install");
  if (!layout) return std::unexpected(layout.error());
  TransferContext ctx = build_transfer_context(std::move(cancel), std::move(reporter), env.client);

  if (word == "check") return check(*layout, ctx, env);
  if (word == "stage") return stage(*layout, ctx, args);
  if (word == "install") return install(*layout, ctx, args);
  if (word == "launch") return as_flag(launch_runtime(*layout, args), "launched");
  if (word == "remove") return as_flag(remove_installation(*layout), "removed");
  if (word == "snapshot") {
    auto s = take_snapshot(*layout);
    if (!s) return std::unexpected(s.error());
    return snapshot_value(*s);
  }
  if (word == "rollback") return as_flag(rollback_to_previous(*layout), "restored");
  if (word == "request-activation") return as_flag(request_activation(*layout), "requested");
  // The full argument list goes on to launch_runtime, just as it does for a plain launch.
  if (word == "apply-update") return retry_then_launch(*layout, args, activate_pending, env);
  if (word == "rollback-launch") return retry_then_launch(*layout, args, rollback_to_previous, env);
  return std::unexpected(Error("unknown_distribution_command"));
}

}  // namespace qor::dist
