#pragma once
// Path rules that must hold the same whether the shell hands us a Windows
// path or a host path. Pure text functions: nothing touches the file system.

#include <string_view>

namespace qor::support {

// True when `path` is absolute: a host (POSIX) path starting with "/", or a
// Windows path with a drive letter and a root separator ("C:\", "C:/"), a UNC
// path ("\\server\share") or a verbatim/device path ("\\?\", "\\.\").
// "tasks.db", "\x\tasks.db" (root, no drive) and "C:tasks.db" (drive-relative)
// are not absolute.
bool is_absolute_path(std::string_view path);

// True when `path` begins with a drive letter, a colon and a root separator
// ("C:\x", "d:/"): the Windows form of a path rooted on a drive. Pure.
bool has_drive_root(std::string_view path);

}  // namespace qor::support

namespace qor::support {

// The last component of `path` with "/" and "\" both taken as separators and
// trailing separators ignored ("D:\Work\Beta\" gives "Beta", "/p/proj/" gives
// "proj"); empty when there is none: an empty path, separators only, or a
// bare drive such as "C:" or "C:\". Pure.
std::string_view last_path_component(std::string_view path);

}  // namespace qor::support
