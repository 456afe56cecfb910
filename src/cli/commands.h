// The toolbox's subcommands: one file each, listed once in main.cpp's command table, in the
// order of the help listing.
//
// How to add a subcommand (src/cli/pps.cpp is the one to copy):
//  1. A file src/cli/NAME.cpp (CMake picks it up) with, in an unnamed namespace:
//     - `struct NameOptions` holding every option, with its default;
//     - `int run_name(const NameOptions&)` doing the work and returning kExitOk or kExitFailed;
//       files are opened with open_recording() and decoded with decode_recording(), errors
//       printed with print_error() as "kirva: FILE: message", outputs checked with
//       output_target() before the work and created through kirva_recording::AtomicOutput,
//       text from files shown through printable() (text_utf8.h), JSON printed as
//       nlohmann::ordered_json with dump(2, ' ', false, error_handler_t::replace), and standard
//       output flushed and checked before returning;
//     and after it `void add_name(CLI::App& app, Runner& run)`, declared below, adding the
//     subcommand with its options (GPS options through add_gps_options(), every number option
//     with ->check(finite_number())), a footer that states the exit statuses, and a callback
//     that sets `run` to `run_guarded(FILE, [&] { return run_name(*options); })`.
//  2. Its line in the command table (main.cpp), its section in docs/man/kirva.1 (in the same
//     order) and a test in tests/cli that runs the built program.
// Usage errors are CLI11's (exit 2); nothing else decides an exit status outside run_name().
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace kirva_cli {

// Runs a parsed subcommand; returns the exit status (see cli_common.h).
using Runner = std::function<int()>;

// Each adds its subcommand to `app`; when the user chooses it, the subcommand's callback
// stores in `run` what to do once parsing is over.
void add_info(CLI::App& app, Runner& run);
void add_pps(CLI::App& app, Runner& run);
void add_timing(CLI::App& app, Runner& run);
void add_stamp(CLI::App& app, Runner& run);
void add_spectrogram(CLI::App& app, Runner& run);
void add_cut(CLI::App& app, Runner& run);
void add_simulate(CLI::App& app, Runner& run);
void add_record(CLI::App& app, Runner& run);
void add_repair(CLI::App& app, Runner& run);

// For every number option: "nan", "inf" and "-inf" parse as numbers but are usage errors
// (a range check lets NaN through, since every comparison with it is false).
const CLI::Validator& finite_number();

}  // namespace kirva_cli
