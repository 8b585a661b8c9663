#pragma once
// Starting a desktop program for the user (the game, Steam, a tool) rather
// than for a run of our own: standard streams connected to nothing, the
// provider's environment unchanged, nothing captured and nothing waited for.
// A detached reaper thread collects the program's exit.

#include <optional>
#include <string>
#include <vector>

namespace qor::orchestrator {

struct ProgramStart {
  std::string program;  // a path
  std::vector<std::string> arguments;
  std::optional<std::string> working_folder;
  // Among the provider's children (ended with the provider), or detached:
  // a session of its own that outlives the provider.
  bool detached = false;
};

// None once the program runs, else the start's error text. Safe on any
// thread.
std::optional<std::string> start_program(const ProgramStart& start);

}  // namespace qor::orchestrator
