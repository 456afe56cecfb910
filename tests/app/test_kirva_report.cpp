// kirva-report, run as a program: exit statuses, the log, parallel jobs and Ctrl-C.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <glib.h>

#include "temp_dir.h"
#include "unprivileged.h"
#include "batch/report.h"
#include "batch/run.h"
#include "batch/scan.h"
#include "tools/samples.h"

namespace fs = std::filesystem;
using kirva::test::TempDir;

namespace {

const std::string kProgram = KIRVA_BINARY_DIR "/src/kirva-report";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

Result run_argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* out = nullptr;
    char* err = nullptr;
    int wait_status = 0;
    Result result;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait_status, nullptr))
        return result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = out;
    result.err = err;
    g_free(out);
    g_free(err);
    return result;
}

Result run(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return run_argv(args);
}

Result run_shell(const std::string& command) { return run_argv({"/bin/sh", "-c", command}); }

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every report below root, by path relative to it.
std::map<std::string, std::string> reports(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".txt")
            out[entry.path().lexically_relative(root).string()] = read_text(entry.path());
    return out;
}

void make_stations(const fs::path& folder, int n, int n_frames = 800) {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) {
        KirvaFileInfo info =
            samples::station_info(3, 8000, 1, kirva_mktime(2012, 1, 1, 0, 0, i, 0));
        auto marks = samples::pps_marks(i % 4, 8000, info.start);
        ASSERT_EQ(samples::write_station((folder / ("s" + std::to_string(i) + ".wav")).string(),
                                         info, marks, n_frames),
                  "");
    }
}

// The temporary files of reports in progress anywhere below root.
std::vector<std::string> temporaries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".tmp") out.push_back(entry.path().string());
    return out;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The recordings whose log line ends in "Done", each of which must have its report.
std::set<std::string> done_reports(const std::string& log) {
    std::set<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Processing ") || !line.ends_with(": Done")) continue;
        std::string path = line.substr(11, line.size() - 11 - 6);
        out.insert(fs::path(path).replace_extension(".txt").string());
    }
    return out;
}

std::set<std::string> report_paths(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".txt") out.insert(entry.path().string());
    return out;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// kirva-report started with a library preloaded that holds it, the first time it opens a
