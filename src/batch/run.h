// The batch run shared by the window and the headless tool: scan a folder, write a report
// for every recording found, log each outcome.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <glib.h>

// How a run reaches its host: log text, event handling, the stop request and progress.
// Any member but log may be NULL.
struct BatchControl {
    void (*log)(void* data, const char* text);
    // Handles pending events of the host (the window's main loop).
    void (*pump)(void* data);
    // True once a stop has been requested; may be asked from worker threads.
    bool (*stop_requested)(void* data);
    // After each recording's outcome has been logged.
    void (*progress)(void* data, std::size_t done, std::size_t total);
    void* data;
    // Each failed recording and each folder that could not be listed, once its log line is
    // written: the path and the message.
    void (*failure)(void* data, const char* path, const char* message) = nullptr;
    // A subfolder that cannot be listed is logged and skipped instead of failing the scan.
    bool skip_unreadable_folders = false;
    // A recording that cannot be opened fails with the library's message followed by what the
    // file is ("Invalid format: FLAC, not WAV; ...").  The window keeps the bare message.
    bool explain_failures = false;
};

struct BatchOutcome {
    bool scan_failed = false;
    bool interrupted = false;
    std::size_t n_found = 0;
    std::size_t n_written = 0;
    std::size_t n_failed = 0;
    // Folders that could not be listed: the scanned one when its scan failed, or skipped
    // subfolders.
    std::size_t n_folders_failed = 0;
    // Files left out only for the case of their extension (".WAV").
    std::size_t n_other_case = 0;
};

// jobs above 1 writes that many reports at a time; the log keeps list order either way.
BatchOutcome batch_run(const char* folder, int verbose, int jobs, const BatchControl* control);

// The same for recordings named one by one: no scan line, one line per recording.  A recording
// named is read whatever its name (KIRVA_FILE_ANY_NAME).
BatchOutcome batch_run_files(const std::vector<std::string>& paths, int verbose, int jobs,
                             const BatchControl* control);

// Helpers for the run and the scan: printf-style logging, event handling, the stop request.
void batch_log(const BatchControl* control, const char* format, ...) G_GNUC_PRINTF(2, 3);
void batch_pump(const BatchControl* control);
bool batch_stop_requested(const BatchControl* control);
