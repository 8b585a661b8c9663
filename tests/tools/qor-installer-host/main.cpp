// Test-only installer host: stands where a real host would run a Windows
// installer with administrator rights. It is started with the installer's
// arguments ("/S", and "/D=<folder>" when one is given) and the installer's
// bytes on descriptor 3, and does what the scenario file named by
// QOR_INSTALLER_HOST_SCENARIO says, one "key=value" line each, in order:
//   record=PATH     writes its arguments to PATH, one per line, and the
//                   bytes read from descriptor 3 to PATH.bytes
//   create=PATH     creates the folder PATH with its parents
//   file=PATH=TEXT  writes TEXT to the file PATH (the folder must exist)
//   sleep_ms=N      waits N milliseconds
//   wait_file=PATH  waits until PATH exists (at most 60 s)
//   exit=N          ends with exit code N (default 0)
// Lines starting with "#" are skipped. Without a scenario it reads
// descriptor 3 to its end and exits 0.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string read_descriptor_3() {
  std::string bytes;
  char piece[65536];
  for (;;) {
    const ssize_t n = ::read(3, piece, sizeof piece);
    if (n <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bytes = read_descriptor_3();
  const char* scenario = std::getenv("QOR_INSTALLER_HOST_SCENARIO");
  if (scenario == nullptr || *scenario == '\0') return 0;
  std::ifstream in(scenario);
  int exit_code = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "record") {
      std::ofstream args(value, std::ios::trunc);
      for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
      std::ofstream(value + ".bytes", std::ios::binary | std::ios::trunc) << bytes;
    } else if (key == "create") {
      std::error_code ec;
      std::filesystem::create_directories(value, ec);
    } else if (key == "file") {
      const auto sep = value.find('=');
      std::ofstream(value.substr(0, sep), std::ios::trunc) << (sep == std::string::npos ? "" : value.substr(sep + 1));
    } else if (key == "sleep_ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
    } else if (key == "wait_file") {
      for (int i = 0; i < 6000 && !std::filesystem::exists(value); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (key == "exit") {
      exit_code = std::atoi(value.c_str());
    }
  }
  return exit_code;
}