// path ending in hold, until the test releases it: the test can then signal it at a known
// point.  The outputs must stay small (they are read once the program has ended).
class HeldRun {
public:
    HeldRun(const std::vector<std::string>& args, const std::string& hold) {
        flag_ = flag_dir_.file("held");
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string var = *e;
            if (!var.starts_with("ASAN_OPTIONS=") && !var.starts_with("LD_PRELOAD="))
                env.push_back(var);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The preloaded library comes before the sanitizer's runtime, which is fine here.
        env.push_back(std::string("ASAN_OPTIONS=") +
                      (asan != nullptr ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        env.push_back("LD_PRELOAD=" KIRVA_TEST_HOLD_LIBRARY);
        env.push_back("KIRVA_TEST_HOLD=" + hold);
        env.push_back("KIRVA_TEST_HOLD_FLAG=" + flag_);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> full = {kProgram};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ =
            g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD,
                                     nullptr, nullptr, &pid_, nullptr, &out_fd_, &err_fd_, nullptr);
    }
    ~HeldRun() {
        if (!started_) return;
        release();
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        close(err_fd_);
        g_spawn_close_pid(pid_);
    }

    bool started() const { return started_; }
    // Waits until the program is held (at most 30 s).
    bool wait_held() const {
        for (int i = 0; i < 3000; ++i) {
            if (fs::exists(flag_)) return true;
            if (reaped_ || waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            g_usleep(10000);
        }
        return false;
    }
    void release() const {
        std::error_code ignored;
        fs::remove(flag_, ignored);
    }
    void signal(int number) const { kill(pid_, number); }
    void close_output() {
        close(out_fd_);
        out_fd_ = -1;
    }
    // Sends number every 50 ms until the program has ended (at most 30 s).
    void signal_until_ended(int number) {
        for (int i = 0; i < 600 && !reaped_; ++i) {
            kill(pid_, number);
            g_usleep(50000);
            if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        }
    }
    // Reads standard error until it holds text (at most 30 s); false if it never does.
    bool wait_err(const std::string& text) {
        pollfd p{err_fd_, POLLIN, 0};
        for (int i = 0; i < 300 && err.find(text) == std::string::npos; ++i) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(err_fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            err.append(buffer, static_cast<size_t>(n));
        }
        return err.find(text) != std::string::npos;
    }
    // Sends a stop signal and waits until the program has taken it.
    bool stop(int number) {
        signal(number);
        return wait_err("kirva-report: stopping after the reports in progress");
    }
    // Reads the outputs to their end and waits for the program.
    void finish() {
        if (out_fd_ >= 0) out = read_all(out_fd_);
        err += read_all(err_fd_);
        if (!reaped_ && waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
    }
    int wait_status() const { return status_; }

    std::string out;
    std::string err;

private:
    TempDir flag_dir_;
    std::string flag_;
    GPid pid_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace

TEST(KirvaReport, UsageHelpAndVersion) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out_part;
        const char* err_part;
    } cases[] = {
        {{}, 2, "", "no folder or file given"},
        {{"--bogus", "x"}, 2, "", "unknown option '--bogus'"},
        {{"-q", "x"}, 2, "", "unknown option '-q'"},
        {{"--verbose", "-qv", "x"}, 2, "", "unknown option '-q'"},
        // A long option without an argument that is given one is named as typed.
        {{"--verbose=1", "x"}, 2, "", "option '--verbose=1' does not take an argument"},
        {{"--help=x"}, 2, "", "option '--help=x' does not take an argument"},
        {{"x", "--version=2"}, 2, "", "option '--version=2' does not take an argument"},
        {{"-j"}, 2, "", "needs an argument"},
        {{"-j", "0", "x"}, 2, "", "invalid number of jobs '0'"},
        {{"--jobs", "two", "x"}, 2, "", "invalid number of jobs 'two'"},
        {{"--help"}, 0, "Usage: kirva-report [-v|--verbose] [-j N|--jobs N] FOLDER|FILE...", ""},
        {{"--version"}, 0, "kirva-report 1.0.0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Try 'kirva-report --help'"), std::string::npos);
        }
    }
}

TEST(KirvaReport, DemoFolderLogsEveryOutcomeAndExitsOneForTheBrokenFile) {
    TempDir dir;
    ASSERT_EQ(samples::make_demo_folder(dir.path().string()), "");
    Result r = run({"-v", dir.path().string()});
    EXPECT_EQ(r.status, 1);
    // Not a terminal: no progress line; the failure and the summary.
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("kirva-report: " + dir.path().string() +
                                           "/broken.wav: Format not recognised.\n"
                                           "kirva-report: 3 reports written, 1 recording failed, "
                                           "0 folders skipped in [0-9]+\\.[0-9]{2} s\n")))
        << r.err;
    std::istringstream log(r.out);
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "Scanning directory '" + dir.path().string() + "': 4 WAV files read");
    int done = 0, failed = 0;
    while (std::getline(log, line)) {
        ASSERT_EQ(line.rfind("Processing " + dir.path().string(), 0), 0u) << line;
        if (line.ends_with(": Done"))
            ++done;
        else if (line.find("broken.wav: ") != std::string::npos)
            ++failed;
    }
    EXPECT_EQ(done, 3);
    EXPECT_EQ(failed, 1);
    auto written = reports(dir.path());
    EXPECT_EQ(written.size(), 3u);
    // -v: the station block is in every report.
    for (const auto& [name, text] : written)
        EXPECT_NE(text.find("beacon_code = BEDOUR\n"), std::string::npos) << name;
}

