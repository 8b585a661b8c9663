/*
 * Takes the program from its argument list to its exit status. distribution_main settles the
 * command word, may start a thread that turns a "cancel" line on standard input into the shared
 * cancel flag, and then runs either the install window or run_command. Progress, result and error
 * each leave as one line of JSON on standard output, with the kind named in the line.
 */
#include "distribution/entry.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "distribution/commands.h"
#include "distribution/progress_window.h"

namespace qor::dist {
namespace {

using Json = support::json::Value;

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// The lock covers the text, the line feed and the flush, so lines from different threads cannot
// mix. Without the flush a reader on a pipe would see progress late, since stdout is then buffered
// in blocks.
void write_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Json line_head(std::string_view kind) {
  Json v = Json::object();
  v["schemaVersion"] = "0.1";
  v["kind"] = std::string(kind);
  return v;
}

bool has_smoke_test_argument(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // The prefix is 17 characters long, so the argument counts even with nothing after the "=".
    if (a.size() >= 17 && a.starts_with("--qor-smoke-test=")) return true;
  }
  return false;
}

// Without a window system the start-failure box becomes text on standard error.
void show_start_failure_box(const std::string& code) {
  std::fprintf(stderr,
               "QOR could not start (%s).\nRun the QOR installer again to repair program files. Personal data will "
               "be retained.\n",
               code.c_str());
}

}  // namespace

std::vector<std::string> default_arguments(std::vector<std::string> args) {
  if (args.empty() || (args.front().size() >= 2 && args.front().starts_with("--"))) {
    args.insert(args.begin(), "launch");
  }
  return args;
}

bool watches_stdin(std::string_view word) {
  return word != "apply-update" && word != "install" && word != "launch";
}

std::string output_code(std::string_view code) {
  if (code.size() >= 80) return "distribution_failed";
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "distribution_failed";
  }
  return std::string(code);
}

std::string progress_line(const Progress& progress) {
  Json v = line_head("progress");
  v["progress"] = progress_value(progress);
  return support::json::write_compact(v);
}

std::string result_line(const Json& value) {
  Json v = line_head("result");
  v["value"] = value;
  return support::json::write_compact(v);
}

std::string error_line(std::string_view code) {
  Json v = line_head("error");
  v["code"] = output_code(code);
  return support::json::write_compact(v);
}

void watch_stdin_for_cancel(std::FILE* in, const CancelFlag& cancel) {
  std::string line;
  for (;;) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // Text before the end of input still counts as a line, so "cancel" without a line feed is
    // compared below. After a read error the partial text is dropped.
    if (c == EOF && (line.empty() || std::ferror(in))) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "cancel") {
      support::set_cancel_flag(cancel);
      return;
    }
    if (c == EOF) return;
  }
}

int distribution_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  args = default_arguments(std::move(args));
  const std::string word = args.front();
  auto cancel = support::new_cancel_flag();

  if (watches_stdin(word)) {
    try {
      // Detached because the thread may block in fgetc for as long as standard input stays open,
      // and joining it would hold up the exit. It works on its own copy of the flag handle.
      std::thread(watch_stdin_for_cancel, stdin, cancel).detach();
    } catch (const std::exception&) {
      std::fputs("failed to spawn thread\n", stderr);
      ::_exit(101);
    }
  }

  bool headless = false;
  for (const std::string& a : args) headless = headless || a == "--headless";
  if (word == "install" && !headless) return run_install_window(args, cancel);

  auto result = run_command(args, cancel, [](const Progress& p) { write_line(progress_line(p)); });
  if (result) {
    std::string line;
    // The line is built completely before write_line, so a value that cannot be written leaves no
    // half line on standard output.
    try {
      line = result_line(*result);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "result value cannot be written: %s\n", e.what());
      ::_exit(101);
    }
    write_line(line);
    return 0;
  }
  write_line(error_line(result.error()));
  if ((word == "launch" || word == "apply-update") && !has_smoke_test_argument(args)) {
    // The raw error may be a system message with a path in it; output_code reduces such text to
    // "distribution_failed".
    show_start_failure_box(output_code(result.error()));
  }
  return 1;
}

}  // namespace qor::dist
