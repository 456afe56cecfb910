// kirva-report: the reader's batch run without a window, for stations and servers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include "batch/report.h"
#include "batch/run.h"
#include "report_targets.h"

namespace {

constexpr const char* kProgram = "kirva-report";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxJobs = 256;

// The signal that asked the run to stop (SIGINT, SIGTERM or SIGHUP), 0 while none has.
std::atomic<int> stop_signal{0};

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [-v|--verbose] [-j N|--jobs N] FOLDER|FILE...\n"
                 "Writes a metadata report (.txt) beside every recording (.wav) in each FOLDER\n"
                 "and its subfolders, and beside each recording FILE named (whatever its name),\n"
                 "and logs each outcome on standard output; failures, with what the file is, and\n"
                 "a summary go to standard error.\n"
                 "\n"
                 "  -v, --verbose   add the beacon and antenna block to every report\n"
                 "  -j, --jobs N    write up to N reports at a time (1 to %d, default 1)\n"
                 "      --help      show this help and exit\n"
                 "      --version   show the version and exit\n"
                 "\n"
                 "A folder or file named twice, or inside a folder named, is processed once.\n"
                 "A file in a report's place that is not a report is never replaced.\n"
                 "\n"
                 "Exit status: 0 when every report was written, 1 when a recording, a folder or\n"
                 "the log failed, 2 on a usage error, 128 + the signal's number when stopped by\n"
                 "Ctrl-C (130), SIGTERM (143) or SIGHUP (129).\n",
                 kProgram, kMaxJobs);
}

[[noreturn]] void usage_error(const char* format, const char* arg) {
    std::fprintf(stderr, "%s: ", kProgram);
    std::fprintf(stderr, format, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
    std::exit(kExitUsage);
}

// The first signal asks the run to stop after the reports in progress; a second one ends the
// program at once, after removing the temporary files of those reports.  The signals are
// taken by this thread alone, so the clean-up may lock and allocate as ordinary code does.
void watch_signals(sigset_t signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        int expected = 0;
        if (stop_signal.compare_exchange_strong(expected, signal)) {
            // Said once the stop is requested, so the user knows the signal was seen.
            std::fprintf(
                stderr,
                "%s%s: stopping after the reports in progress; a second signal stops at once\n",
                isatty(STDERR_FILENO) ? "\r\033[K" : "", kProgram);
            continue;
        }
        report_remove_temporaries_for_exit();
        _exit(128 + signal);
    }
}

struct Console {
    bool show_progress = false;
    bool progress_shown = false;
    std::chrono::steady_clock::time_point started;
    // The first failure to write the log, an errno value.
    int write_error = 0;
};

void clear_progress(Console& console) {
    if (console.progress_shown) {
        std::fputs("\r\033[K", stderr);
        console.progress_shown = false;
    }
}

void console_log(void* data, const char* text) {
    auto& console = *static_cast<Console*>(data);
    clear_progress(console);
    errno = 0;
    if ((std::fputs(text, stdout) == EOF || std::fflush(stdout) != 0) && console.write_error == 0)
        console.write_error = errno != 0 ? errno : EIO;
}

// Failures also go to standard error, so they show when the log is sent elsewhere.
void console_failure(void* data, const char* path, const char* message) {
    auto& console = *static_cast<Console*>(data);
    clear_progress(console);
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, path, message);
}

bool console_stop_requested(void*) { return stop_signal.load() != 0; }

void console_progress(void* data, std::size_t done, std::size_t total) {
    auto& console = *static_cast<Console*>(data);
    if (!console.show_progress) return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - console.started).count();
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::fprintf(stderr, "\r\033[K%zu/%zu recordings, %.1f/s", done, total, rate);
    std::fflush(stderr);
    console.progress_shown = done < total;
    if (!console.progress_shown) std::fputs("\r\033[K", stderr);
}

// A log that could not be written turns success into failure.
int finish(const Console& console, int status) {
    if (console.write_error == 0) return status;
    std::fprintf(stderr, "%s: write error: %s\n", kProgram, std::strerror(console.write_error));
    return status == kExitOk ? kExitFailed : status;
}

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

