/*
 * Both public operations come down to one checked renameat2 call, which differs only in its flag
 * and in whether the two folder descriptors are the same.
 */
#include "support/fs/rename_flags.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

namespace qor::support {

namespace {

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int rename_with(int from_fd, std::string_view from, int to_fd, std::string_view to, unsigned flags) {
  // Checked before the kernel sees either name: "a/b" would otherwise be resolved through "a",
  // following it if it is a link.
  if (!is_plain_name(from) || !is_plain_name(to)) return EINVAL;
  // A string_view need not end in a NUL, which the system call needs.
  const std::string a(from);
  const std::string b(to);
  if (::renameat2(from_fd, a.c_str(), to_fd, b.c_str(), flags) != 0) return errno;
  return 0;
}

}  // namespace

int rename_no_replace(const BeneathDir& from_folder, std::string_view from, const BeneathDir& to_folder,
                      std::string_view to) {
  return rename_with(from_folder.fd(), from, to_folder.fd(), to, RENAME_NOREPLACE);
}

int exchange_names(const BeneathDir& folder, std::string_view a, std::string_view b) {
  return rename_with(folder.fd(), a, folder.fd(), b, RENAME_EXCHANGE);
}

int exchange_names(const BeneathDir& a_folder, std::string_view a, const BeneathDir& b_folder, std::string_view b) {
  return rename_with(a_folder.fd(), a, b_folder.fd(), b, RENAME_EXCHANGE);
}

}  // namespace qor::support
