// What every subcommand shares: exit statuses, error lines, open recordings, time text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kirva.h"

namespace kirva_cli {

constexpr int kExitOk = 0;      // everything worked
constexpr int kExitFailed = 1;  // a file failed
constexpr int kExitUsage = 2;   // the command line was wrong

// "kirva: FILE: message" on standard error.
void print_error(std::string_view file, std::string_view message);

struct FileCloser {
    void operator()(KirvaFile* file) const { kirva_close_file(file); }
};
using FileHandle = std::unique_ptr<KirvaFile, FileCloser>;

// A recording opened for reading with its record.
struct Recording {
    FileHandle file;
    KirvaFileInfo info{};
};

// Opens path for reading; on failure returns nothing and sets *error to the library's message.
std::optional<Recording> open_recording(const std::string& path, std::string* error);

// "station", "spectrum_lab" or "wav" from the record's kind flag.
std::string kind_name(const KirvaFileInfo& info);

// ISO-8601 UTC with microseconds and a trailing "Z": "2012-01-01T00:00:00.000000Z".
std::string format_utc(KirvaTime t);

// Runs a subcommand's work; an exception that escapes it (out of memory, most likely) becomes
// "kirva: FILE: message" and status 1 after the stack has unwound, so that no temporary file
// or half-written output is left behind.
int run_guarded(std::string_view file, const std::function<int()>& work);

}  // namespace kirva_cli
