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

// Opens path for reading; on failure returns nothing and sets *error (when not null) to the
// library's message.
std::optional<Recording> open_recording(const std::string& path, std::string* error);

// As above, keeping the library's error code in *code (when not null) for callers that report
// it (the Python binding raises it with the message).
std::optional<Recording> open_recording(const std::string& path, std::string* error,
                                        int* code);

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
