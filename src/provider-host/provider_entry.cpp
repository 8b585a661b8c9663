#include "provider-host/provider_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/child_process.h"
#include "support/path_rules.h"

namespace qor::host {
namespace {

int fatal(const std::string& text) {
  std::fprintf(stderr, "QOR WYK module failed: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

bool stdin_present() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 || errno != EBADF;
}

}  // namespace

std::expected<std::string, std::string> parse_provider_args(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--database") return std::unexpected(std::string(USAGE_TEXT));
  if (!support::is_absolute_path(args[1])) return std::unexpected(std::string(NOT_ABSOLUTE_TEXT));
  return args[1];
}

int provider_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::fputs(PROVIDER_VERSION, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  auto database = parse_provider_args(args);
  if (!database) return fatal(database.error());
  if (auto job = platform::enter_kill_on_close_job(); !job) return fatal(job.error());

  const char* data = std::getenv("QOR_PROVIDER_DATA");
  if (!data) return fatal("environment variable not found");

  if (!stdin_present()) {
    std::fputs("QOR provider: no stdin handle available\n", stderr);
    return 1;
  }
  // The host loop arrives with the task journal and the BDL store; until then
  // the entry says so rather than pretending to serve frames.
  std::fputs("QOR provider: the host loop is not part of this build yet\n", stderr);
  return 1;
}

}  // namespace qor::host
