// Opening a recording for reading, its kind, its stored marks and UTC text: what every front
// end (the toolbox, the Python binding and through it the archive runner) does the same way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kirva.h"

namespace kirva_recording {

struct FileCloser {
    void operator()(KirvaFile* file) const { kirva_close_file(file); }
};
using FileHandle = std::unique_ptr<KirvaFile, FileCloser>;

// A recording opened for reading with its record.
struct Recording {
    FileHandle file;
    KirvaFileInfo info{};
};

// Takes over a KirvaError record (released here): its message, or `fallback` without one.
std::string take_error_text(KirvaError* error, const char* fallback);

// Recordings are opened whatever their name: a raw capture called capture.wav is a recording
// without start or station data, whose start its PPS marks (or a station file) give.  The
// Python binding may ask for the station name (kirva.open(..., any_name=False)).
constexpr unsigned int kOpenFlags = KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME;

// Opens path for reading; on failure returns nothing and sets *error (when not null) to the
// library's message, followed in parentheses by what the file is when the library can tell
// ("Invalid format (24-bit PCM; only 16-bit PCM is read)"): the message stays first, so code
// that matches it keeps working.
std::optional<Recording> open_recording(const std::string& path, std::string* error);

// As above, keeping the library's error code in *code (when not null) for callers that report
// it (the Python binding raises it with the message), with the open flags given.
std::optional<Recording> open_recording(const std::string& path, std::string* error, int* code,
                                        unsigned int flags = kOpenFlags);

// "unfinished: run kirva repair" for a recording with a journal beside it (a recorder is
// writing it, or stopped before completing it), else "".
std::string unfinished_note(const std::string& path);

// Why path does not read whole with these flags (an unfinished recording first) (a format not read,
// a file cut short, a name where one is required), or "".
std::string explain_file(const std::string& path, unsigned int flags = kOpenFlags);

// False for a recording that states no start time (a plain WAV with a name of its own).
bool has_start(const KirvaFileInfo& info);

// "station", "spectrum_lab" or "wav" from the record's kind flag; a record with none of the
// kind flags is read as a plain WAV, the only other kind the library opens.
const char* kind_name(const KirvaFileInfo& info);

// ISO-8601 UTC with microseconds and a trailing "Z": "2012-01-01T00:00:00.000000Z"; empty when
// the library cannot express the time.
std::string format_utc(KirvaTime t);

// The stored marks of an open recording (none when it stores none).  The count comes from the
// file, so it is checked against the file's size before anything is allocated for it.  False
// with *error set when the count cannot be true or the table cannot be read.
bool read_marks(Recording& recording, const std::string& path, std::vector<KirvaPPS>& marks,
                std::string* error);
// The same for a handle held elsewhere, with the count its record states.
bool read_marks(KirvaFile* file, KirvaCount n_pps, const std::string& path,
                std::vector<KirvaPPS>& marks, std::string* error);

}  // namespace kirva_recording