TEST(KirvaReport, ExitStatuses) {
    TempDir dir;
    make_stations(dir.path() / "good", 2);
    Result ok = run({dir.file("good")});
    EXPECT_EQ(ok.status, 0) << ok.out;
    // A second folder that cannot be scanned makes the run fail.
    Result missing = run({dir.file("good"), dir.file("missing")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Scanning directory '" + dir.file("missing") + "': "),
              std::string::npos);
}

// A log that cannot be written is a failure, not a silent success.
TEST(KirvaReport, LostLogIsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    make_stations(dir.path(), 2);
    Result r = run_shell("exec '" + kProgram + "' '" + dir.path().string() + "' >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kirva-report: write error: " + std::string(g_strerror(ENOSPC))),
              std::string::npos)
        << r.err;
    EXPECT_EQ(reports(dir.path()).size(), 2u);
}

// Parallel jobs write the same reports and the same log as one job.
TEST(KirvaReport, JobsTwoMatchesJobsOne) {
    TempDir one, two;
    for (const TempDir* d : {&one, &two}) {
        make_stations(d->path() / "x", 12);
        make_stations(d->path() / "y" / "z", 9);
        ASSERT_EQ(samples::write_garbage(d->file("y/bad.wav")), "");
    }
    // The same tree in two places lists alike only by chance; compare each log with the
    // paths made relative.
    Result r1 = run({"--jobs", "1", one.path().string()});
    Result r2 = run({"-j", "2", two.path().string()});
    EXPECT_EQ(r1.status, 1);
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(reports(one.path()), reports(two.path()));

    // The same folder again with two jobs gives the very same log as with one.
    Result again = run({"-j", "2", one.path().string()});
    EXPECT_EQ(again.out, r1.out);
    EXPECT_EQ(again.status, r1.status);
}

TEST(KirvaReport, CtrlCStopsAfterTheReportInProgress) {
    TempDir dir;
    make_stations(dir.path(), 300, 8000);
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().extension() == ".txt") fs::remove(entry.path());
        std::string path = dir.path().string();
        const char* argv[] = {kProgram.c_str(), "-j", jobs, path.c_str(), nullptr};
        GPid pid;
        int out_fd;
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                             G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                             nullptr, &out_fd, nullptr, nullptr));
        // A small pipe holds the tool back once its log is ahead of this reader, so it cannot
        // finish every recording before the interrupt arrives, however slow this process is.
        fcntl(out_fd, F_SETPIPE_SZ, 4096);
        FILE* out = fdopen(out_fd, "r");
        std::string log;
        char line[4096];
        // Interrupt as soon as the first recording has been logged.
        while (std::fgets(line, sizeof line, out) != nullptr) {
            log += line;
            if (log.find(": Done\n") != std::string::npos) break;
        }
        kill(pid, SIGINT);
        while (std::fgets(line, sizeof line, out) != nullptr) log += line;
        std::fclose(out);
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        g_spawn_close_pid(pid);
        ASSERT_TRUE(WIFEXITED(wait_status));
        EXPECT_EQ(WEXITSTATUS(wait_status), 130);
        EXPECT_TRUE(log.ends_with("Interrupted\n"))
            << log.substr(log.size() > 200 ? log.size() - 200 : 0);
        // Every recording logged has its report; the rest were not touched.
        size_t n_done = 0;
        for (size_t at = log.find(": Done\n"); at != std::string::npos;
             at = log.find(": Done\n", at + 1))
            ++n_done;
        EXPECT_EQ(reports(dir.path()).size(), n_done);
        EXPECT_LT(n_done, 300u);
    }
}

// Failures also go to standard error, so a log sent away still shows them; the summary
// counts reports, failures, skipped folders, and the files left out only for the case of
// their extension.
TEST(KirvaReport, FailuresAndASummaryGoToStandardError) {
    TempDir dir;
    make_stations(dir.path(), 2);
    ASSERT_EQ(samples::write_garbage(dir.file("bad.wav")), "");
    ASSERT_EQ(samples::write_garbage(dir.file("UPPER.WAV")), "");
    ASSERT_EQ(samples::write_garbage(dir.file("mixed.Wav")), "");
    Result r = run_shell("exec '" + kProgram + "' '" + dir.path().string() + "' >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("kirva-report: " + dir.file("bad.wav") +
                                           ": Format not recognised.\n"
                                           "kirva-report: 2 reports written, 1 recording failed, "
                                           "0 folders skipped in [0-9]+\\.[0-9]{2} s\n"
                                           "kirva-report: 2 files left out for the case of their "
                                           "extension \\(only \".wav\" is read\\)\n")))
        << r.err;
    // The files in another case are left as they are: no report for them.
    EXPECT_EQ(reports(dir.path()).size(), 2u);

    // Only success: the summary alone, and status 0.
    fs::remove(dir.path() / "bad.wav");
    fs::remove(dir.path() / "UPPER.WAV");
    fs::remove(dir.path() / "mixed.Wav");
    Result ok = run({dir.path().string()});
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(
        std::regex_match(ok.err, std::regex("kirva-report: 2 reports written, 0 recordings failed, "
                                            "0 folders skipped in [0-9]+\\.[0-9]{2} s\n")))
        << ok.err;
}

