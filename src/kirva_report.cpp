// kirva-report: the reader's batch run without a window, for stations and servers.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <unistd.h>

#include "batch/run.h"

namespace {

constexpr const char* kProgram = "kirva-report";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The shell's status for a program ended by Ctrl-C.
constexpr int kExitInterrupted = 128 + SIGINT;
constexpr int kMaxJobs = 256;

std::atomic<int> interrupt_requested{0};

void on_interrupt(int) {
    interrupt_requested.store(1);
}

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [-v|--verbose] [-j N|--jobs N] FOLDER...\n"
                 "Writes a metadata report (.txt) beside every recording (.wav) in each FOLDER\n"
                 "and its subfolders, and logs each outcome on standard output.\n"
                 "\n"
                 "  -v, --verbose   add the beacon and antenna block to every report\n"
                 "  -j, --jobs N    write up to N reports at a time (1 to %d, default 1)\n"
                 "      --help      show this help and exit\n"
                 "      --version   show the version and exit\n"
                 "\n"
                 "Exit status: 0 when every report was written, 1 when a recording, a folder or\n"
                 "the log failed, 2 on a usage error, 130 when interrupted.\n",
                 kProgram, kMaxJobs);
}

[[noreturn]] void usage_error(const char* format, const char* arg) {
    std::fprintf(stderr, "%s: ", kProgram);
    std::fprintf(stderr, format, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
    std::exit(kExitUsage);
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

// A log that could not be written turns success into failure.
int finish(const Console& console, int status) {
    if (console.write_error == 0) return status;
    std::fprintf(stderr, "%s: write error: %s\n", kProgram, std::strerror(console.write_error));
    return status == kExitOk ? kExitFailed : status;
}

bool console_stop_requested(void*) {
    return interrupt_requested.load() != 0;
}

void console_progress(void* data, std::size_t done, std::size_t total) {
    auto& console = *static_cast<Console*>(data);
    if (!console.show_progress) return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - console.started).count();
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::fprintf(stderr, "\r\033[K%zu/%zu recordings, %.1f/s", done, total, rate);
    std::fflush(stderr);
    console.progress_shown = done < total;
    if (!console.progress_shown) std::fputs("\r\033[K", stderr);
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
    if (optind >= argc) usage_error("%s", "no folder given");

    // Ctrl-C stops after the report in progress; a second one ends the program at once.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    Console console;
    console.show_progress = isatty(STDERR_FILENO) != 0;
    BatchControl control{console_log, nullptr, console_stop_requested, console_progress, &console};
    bool failed = false;
    for (int i = optind; i < argc; ++i) {
        console.started = std::chrono::steady_clock::now();
        BatchOutcome outcome = batch_run(argv[i], verbose, jobs, &control);
        clear_progress(console);
        if (outcome.interrupted) return finish(console, kExitInterrupted);
        failed = failed || outcome.scan_failed || outcome.n_failed > 0;
    }
    return finish(console, failed ? kExitFailed : kExitOk);
}
