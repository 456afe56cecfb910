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

// Recordings are opened whatever their name: a raw capture called capture.wav is a recording
// without start or station data, whose start the PPS marks (or a station file) give.
constexpr unsigned int kOpenFlags = KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME;

// Opens path for reading; on failure returns nothing and sets *error to the library's message
// followed by what the file is, in parentheses, when the library can tell ("Invalid format
// (24-bit PCM; only 16-bit PCM is read)").
std::optional<Recording> open_recording(const std::string& path, std::string* error);

// Why path does not read whole (a format we do not read, a file cut short), or "".
std::string explain_file(const std::string& path);

// False for a recording that states no start time (a raw capture with a name of its own).
bool has_start(const KirvaFileInfo& info);

// "station", "spectrum_lab" or "wav" from the record's kind flag.
std::string kind_name(const KirvaFileInfo& info);

// ISO-8601 UTC with microseconds and a trailing "Z": "2012-01-01T00:00:00.000000Z".
std::string format_utc(KirvaTime t);

// Runs a subcommand's work; an exception that escapes it (out of memory, most likely) becomes
// "kirva: FILE: message" and status 1 after the stack has unwound, so that no temporary file
// or half-written output is left behind.
int run_guarded(std::string_view file, const std::function<int()>& work);

}  // namespace kirva_cli