// Recordings may be named one by one, beside folders; whatever is named twice, or lies in a
// folder named, is processed once, also when the paths are spelled differently.
TEST(KirvaReport, FileArgumentsAndDuplicatesAreProcessedOnce) {
    TempDir dir;
    const fs::path root = dir.path();
    make_stations(root / "d", 2);
    make_stations(root / "d" / "sub", 2);
    make_stations(root / "other", 1);
    fs::copy_file(root / "other" / "s0.wav", root / "other" / "UP.WAV");
    fs::create_directory_symlink(root / "d", root / "link");
    const std::string d = (root / "d").string();
    const std::string sub = (root / "d" / "sub").string();
    const std::string s0 = (root / "other" / "s0.wav").string();
    const std::string up = (root / "other" / "UP.WAV").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        size_t n_scans;
        size_t n_processed;
        std::vector<std::string> notes;
    } cases[] = {
        {"files only", {s0, up}, 0, 2, {}},
        {"folder twice", {d, d}, 1, 4, {d + ": same as '" + d + "'"}},
        {"folder inside a folder named after it", {d, sub}, 1, 4, {sub + ": inside '" + d + "'"}},
        {"folder inside a folder named before it", {sub, d}, 1, 4, {sub + ": inside '" + d + "'"}},
        {"the same folder spelled differently",
         {d, (root / "link").string() + "/", sub + "/.."},
         1,
         4,
         {(root / "link").string() + "/: same as '" + d + "'", sub + "/..: same as '" + d + "'"}},
        {"a file in a folder named",
         {(root / "d" / "s1.wav").string(), d},
         1,
         4,
         {(root / "d" / "s1.wav").string() + ": inside '" + d + "'"}},
        {"a file twice",
         {s0, (root / "other" / "." / "s0.wav").string()},
         0,
         1,
         {(root / "other" / "." / "s0.wav").string() + ": same as '" + s0 + "'"}},
        // The scan leaves UP.WAV out, so naming it is not a duplicate.
        {"a file the folder's scan leaves out", {(root / "other").string(), up}, 1, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& report : report_paths(root)) fs::remove(report);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(count_of(r.out, "Scanning directory "), c.n_scans) << r.out;
        EXPECT_EQ(count_of(r.out, "Processing "), c.n_processed) << r.out;
        EXPECT_EQ(count_of(r.out, ": Done\n"), c.n_processed) << r.out;
        EXPECT_EQ(report_paths(root).size(), c.n_processed);
        for (const auto& note : c.notes)
            EXPECT_NE(r.err.find("kirva-report: " + note + "; processed once\n"), std::string::npos)
                << r.err;
        EXPECT_EQ(count_of(r.err, "processed once"), c.notes.size()) << r.err;
    }
    // A named file's line is the path as given, with no scan line before it.
    Result r = run({up});
    EXPECT_EQ(r.out, "Processing " + up + ": Done\n");
    EXPECT_TRUE(fs::exists(root / "other" / "UP.txt"));
    // A file in another case is left out by its folder's scan unless it is named too.
    Result left_out = run({(root / "other").string()});
    EXPECT_NE(left_out.err.find("kirva-report: 1 file left out for the case of its extension"),
              std::string::npos)
        << left_out.err;
    Result named = run({(root / "other").string(), up});
    EXPECT_EQ(named.err.find("left out"), std::string::npos) << named.err;
}

