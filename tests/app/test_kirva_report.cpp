// kirva-report, run as a program: exit statuses, the log, parallel jobs and Ctrl-C.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>

#include "temp_dir.h"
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

Result run_shell(const std::string& command) {
    return run_argv({"/bin/sh", "-c", command});
}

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
        KirvaFileInfo info = samples::station_info(3, 8000, 1, kirva_mktime(2012, 1, 1, 0, 0, i, 0));
        auto marks = samples::pps_marks(i % 4, 8000, info.start);
        ASSERT_EQ(samples::write_station((folder / ("s" + std::to_string(i) + ".wav")).string(), info,
                                         marks, n_frames),
                  "");
    }
}

}  // namespace

TEST(KirvaReport, UsageHelpAndVersion) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out_part;
        const char* err_part;
    } cases[] = {
        {{}, 2, "", "no folder given"},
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
        {{"--help"}, 0, "Usage: kirva-report [-v|--verbose] [-j N|--jobs N] FOLDER...", ""},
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
    EXPECT_EQ(r.err, "");  // not a terminal: no progress line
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
    for (const auto& [name, text] : written) EXPECT_NE(text.find("beacon_code = BEDOUR\n"), std::string::npos) << name;
}

TEST(KirvaReport, ExitStatuses) {
    TempDir dir;
    make_stations(dir.path() / "good", 2);
    Result ok = run({dir.file("good")});
    EXPECT_EQ(ok.status, 0) << ok.out;
    // A second folder that cannot be scanned makes the run fail.
    Result missing = run({dir.file("good"), dir.file("missing")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Scanning directory '" + dir.file("missing") + "': "), std::string::npos);
}

// A log that cannot be written is a failure, not a silent success.
TEST(KirvaReport, LostLogIsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    make_stations(dir.path(), 2);
    Result r = run_shell("exec '" + kProgram + "' '" + dir.path().string() + "' >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kirva-report: write error: " + std::string(g_strerror(ENOSPC))), std::string::npos)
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
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                             nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, nullptr));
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
        EXPECT_TRUE(log.ends_with("Interrupted\n")) << log.substr(log.size() > 200 ? log.size() - 200 : 0);
        // Every recording logged has its report; the rest were not touched.
        size_t n_done = 0;
        for (size_t at = log.find(": Done\n"); at != std::string::npos; at = log.find(": Done\n", at + 1)) ++n_done;
        EXPECT_EQ(reports(dir.path()).size(), n_done);
        EXPECT_LT(n_done, 300u);
    }
}
