#include "provider-host/provider_entry.h"

int main(int argc, char** argv) { return qor::host::provider_main(argc, argv); }
