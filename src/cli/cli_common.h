// What every subcommand shares: exit statuses, error lines and the guard around a run.  Open
// recordings, kind names and time text come from the recording layer.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "atomic_output.h"
#include "kirva.h"
#include "recording_file.h"

namespace kirva_cli {

constexpr int kExitOk = 0;      // everything worked
constexpr int kExitFailed = 1;  // a file failed
constexpr int kExitUsage = 2;   // the command line was wrong
constexpr int kExitLost = 3;    // `record`: every file complete, but frames were lost

// "kirva: FILE: message" on standard error.
void print_error(std::string_view file, std::string_view message);

using kirva_recording::explain_file;
using kirva_recording::FileHandle;
using kirva_recording::format_utc;
using kirva_recording::has_start;
using kirva_recording::kind_name;
using kirva_recording::open_recording;
using kirva_recording::output_target;
using kirva_recording::read_marks;
using kirva_recording::Recording;

// Runs a subcommand's work; an exception that escapes it (out of memory, most likely) becomes
// "kirva: FILE: message" and status 1 after the stack has unwound, so that no temporary file
// or half-written output is left behind.
int run_guarded(std::string_view file, const std::function<int()>& work);

// Writes `path` whole or not at all: `write` fills a temporary file beside it, which then
// replaces `path`.  False with *error set when any step fails (nothing is left behind).
bool write_whole_file(const std::string& path,
                      const std::function<bool(FILE* stream, std::string* error)>& write,
                      std::string* error);

}  // namespace kirva_cli
