#pragma once
// The process table as /proc shows it, read with async-signal-safe calls
// only (no allocation, no locks), for code that runs between fork and exec
// or in a process that must not allocate, such as the keeper of a contained
// run. /proc is the kernel's own and holds no link we could be led along, so
// names are resolved as the kernel gives them. Each call costs one open (or
// one getdents64) and its reads; nothing blocks.

#include <cstddef>
#include <sys/types.h>

namespace qor::support {

// Opens /proc as a folder for listing (O_RDONLY | O_DIRECTORY | O_CLOEXEC);
// -1 with errno set.
int open_proc_listing();

// The next entries of the listing `proc` (as getdents64 gives them: struct
// linux_dirent64 records) into `buffer`; the bytes filled, 0 at the end, -1
// with errno set.
long read_proc_entries(int proc, char* buffer, std::size_t size);

// Up to `size` bytes of /proc/<pid_text>/stat into `buffer` (one read);
// the bytes read, or -1 when the process is gone or the file unreadable.
// `pid_text` is a decimal process id of at most 32 digits.
long read_proc_stat(const char* pid_text, char* buffer, std::size_t size);

}  // namespace qor::support
