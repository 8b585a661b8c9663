// Release-relative paths as release documents and archives name them: the
// path rule and the safe join below an installation root that holds
// symbolic links, plus the release address rule. A path the rule refuses is
// never joined; a joined path lies below the root, spelled as the path
// says, and walks through no symbolic link.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "distribution/paths.h"
#include "distribution/release_url.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "scratch_dir.h"
#include "support/path_rules.h"

namespace qor::fuzz::release_paths_target {

namespace dist = qor::dist;
namespace fs = std::filesystem;

namespace {

// A root with a folder, a link out of the root and a link inside a folder;
// never destroyed, so the removal at exit can still name it.
const fs::path& root() {
  static const fs::path* r = [] {
    const fs::path base = qor::fuzz::make_scratch("qor-fuzz-paths");
    fs::create_directories(base / "root" / "d" / "e");
    fs::create_symlink("/", base / "root" / "link");
    fs::create_symlink("..", base / "root" / "d" / "up");
    std::atexit([] { std::error_code ec; fs::remove_all(root().parent_path(), ec); });
    return new fs::path(base / "root");
  }();
  return *r;
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The root opened as the installer opens it; never destroyed either.
const qor::support::BeneathDir& tree() {
  static const auto* t = new qor::support::BeneathDir(
      *qor::support::BeneathDir::open_root(qor::support::RootName::named(root())));
  return *t;
}

}  // namespace

QOR_FUZZ_TARGET(release_paths, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = dist::is_valid_release_path(text);
  auto joined = dist::join_release_path(tree(), root(), text);
  if (!valid) {
    qor::fuzz::check(!joined && joined.error() == "unsafe_release_path", "joined a path the rule refuses");
  } else if (joined) {
    qor::fuzz::check(*joined == root() / fs::path(text), "joined path is spelled otherwise", joined->string());
    fs::path walked = root();
    for (const auto& part : fs::path(text)) {
      qor::fuzz::check(part != ".." && part != ".", "joined path steps outside its folder", joined->string());
      walked /= part;
      qor::fuzz::check(!is_link(walked), "joined path walks through a link", walked.string());
    }
  } else {
    qor::fuzz::check(joined.error() == "release_path_is_link", "valid path refused for another reason", joined.error());
  }
  (void)dist::is_allowed_release_url(text);
  (void)qor::support::is_absolute_path(text);
  (void)qor::support::last_path_component(text);
  return 0;
}

}  // namespace qor::fuzz::release_paths_target
