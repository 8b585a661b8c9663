#pragma once
// The file side of support/test_hold.h (test builds only): waiting at a
// FIFO a test made. Reaching a point opens `<folder>/<point>` for reading
// when, and only when, it is a FIFO itself (lstat: a link or a file there is
// no hold); the open waits until the test opens its writing end, and the
// reads go on until the test closes it. Blocks the caller for as long as the
// test holds it, by design; costs one lstat when there is no hold.

#include <string_view>

namespace qor::support {

// Waits at the FIFO `point` in `folder` as described above; returns at once
// when there is none.
void wait_at_test_fifo(std::string_view folder, std::string_view point);

}  // namespace qor::support
