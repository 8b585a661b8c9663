// A stand-in for the desktop programs the play sessions and the external
// tools start (Steam, the game, a tool), copied by the tests under each
// program's file name. Every start appends one line to the file named by
// QOR_DESKTOP_STANDIN_LOG: the program's file name, its process id and its
// arguments, separated by single blanks.
//
// What it does next depends on its arguments, as the real programs would:
//   -applaunch 438100 ...  (Steam asked to run the game) starts the program
//                          named by QOR_DESKTOP_STANDIN_GAME without
//                          arguments and exits, as a second Steam hands the
//                          request to the running one and ends;
//   anything else          stays running (Steam itself, the game, a Steam
//                          hand-off "-url ...") until it is killed, or at
//                          most two minutes, so that no test leaves it behind
//                          for long.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string line = name + " " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  if (const char* log = std::getenv("QOR_DESKTOP_STANDIN_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (argc >= 3 && std::strcmp(argv[1], "-applaunch") == 0 && std::strcmp(argv[2], "438100") == 0) {
    const char* game = std::getenv("QOR_DESKTOP_STANDIN_GAME");
    if (!game) return 2;
    if (::fork() == 0) {
      char* args[] = {const_cast<char*>(game), nullptr};
      ::execv(game, args);
      ::_exit(127);
    }
    return 0;
  }
  for (int i = 0; i < 120; ++i) ::sleep(1);
  return 0;
}