// An unreadable folder (lost+found, another user's) is logged as skipped and the rest of the
// tree still gets its reports.  Run as nobody when the suite is root, who can read anything.
TEST(KirvaReport, AnUnreadableFolderIsSkippedAndTheRunGoesOn) {
    TempDir dir;
    const fs::path root = dir.path();
    make_stations(root, 2);
    make_stations(root / "locked", 2);
    make_stations(root / "x", 1);
    kirva::test::give_to_nobody(root);
    chmod((root / "locked").c_str(), 0);
    std::vector<std::string> args = kirva::test::unprivileged_prefix();
    args.push_back(kProgram);
    args.push_back(root.string());
    Result r = run_argv(args);
    chmod((root / "locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    const std::string locked = (root / "locked").string();
    const std::string message =
        "Error opening directory \u201c" + locked + "\u201d: Permission denied";
    EXPECT_EQ(r.out.substr(0, r.out.find("Processing")),
              "Scanning directory '" + root.string() + "': 3 WAV files read\n" +
                  "Skipped directory '" + locked + "': " + message + "\n");
    EXPECT_EQ(count_of(r.out, ": Done\n"), 3u);
    EXPECT_NE(r.err.find("kirva-report: " + locked + ": " + message + "\n"), std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("kirva-report: 3 reports written, 0 recordings failed, 1 folder skipped in "),
        std::string::npos)
        << r.err;
    EXPECT_EQ(report_paths(root).size(), 3u);
}

// A report whose writing fails part-way (here at the file-size limit) never replaces the
// older report, and leaves no temporary file.
TEST(KirvaReport, AWriteThatFailsPartWayKeepsTheOlderReport) {
    TempDir dir;
    KirvaFileInfo info = samples::station_info(3, 8000, 1, kirva_mktime(2012, 1, 1, 0, 0, 0, 0));
    ASSERT_EQ(samples::write_station(dir.file("long.wav"), info,
                                     samples::pps_marks(300, 8000, info.start), 800),
              "");
    const std::string older = "format = KIRVA3\nsample_rate = 8000.000000\nolder\n";
    std::ofstream(dir.file("long.txt")) << older;
    // 4 blocks of 512 bytes: the recording can be read, its report of about 9 KB not written.
    Result r = run_shell("ulimit -f 4 && trap '' XFSZ && exec '" + kProgram + "' -v '" +
                         dir.path().string() + "'");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Processing " + dir.file("long.wav") + ": " + g_strerror(EFBIG) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_text(dir.file("long.txt")), older);
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// Ctrl-C while the first folder is scanned: nothing is processed and the folders after it
// are not started.  The program is held at the listing of a subfolder while it is signalled.
TEST(KirvaReport, CtrlCDuringTheScanStartsNoLaterFolder) {
    TempDir dir;
    const fs::path root = dir.path();
    make_stations(root / "a", 2);
    make_stations(root / "a" / "held", 2);
    make_stations(root / "b", 2);
    HeldRun run({(root / "a").string(), (root / "b").string()}, "/a/held");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_held());
    ASSERT_TRUE(run.stop(SIGINT)) << run.err;
    run.release();
    run.finish();
    ASSERT_TRUE(WIFEXITED(run.wait_status()));
    EXPECT_EQ(WEXITSTATUS(run.wait_status()), 130);
    EXPECT_EQ(run.out, "Scanning directory '" + (root / "a").string() + "': Interrupted\n");
    EXPECT_TRUE(report_paths(root).empty());
    EXPECT_NE(
        run.err.find("kirva-report: 0 reports written, 0 recordings failed, 0 folders skipped in "),
        std::string::npos)
        << run.err;
}

// A stop during a --jobs run: reports in progress are finished, and every report written is
// in the log.  One recording is held open while the others go ahead of it.
TEST(KirvaReport, AStopDuringAJobsRunLogsEveryReportWritten) {
    TempDir dir;
    make_stations(dir.path(), 20);
    // The first recording in list order is held, so the log cannot pass it.
    BatchControl quiet{[](void*, const char*) {}, nullptr, nullptr, nullptr, nullptr};
    GPtrArray* files = scan_dir(dir.path().c_str(), &quiet, nullptr);
    ASSERT_NE(files, nullptr);
    const std::string first = static_cast<const char*>(g_ptr_array_index(files, 0));
    g_ptr_array_unref(files);
    const std::string held_name = fs::path(first).filename().string();
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        for (const auto& report : report_paths(dir.path())) fs::remove(report);
        HeldRun run({"-j", "3", dir.path().string()}, "/" + held_name);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_held());
        // Let the other workers go as far ahead as they may.
        g_usleep(200000);
        ASSERT_TRUE(run.stop(signal)) << run.err;
        run.release();
        run.finish();
        ASSERT_TRUE(WIFEXITED(run.wait_status()));
        EXPECT_EQ(WEXITSTATUS(run.wait_status()), 128 + signal);
        EXPECT_TRUE(run.out.ends_with("Interrupted\n")) << run.out;
        // The held recording was in progress: it is finished and logged.
        EXPECT_NE(run.out.find(first + ": Done\n"), std::string::npos) << run.out;
        EXPECT_EQ(done_reports(run.out), report_paths(dir.path())) << run.out;
        EXPECT_LT(report_paths(dir.path()).size(), 20u);
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
}

// TERM and HUP stop the run as Ctrl-C does, a second Ctrl-C ends it at once, and a closed
// output is a write error: none of them leaves a temporary report behind.  The program is
// held with a temporary report open while it is signalled.
TEST(KirvaReport, SignalsAndAClosedOutputLeaveNoTemporaryFile) {
    TempDir dir;
    make_stations(dir.path(), 6);
    enum Action { kStop, kSecondInterrupt, kCloseOutput };
    const struct {
        const char* name;
        Action action;
        int signal;
        const char* jobs;
        int status;
    } cases[] = {
        {"SIGTERM", kStop, SIGTERM, "2", 128 + SIGTERM},
        {"SIGHUP", kStop, SIGHUP, "1", 128 + SIGHUP},
        {"second Ctrl-C", kSecondInterrupt, SIGINT, "2", 130},
        {"closed output", kCloseOutput, 0, "2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& report : report_paths(dir.path())) fs::remove(report);
        for (const auto& temporary : temporaries(dir.path())) fs::remove(temporary);
        HeldRun run({"-j", c.jobs, dir.path().string()}, ".tmp");
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_held());
        ASSERT_FALSE(temporaries(dir.path()).empty());
        switch (c.action) {
            case kStop:
                ASSERT_TRUE(run.stop(c.signal)) << run.err;
                run.release();
                break;
            case kSecondInterrupt:
                // Held for good: only a second interrupt can end the program.
                run.signal_until_ended(SIGINT);
                break;
            case kCloseOutput:
                run.close_output();
                run.release();
                break;
        }
        run.finish();
        EXPECT_TRUE(temporaries(dir.path()).empty());
        EXPECT_TRUE(WIFEXITED(run.wait_status()))
            << "ended by signal " << WTERMSIG(run.wait_status());
        if (!WIFEXITED(run.wait_status())) continue;
        EXPECT_EQ(WEXITSTATUS(run.wait_status()), c.status);
        if (c.action == kStop) {
            EXPECT_EQ(done_reports(run.out), report_paths(dir.path())) << run.out;
        }
        if (c.action == kCloseOutput) {
            // The run goes on without its log and writes every report.
            EXPECT_EQ(report_paths(dir.path()).size(), 6u);
            EXPECT_NE(run.err.find("kirva-report: write error: " + std::string(g_strerror(EPIPE))),
                      std::string::npos)
                << run.err;
        }
    }
}

// On a terminal the progress counts failed recordings too and reaches N of N.
TEST(KirvaReport, ProgressCountsFailuresAndReachesTheTotal) {
    TempDir dir;
    ASSERT_EQ(samples::make_demo_folder(dir.path().string()), "");
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(kProgram.c_str(), kProgram.c_str(), dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    // Reading the terminal ends with EIO once the program has closed it.
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
        screen.append(buffer, static_cast<size_t>(n));
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> counts;
    std::regex progress("([0-9]+/[0-9]+) recordings");
    for (std::sregex_iterator it(screen.begin(), screen.end(), progress), end; it != end; ++it)
        counts.push_back((*it)[1]);
    EXPECT_EQ(counts, (std::vector<std::string>{"1/4", "2/4", "3/4", "4/4"})) << screen;
    EXPECT_EQ(count_of(screen, "Format not recognised."), 2u);  // the log line and the error line
}

// WAV files written by peers, named as people name them.  A file named on the command line is
// read whatever its name; the folder scan keeps the station convention.  A failure says what
// the file is after the library's message, which stays first as it stands.
TEST(KirvaReport, PeerWavsOfAnyNameAreReportedAndFailuresSayWhatTheFileIs) {
    if (run_shell("command -v sox").status != 0) GTEST_SKIP() << "sox is not installed";
    TempDir dir;
    const fs::path scanned = dir.path() / "scanned";
    fs::create_directories(scanned);
    const std::string convention = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";
    const struct {
        std::string path;
        const char* sox;
    } made[] = {
        {dir.file("capture.wav"), "-r 8000 -c 4 -b 16 -e signed"},             // WAVEX
        {dir.file("capture-be.wav"), "-r 11025 -c 1 -b 16 -e signed -B"},      // RIFX
        {(scanned / convention).string(), "-r 8000 -c 3 -b 16 -e signed -B"},  // RIFX, extensible
        {(scanned / "free name.wav").string(), "-r 8000 -c 1 -b 16 -e signed"},
        {dir.file("RAD_BEDOUR_20130323_1236_BEABCD_SYS001.wav"), "-r 8000 -c 4 -b 24 -e signed"},
    };
    for (const auto& m : made)
        ASSERT_EQ(run_shell(std::string("sox -n ") + m.sox + " '" + m.path +
                            "' synth 0.25 sine 440 sine 1000")
                      .status,
                  0)
            << m.path;
    // The rate, channels and frames that sox finds in a file, as report lines.
    auto soxi = [](const std::string& path) {
        return run_shell(
                   "printf 'sample_rate = %s.000000\\nchannels = %s\\nframes = %s\\n' "
                   "$(soxi -r '" +
                   path + "') $(soxi -c '" + path + "') $(soxi -s '" + path + "')")
            .out;
    };

    const std::string bad = made[4].path;
    Result r = run({made[0].path, made[1].path, scanned.string(), bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Processing " + made[0].path + ": Done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Processing " + made[1].path + ": Done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Processing " + made[2].path + ": Done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Processing " + made[3].path +
                         ": Invalid filename (in the name; names follow RAD_<beacon>_"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Processing " + bad +
                         ": Invalid format (24-bit PCM; only 16-bit PCM is read)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("kirva-report: " + bad +
                         ": Invalid format (24-bit PCM; only 16-bit PCM is read)\n"),
              std::string::npos)
        << r.err;

    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(made[i].path);
        const std::string report = read_text(fs::path(made[i].path).replace_extension(".txt"));
        EXPECT_EQ(report.rfind("format = WAV\n", 0), 0u) << report;
        const std::string expected = soxi(made[i].path);
        EXPECT_TRUE(std::regex_match(
            expected, std::regex("sample_rate = [0-9]+\\.0+\nchannels = [1-4]\nframes = [0-9]+\n")))
            << expected;
        EXPECT_NE(report.find(expected), std::string::npos) << report << " against " << expected;
        EXPECT_NE(report.find("pps = 0\n"), std::string::npos) << report;
    }
    // A free name states no start; the station name gives one.
    EXPECT_NE(read_text(dir.path() / "capture.txt").find("\nstart = unknown\n"), std::string::npos);
    EXPECT_NE(read_text(scanned / "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.txt")
                  .find("\nstart = 2013-03-23T12:35:00.000000\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(scanned / "free name.txt"));

    // The window's log keeps the library's message alone.
    GError* error = nullptr;
    EXPECT_FALSE(process_file(bad.c_str(), 0, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Invalid format");
    g_clear_error(&error);
}
