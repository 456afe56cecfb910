// The batch run shared by the window and the headless tool: scan a folder, write a report
// for every recording found, log each outcome.
#pragma once

#include <cstddef>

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
};

struct BatchOutcome {
    bool scan_failed = false;
    bool interrupted = false;
    std::size_t n_found = 0;
    std::size_t n_written = 0;
    std::size_t n_failed = 0;
};

// jobs above 1 writes that many reports at a time; the log keeps list order either way.
BatchOutcome batch_run(const char* folder, int verbose, int jobs, const BatchControl* control);

// Helpers for the run and the scan: printf-style logging, event handling, the stop request.
void batch_log(const BatchControl* control, const char* format, ...) G_GNUC_PRINTF(2, 3);
void batch_pump(const BatchControl* control);
bool batch_stop_requested(const BatchControl* control);
