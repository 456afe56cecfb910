// The batch run: one scan line, then one line per recording in list order.
#include "batch/run.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "batch/report.h"
#include "batch/scan.h"

namespace {

struct PtrArrayUnref {
    void operator()(GPtrArray* array) const { g_ptr_array_unref(array); }
};

// One recording's outcome: NULL error for a written report.
struct FileOutcome {
    bool done = false;
    GError* error = nullptr;
};

void note_failure(const BatchControl* control, const char* path, const char* message) {
    if (control->failure != nullptr) control->failure(control->data, path, message);
}

// with_path: the line's "Processing PATH: " too, written with the outcome in one piece (a run
// in order writes that part before the work instead, so that a slow recording shows).
void log_outcome(const BatchControl* control, const char* path, GError* error,
                 BatchOutcome& outcome, bool with_path = false) {
    const char* prefix = with_path ? "Processing " : "";
    const char* name = with_path ? path : "";
    const char* colon = with_path ? ": " : "";
    if (error == nullptr) {
        batch_log(control, "%s%s%sDone\n", prefix, name, colon);
        ++outcome.n_written;
    } else {
        batch_log(control, "%s%s%s%s\n", prefix, name, colon, error->message);
        ++outcome.n_failed;
        note_failure(control, path, error->message);
    }
}

void report_progress(const BatchControl* control, const BatchOutcome& outcome) {
    if (control->progress != nullptr)
        control->progress(control->data, outcome.n_written + outcome.n_failed, outcome.n_found);
}

// One recording at a time: events are handled and the stop request checked before each.
void process_in_order(GPtrArray* files, const ReportOptions& options, const BatchControl* control,
                      BatchOutcome& outcome) {
    for (guint i = 0; i < files->len; ++i) {
        const auto* path = static_cast<const char*>(g_ptr_array_index(files, i));
        batch_pump(control);
        if (batch_stop_requested(control)) {
            batch_log(control, "Interrupted\n");
            outcome.interrupted = true;
            return;
        }
        batch_log(control, "Processing %s: ", path);
        GError* error = nullptr;
        process_file(path, options, &error);
        log_outcome(control, path, error, outcome);
        g_clear_error(&error);
        report_progress(control, outcome);
    }
}

// Several recordings at a time on worker threads; the log still follows list order.  A stop
// request keeps workers from taking new recordings; the ones in progress are finished and
// logged, then "Interrupted" ends the log.  Workers stay at most a few recordings ahead
// of the log, so a stop takes effect soon even when the log's reader is slow.  A thread is
// woken only when it waits for what happened: the log for the recording it shows next, a
// worker for room ahead of the log; so the log's thread, which shares the cores with the
// workers, holds them up only when it falls a whole window behind.
void process_in_parallel(GPtrArray* files, const ReportOptions& options, int jobs,
                         const BatchControl* control, BatchOutcome& outcome) {
    const guint n = files->len;
    std::vector<FileOutcome> results(n);
    std::mutex mutex;
    std::condition_variable ready;  // the log's next recording is done, or dispatch stopped
    std::condition_variable room;   // the log moved on, or dispatch stopped
    guint next = 0;
    guint logged = 0;
    const guint window = 2 * static_cast<guint>(jobs);
    bool dispatch_stopped = false;
    bool log_waits = false;
    int workers_waiting = 0;

    auto worker = [&] {
        for (;;) {
            guint i;
            {
                std::unique_lock lock(mutex);
                while (!(dispatch_stopped || next >= n || next < logged + window)) {
                    ++workers_waiting;
                    room.wait(lock);
                    --workers_waiting;
                }
                if (dispatch_stopped || next >= n) return;
                if (batch_stop_requested(control)) {
                    dispatch_stopped = true;
                    ready.notify_one();
                    room.notify_all();
                    return;
                }
                i = next++;
            }
            GError* error = nullptr;
            process_file(static_cast<const char*>(g_ptr_array_index(files, i)), options, &error);
            std::lock_guard lock(mutex);
            results[i].error = error;
            results[i].done = true;
            if (log_waits && i == logged) ready.notify_one();
        }
    };
    std::vector<std::thread> workers;
    const int n_workers = std::min<int>(jobs, static_cast<int>(n));
    for (int w = 0; w < n_workers; ++w) workers.emplace_back(worker);

    for (guint i = 0; i < n; ++i) {
        std::unique_lock lock(mutex);
        log_waits = true;
        ready.wait(lock, [&] { return results[i].done || (dispatch_stopped && i >= next); });
        log_waits = false;
        if (!results[i].done) {
            lock.unlock();
            batch_log(control, "Interrupted\n");
            outcome.interrupted = true;
            break;
        }
        lock.unlock();
        const auto* path = static_cast<const char*>(g_ptr_array_index(files, i));
        log_outcome(control, path, results[i].error, outcome, true);
        report_progress(control, outcome);
        lock.lock();
        logged = i + 1;
        if (workers_waiting > 0) room.notify_all();
    }
    for (auto& thread : workers) thread.join();
    for (auto& result : results) g_clear_error(&result.error);
}

void process_list(GPtrArray* files, const ReportOptions& options, int jobs,
                  const BatchControl* control, BatchOutcome& outcome) {
    if (jobs > 1 && files->len > 1)
        process_in_parallel(files, options, jobs, control, outcome);
    else
        process_in_order(files, options, control, outcome);
}

ReportOptions report_options(int verbose, bool any_name, const BatchControl* control) {
    ReportOptions options;
    options.verbose = verbose;
    options.any_name = any_name;
    options.explain = control->explain_failures;
    return options;
}

}  // namespace

BatchOutcome batch_run(const char* folder, int verbose, int jobs, const BatchControl* control) {
    BatchOutcome outcome;
    batch_log(control, "Scanning directory '%s': ", folder);
    GError* error = nullptr;
    ScanNotes notes;
    notes.skip_unreadable = control->skip_unreadable_folders;
    std::unique_ptr<GPtrArray, PtrArrayUnref> files(scan_dir(folder, control, &error, &notes));
    outcome.n_other_case = notes.n_other_case;
    if (!files) {
        batch_log(control, "%s\n", error->message);
        outcome.scan_failed = true;
        outcome.interrupted = batch_stop_requested(control);
        if (!outcome.interrupted) {
            ++outcome.n_folders_failed;
            note_failure(control, folder, error->message);
        }
        g_clear_error(&error);
        return outcome;
    }
    outcome.n_found = files->len;
    if (files->len == 0)
        batch_log(control, "no WAV files\n");
    else if (files->len == 1)
        batch_log(control, "1 WAV file read\n");
    else
        batch_log(control, "%d WAV files read\n", static_cast<int>(files->len));
    for (const auto& skipped : notes.skipped) {
        batch_log(control, "Skipped directory '%s': %s\n", skipped.path.c_str(),
                  skipped.message.c_str());
        ++outcome.n_folders_failed;
        note_failure(control, skipped.path.c_str(), skipped.message.c_str());
    }
    process_list(files.get(), report_options(verbose, false, control), jobs, control, outcome);
    return outcome;
}

BatchOutcome batch_run_files(const std::vector<std::string>& paths, int verbose, int jobs,
                             const BatchControl* control) {
    BatchOutcome outcome;
    std::unique_ptr<GPtrArray, PtrArrayUnref> files(g_ptr_array_new_with_free_func(g_free));
    for (const auto& path : paths) g_ptr_array_add(files.get(), g_strdup(path.c_str()));
    outcome.n_found = files->len;
    process_list(files.get(), report_options(verbose, true, control), jobs, control, outcome);
    return outcome;
}
