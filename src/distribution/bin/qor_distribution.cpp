// Installs, updates, repairs and starts the desktop application.

#include <unistd.h>

#include "distribution/entry.h"

int main(int argc, char** argv) {
  const int status = qor::dist::distribution_main(argc, argv);
  // The standard-input watcher may still be blocked in a read; end without
  // waiting for it.
  std::fflush(stdout);
  ::_exit(status);
}
