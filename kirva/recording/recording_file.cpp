/*
 * Opens recordings through the library and turns its failures into text. take_error_text copies
 * the message of a library error record and then frees the record. explain_file puts
 * unfinished_note's journal note in front of the library's own explanation. open_recording uses
 * both when the open fails. read_marks checks the record's mark count against the file's size
 * before it allocates the table and reads it with kirva_read_pps.
 */
#include "recording_file.h"

#include <sys/stat.h>

#include "journal.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace kirva_recording {

std::string take_error_text(KirvaError* error, const char* fallback) {
    // The message is copied into the string before the record is freed on the next line.
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) kirva_free_error(error);
    return text;
}

std::string unfinished_note(const std::string& path) {
    struct stat st {};
    // lstat also counts a link standing at the journal's name, dangling or not, as a journal.
    return ::lstat(journal_path(path).c_str(), &st) == 0 ? "unfinished: run kirva repair"
                                                         : std::string();
}

std::string explain_file(const std::string& path, unsigned int flags) {
    std::string problem = unfinished_note(path);
    char* text = kirva_explain_file(path.c_str(), flags);
    if (text == nullptr) return problem;
    // The "; " goes in only when both the note and the library's text are present; the library's
    // text is released with std::free once it has been copied.
    problem += (problem.empty() ? "" : "; ") + std::string(text);
    std::free(text);
    return problem;
}

// A start of 0 is taken to mean that the record states no start.
bool has_start(const KirvaFileInfo& info) { return info.start != 0; }

std::optional<Recording> open_recording(const std::string& path, std::string* error, int* code,
                                        unsigned int flags) {
    Recording recording;
    KirvaError* failure = nullptr;
    recording.file.reset(kirva_open_file(path.c_str(), flags, &recording.info, &failure));
    if (!recording.file) {
        // When the library gives no error record, KIRVA_ERROR_SYSTEM is reported instead.
        if (code != nullptr) *code = failure != nullptr ? failure->code : KIRVA_ERROR_SYSTEM;
        // This is decided before take_error_text frees the record, because only a library message
        // gets the explanation appended.
        const bool from_library = failure != nullptr && failure->message != nullptr;
        std::string text = take_error_text(failure, "cannot be opened");
        // The library's message names the fault ("Invalid format"); say what the file is.
        if (const std::string why = explain_file(path, flags); from_library && !why.empty())
            text += " (" + why + ")";
        if (error != nullptr) *error = text;
        return std::nullopt;
    }
    return recording;
}

std::optional<Recording> open_recording(const std::string& path, std::string* error) {
    return open_recording(path, error, nullptr);
}

const char* kind_name(const KirvaFileInfo& info) {
    // The station flag is tested first, so a record that carries both kind flags reads as
    // "station".
    if (info.format & KIRVA_FORMAT_KIRVA) return "station";
    if (info.format & KIRVA_FORMAT_SL) return "spectrum_lab";
    return "wav";
}

std::string format_utc(KirvaTime t) {
    char text[32];
    // The formatted time has 27 characters, which fits the 32-byte buffer with its terminator.
    if (kirva_format_time(text, "%Y-%M-%DT%h:%m:%s.%uZ", t) == nullptr) return "";
    return text;
}

bool read_marks(Recording& recording, const std::string& path, std::vector<KirvaPPS>& marks,
                std::string* error) {
    return read_marks(recording.file.get(), recording.info.n_pps, path, marks, error);
}

bool read_marks(KirvaFile* file, KirvaCount n, const std::string& path,
                std::vector<KirvaPPS>& marks, std::string* error) {
    marks.clear();
    // A count of 0 returns before any call to the filesystem.
    if (n == 0) return true;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // The count must fit kirva_read_pps's int32_t, and it must not exceed the marks the file could
    // hold in total: were a mark 16 bytes, a 1000-byte file would allow at most 62. A size that
    // cannot be read fails as well.
    if (n < 0 || n > INT32_MAX || ec ||
        static_cast<unsigned long long>(n) > size / sizeof(KirvaPPS)) {
        *error =
            "the record announces " + std::to_string(n) + " PPS marks, more than the file holds";
        return false;
    }
    marks.resize(static_cast<size_t>(n));
    // After a short read the vector is cleared, so a caller never sees a partly filled table.
    if (kirva_read_pps(file, marks.data(), static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
        marks.clear();
        // A file cut short says where it ends.
        const std::string why = explain_file(path);
        *error = why.empty() ? "the PPS table does not hold the " + std::to_string(n) +
                                   " marks the record announces"
                             : why;
        return false;
    }
    return true;
}

}  // namespace kirva_recording
