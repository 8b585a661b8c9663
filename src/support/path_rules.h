#pragma once
// Path rules that must hold the same whether the shell hands us a Windows
// path or a host path. Pure text functions: nothing touches the file system.

#include <filesystem>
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

namespace qor::support {

// The folder that holds the folder `named` names, for the folders a
// configuration places beside it: its last name taken off, with trailing
// separators and "." names not counted as names ("/w/wh", "/w/wh/",
// "/w/wh//" and "/w/wh/." all give "/w"). A last name ".." is the kernel's
// to resolve, so its holder is `named` followed by ".." again. `named`
// itself when there is no name to take off ("/", "wh", "wh/."). Pure.
std::filesystem::path folder_holding(const std::filesystem::path& named);

// `named` without its trailing separators and trailing "." names ("/w/wh/."
// and "/w/wh//" give "/w/wh"; "/" stays "/"), the one lexical change that
// never changes the folder a name resolves to. Pure.
std::filesystem::path without_trailing_dots(const std::filesystem::path& named);

}  // namespace qor::support