struct Totals {
    std::size_t n_written = 0;
    std::size_t n_failed = 0;
    std::size_t n_folders_failed = 0;
    std::size_t n_other_case = 0;
    bool interrupted = false;

    void add(const BatchOutcome& outcome) {
        n_written += outcome.n_written;
        n_failed += outcome.n_failed;
        n_folders_failed += outcome.n_folders_failed;
        n_other_case += outcome.n_other_case;
        interrupted = interrupted || outcome.interrupted;
    }
};

void print_summary(const Totals& totals, double seconds) {
    std::fprintf(
        stderr,
        "%s: %zu report%s written, %zu recording%s failed, %zu folder%s skipped in %.2f s\n",
        kProgram, totals.n_written, plural(totals.n_written), totals.n_failed,
        plural(totals.n_failed), totals.n_folders_failed, plural(totals.n_folders_failed), seconds);
    if (totals.n_other_case > 0)
        std::fprintf(
            stderr,
            "%s: %zu file%s left out for the case of %s extension (only \".wav\" is read)\n",
            kProgram, totals.n_other_case, plural(totals.n_other_case),
            totals.n_other_case == 1 ? "its" : "their");
}

int parse_jobs(const char* text) {
    char* end = nullptr;
    errno = 0;
    long jobs = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || jobs < 1 || jobs > kMaxJobs)
        usage_error("invalid number of jobs '%s'", text);
    return static_cast<int>(jobs);
}

}  // namespace

int main(int argc, char** argv) {
    int verbose = 0;
    int jobs = 1;
    enum { kOptHelp = 1000, kOptVersion };
    const option long_options[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, kOptHelp},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":vj:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'v': verbose = 1; break;
            case 'j': jobs = parse_jobs(optarg); break;
            case kOptHelp: print_usage(stdout); return kExitOk;
            case kOptVersion: std::printf("%s %s\n", kProgram, KIRVA_VERSION); return kExitOk;
            case ':': usage_error("option '%s' needs an argument", argv[optind - 1]);
            default:
                // A known option's value here means a long option given an argument it does not
                // take; its element is the one just passed.
                if (optopt == 'v' || optopt == kOptHelp || optopt == kOptVersion)
                    usage_error("option '%s' does not take an argument", argv[optind - 1]);
                if (optopt != 0) {
                    char text[3] = {'-', static_cast<char>(optopt), '\0'};
                    usage_error("unknown option '%s'", text);
                }
                usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind >= argc) usage_error("%s", "no folder or file given");

    // A closed standard output is a write error of the log, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread started from here on inherits the blocked signals; only the watcher takes them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_signals, signals).detach();

    std::size_t n_named_other_case = 0;
    std::vector<Target> targets = plan_targets(argc - optind, argv + optind, &n_named_other_case);

    Console console;
    console.show_progress = isatty(STDERR_FILENO) != 0;
    BatchControl control{console_log, nullptr, console_stop_requested, console_progress, &console};
    control.failure = console_failure;
    control.skip_unreadable_folders = true;
    control.explain_failures = true;
    const auto started = std::chrono::steady_clock::now();
    Totals totals;
    for (size_t i = 0; i < targets.size() && !totals.interrupted;) {
        if (console_stop_requested(nullptr)) {
            console_log(&console, "Interrupted\n");
            totals.interrupted = true;
            break;
        }
        console.started = std::chrono::steady_clock::now();
        if (targets[i].is_file) {
            // Files named one after another form one list, so --jobs works across them.
            std::vector<std::string> files;
            for (; i < targets.size() && targets[i].is_file; ++i) files.push_back(targets[i].arg);
            totals.add(batch_run_files(files, verbose, jobs, &control));
        } else {
            totals.add(batch_run(targets[i].arg.c_str(), verbose, jobs, &control));
            ++i;
        }
        clear_progress(console);
    }
    // A file named on the command line was not left out, though its folder's scan counted it.
    totals.n_other_case -= std::min(totals.n_other_case, n_named_other_case);
    print_summary(
        totals, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (totals.interrupted)
        return finish(console, 128 + (stop_signal.load() != 0 ? stop_signal.load() : SIGINT));
    bool failed = totals.n_failed > 0 || totals.n_folders_failed > 0;
    return finish(console, failed ? kExitFailed : kExitOk);
}
