#pragma once
// A listening socket planted at a path of any length. A socket's address
// holds at most 107 bytes of path, so a path in a build tree that lies deep
// would not fit; the socket is bound instead through the short name of its
// open folder (/proc/self/fd/<n>/<name>), which the kernel resolves to the
// folder itself wherever it lies.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qor::test_support {

// The descriptor of a socket bound at `path` (left open for the caller), or
// -1 when it cannot be made.
inline int bind_socket_at(const std::filesystem::path& path) {
  const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const std::string name = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = name.size() < sizeof address.sun_path ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  bool bound = false;
  if (fd >= 0) {
    name.copy(address.sun_path, name.size());
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  }
  ::close(folder);
  if (!bound && fd >= 0) ::close(fd);
  return bound ? fd : -1;
}

}  // namespace qor::test_support
