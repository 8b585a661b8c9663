#include "distribution/atomic_write.h"
#include "distribution/stored.h"

namespace qor::dist {

Result<void> write_active(const InstallLayout& layout, std::string_view name, const Active& active) {
  return write_text_atomic(*layout.tree, layout.root / name, write_active_text(active), current_write_facts());
}

Result<void> write_pending(const InstallLayout& layout, const Pending& pending) {
  return write_text_atomic(*layout.tree, layout.root / kPendingFile, write_pending_text(pending), current_write_facts());
}

}  // namespace qor::dist
