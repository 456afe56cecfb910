/*
 * Prints error lines as "kirva: FILE: message", turns an exception that escapes a subcommand's
 * work into status 1, and writes an output whole through a temporary file that is committed only
 * after writing, flushing and closing have all succeeded.
 */
#include "cli_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>

namespace kirva_cli {

void print_error(std::string_view file, std::string_view message) {
    if (file.empty()) file = "''";  // an empty name given on the command line
    std::fprintf(stderr, "kirva: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
                 static_cast<int>(message.size()), message.data());
}

int run_guarded(std::string_view file, const std::function<int()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        print_error(file, e.what());
        return kExitFailed;
    }
}

bool write_whole_file(const std::string& path,
                      const std::function<bool(FILE* stream, std::string* error)>& write,
                      std::string* error) {
    kirva_recording::AtomicOutput output;
    if (!output.create(path, error)) return false;
    FILE* stream = std::fopen(output.temp_path().c_str(), "wb");
    if (stream == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    // Cleared so that an errno seen afterwards comes from the callback or the flush; with none
    // set, EIO is reported.
    errno = 0;
    bool written = write(stream, error);
    if (written && std::fflush(stream) != 0) {
        written = false;
        *error = std::strerror(errno != 0 ? errno : EIO);
    }
    // Saved because fclose may overwrite errno; it is the fallback when fclose fails without
    // setting one.
    const int failure = errno;
    // A close error is reported only when writing had succeeded, so an earlier message is kept.
    if (std::fclose(stream) != 0 && written) {
        *error = std::strerror(errno != 0 ? errno : failure != 0 ? failure : EIO);
        return false;
    }
    // An existing file at path is replaced.
    return written && output.commit(true, error);
}

}  // namespace kirva_cli
