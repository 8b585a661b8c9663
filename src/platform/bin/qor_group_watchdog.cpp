// qor_group_watchdog: the watchdog as a program of its own, started by the
// provider with its end of the socket as standard input (see
// group_watchdog.h). Starting it costs the provider an exec of a few
// kilobytes instead of a copy of its own address space.

#include "platform/group_watchdog_loop.h"

int main() { qor::platform::watchdog::run(0); }
