// The folder scan: every file whose name ends in ".wav" in a folder tree.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <glib.h>

struct BatchControl;

// What a scan noticed besides the recordings it returns.
struct ScanNotes {
    // Set by the caller: a subfolder that cannot be listed is noted here and the scan goes
    // on, where otherwise it fails the whole scan.  The scanned folder itself must open.
    bool skip_unreadable = false;
    struct Skipped {
        std::string path;
        std::string message;
    };
    std::vector<Skipped> skipped;
    // Files left out only because their ".wav" is in another case (".WAV", ".Wav").
    std::size_t n_other_case = 0;
};

// Depth-first with an explicit stack: a folder's own recordings first, in listing order,
// then its subfolders, the last listed first.  Symbolic links to folders are not entered.
// After each folder is opened, pending events are handled and a stop request ends the scan
// with "Interrupted".  Returns the paths (the array owns them) or NULL with *error set.
// notes may be NULL.
GPtrArray* scan_dir(const char* path, const BatchControl* control, GError** error,
                    ScanNotes* notes = nullptr);
