// The toolbox's subcommands register themselves here, so each lives in a file of its own and
// main() needs to know none of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kirva_cli {

// Runs a parsed subcommand; returns the exit status (see cli_common.h).
using Runner = std::function<int()>;

// Adds a subcommand to `app` with its options; when the user chooses it, the subcommand's
// callback stores in `run` what to do once parsing is over.
using CommandSetup = std::function<void(CLI::App& app, Runner& run)>;

struct Command {
    int order;  // place in the help listing
    CommandSetup setup;
};

std::vector<Command>& command_table();

// For every number option: "nan", "inf" and "-inf" parse as numbers but are usage errors
// (a range check lets NaN through, since every comparison with it is false).
const CLI::Validator& finite_number();

// For a file-scope initialiser: `const bool registered = register_command(10, add_info);`.
bool register_command(int order, CommandSetup setup);

}  // namespace kirva_cli
