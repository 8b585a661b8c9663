#include "orchestrator/fingerprint_passes.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "support/test_hold.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {
// Passes are kept for as many projects as version 1 remembers.
constexpr std::size_t kPassProjects = REMEMBERED_V1_PROJECTS;

FingerprintOutcome cancelled() { return std::unexpected(IoError{IoErrorKind::other, ECANCELED, "cancelled"}); }
}  // namespace

FingerprintPasses::~FingerprintPasses() {
  std::list<std::unique_ptr<Pass>> ending;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& pass : passes_) pass->cancel = true;
    ending.swap(passes_);
  }
  for (const auto& pass : ending) {
    if (pass->thread.joinable()) pass->thread.join();
  }
}

FingerprintPasses::Pass* FingerprintPasses::find(const support::RootName& project_root,
                                                 const std::vector<std::string>& scopes) {
  for (const auto& pass : passes_) {
    if (pass->root == project_root && pass->scopes == scopes) return pass.get();
  }
  return nullptr;
}

void FingerprintPasses::run(Pass& pass) {
  try {
    for (;;) {
      // Test builds: a pass held before it reads, as one over a huge project
      // is for minutes; its cancel still ends it.
      support::test_hold("fingerprint-pass", pass.cancel);
      try {
        (void)remembered_project_tree_fingerprint_v1(*pass.root, pass.scopes, &pass.cancel);
      } catch (...) {
        // Memory ran out on the way: the caller computes the text itself.
      }
      const std::lock_guard lock(mutex_);
      if (!pass.again || pass.cancel) break;
      pass.again = false;
    }
  } catch (...) {
    // Only the lock can throw here; the pass ends as if it had run.
  }
  const std::lock_guard lock(mutex_);
  pass.running = false;
  ended_.notify_all();
}

void FingerprintPasses::start(const support::RootName& project_root, const std::vector<std::string>& scopes) {
  if (stopped_) return;
  std::unique_ptr<Pass> pass;
  std::list<std::unique_ptr<Pass>> slot;  // the new pass's list node, made before the lock
  try {
    pass = std::make_unique<Pass>();
    pass->root = project_root;
    pass->scopes = scopes;
    slot.push_back(nullptr);
  } catch (...) {
    return;  // no memory for a pass: the caller computes the text itself
  }
  std::list<std::unique_ptr<Pass>> ending;  // replaced or dropped passes, joined after the lock
  {
    const std::lock_guard lock(mutex_);
    // Looked at again under the lock: stop() raises every cancel under it.
    if (stopped_) return;
    if (Pass* existing = find(project_root, scopes)) {
      if (existing->running) {
        existing->again = true;
        return;
      }
      ending.splice(ending.end(), passes_, std::ranges::find_if(passes_, [&](const auto& p) { return p.get() == existing; }));
    }
    if (passes_.size() >= kPassProjects) {
      passes_.front()->cancel = true;
      ending.splice(ending.end(), passes_, passes_.begin());
    }
    Pass& started = *pass;
    slot.front() = std::move(pass);
    passes_.splice(passes_.end(), slot);
    try {
      started.thread = std::thread([this, &started] { run(started); });
    } catch (...) {
      ending.splice(ending.end(), passes_, std::prev(passes_.end()));  // never started: nothing to join
    }
  }
  ended_.notify_all();  // a caller waiting on a dropped pass looks again
  for (const auto& ended : ending) {
    if (ended->thread.joinable()) ended->thread.join();
  }
}

FingerprintOutcome FingerprintPasses::fingerprint(const support::RootName& project_root, const std::vector<std::string>& scopes) {
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] {
      const Pass* pass = find(project_root, scopes);
      return stopped_ || pass == nullptr || !pass->running;
    });
  }
  if (stopped_) return cancelled();
  return remembered_project_tree_fingerprint_v1(project_root, scopes, &stopped_);
}

void FingerprintPasses::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& pass : passes_) pass->cancel = true;
  }
  ended_.notify_all();
}

}  // namespace qor::orchestrator
