/*
 * Hands the process arguments to orchestrator_main and returns its exit code.
 */
#include "provider-host/orchestrator_entry.h"

int main(int argc, char** argv) { return qor::host::orchestrator_main(argc, argv); }
