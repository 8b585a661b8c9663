#include <cstdio>
#include <cstdlib>

#include "provider-host/host/provider_entry.h"

// Task bodies run on detached worker threads that may still be working when
// the input ends; the journal keeps every task durable, so the process ends
// here without running static destructors under those threads.
int main(int argc, char** argv) {
  const int code = qor::host::provider_main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
