// The toolbox against outputs that are not plain files (device nodes, FIFOs, links) and against
// odd input: numbers that are not finite, text that is not UTF-8, hostile station files.  Every
// special file is made by the test in its own temporary folder.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kirva.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kirva::test::TempDir;
using nlohmann::json;

struct Outcome {
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with its output and errors in files of a folder of their own.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
    static TempDir logs;
    const std::string out = logs.file("stdout"), err = logs.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    Outcome r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

Outcome kirva(const std::vector<std::string>& args) { return run(KIRVA_CLI, args); }

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_png(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

bool opens_with_marks(const std::string& path) {
    KirvaFileInfo info{};
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &info, nullptr);
    if (file == nullptr) return false;
    kirva_close_file(file);
    return info.n_pps > 0;
}

constexpr const char* kCaptureName = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";

// One capture for the whole file: 2 channels, GPS on channel 2, 4 s at 8 kHz.
class Outputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const Outcome r = run(KIRVA_MAKE_CAPTURE, {dir_->file(kCaptureName), "--seconds", "3",
                                                   "--gps-channel", "2", "--tone", "1500"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string capture() { return dir_->file(kCaptureName); }
    static TempDir* dir_;

    // The writing commands with OUT in place of $OUT.
    static std::vector<std::pair<std::string, std::vector<std::string>>> writers(
        const std::string& out) {
        return {
            {"stamp", {"stamp", capture(), out, "--gps-channel", "2"}},
            {"stamp --force", {"stamp", capture(), out, "--gps-channel", "2", "--force"}},
            {"spectrogram",
             {"spectrogram", capture(), "-o", out, "--width", "320", "--height", "200"}},
            {"timing --plot",
             {"timing", capture(), "--gps-channel", "2", "--plot", out, "--width", "320",
              "--height", "200"}},
        };
    }
};
TempDir* Outputs::dir_ = nullptr;

// A device node, a FIFO, a link to a device and a folder stay as they are, with or without
// --force, and nothing else appears beside them.
TEST_F(Outputs, NoWriterReplacesAnOutputThatIsNotARegularFile) {
    TempDir dir;
    const std::string node = dir.file("null-device");
    const bool root = mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = dir.file("folder.png");
    fs::create_directory(folder);
    std::vector<std::string> outputs{fifo, folder};
    if (root) {
        fs::create_symlink(node, dir.file("link-to-device"));
        outputs.push_back(node);
        outputs.push_back(dir.file("link-to-device"));
    }
    const auto before = listing(dir.path());
    for (const std::string& out : outputs) {
        for (const auto& [what, args] : writers(out)) {
            SCOPED_TRACE(what + " onto " + out);
            const Outcome r = kirva(args);
            EXPECT_EQ(r.status, 1) << r.err;
            if (out != folder || what.rfind("stamp", 0) != 0) {  // stamp names a folder as such
                EXPECT_NE(r.err.find("'" + out + "' is not a regular file; not replaced"),
                          std::string::npos)
                    << r.err;
            }
            EXPECT_EQ(listing(dir.path()), before);
            struct stat st {};
            ASSERT_EQ(stat(fifo.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            if (root) {
                ASSERT_EQ(lstat(node.c_str(), &st), 0);
                EXPECT_TRUE(S_ISCHR(st.st_mode));
                EXPECT_EQ(st.st_rdev, makedev(1, 3));
                EXPECT_TRUE(fs::is_symlink(dir.file("link-to-device")));
            }
        }
    }
    if (!root) GTEST_SKIP() << "device nodes need root; FIFOs and folders were checked";
}

// A link to a regular file: the file it names is replaced and the link stays, as editors do;
// a link that names no file yet gets that file.
TEST_F(Outputs, ALinkKeepsItsPlaceAndTheFileItNamesIsWritten) {
    TempDir dir;
    fs::create_directory(dir.file("real"));
    const std::string target = dir.file("real/out");
    const std::string link = dir.file("link");
    fs::create_symlink("real/out", link);  // relative, as ln -s makes it
    const auto commands = writers(link);
    for (const bool dangling : {false, true}) {
        // Over an existing file stamp needs --force; onto a dangling link it must not.
        for (size_t i = dangling ? 0 : 1; i < commands.size(); i += (dangling && i == 0) ? 2 : 1) {
            const auto& [what, args] = commands[i];
            SCOPED_TRACE(what + (dangling ? " onto a dangling link" : " onto a link"));
            fs::remove(target);
            if (!dangling) std::ofstream(target) << "old";
            const Outcome r = kirva(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link), "real/out");
            EXPECT_TRUE(what.rfind("stamp", 0) == 0 ? opens_with_marks(target) : is_png(target));
            EXPECT_EQ(listing(dir.file("real")), std::vector<std::string>{"out"});
            EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"link", "real"}));
        }
    }
}

TEST_F(Outputs, AnEmptyOutputNameIsRefusedBeforeTheWork) {
    const Outcome r = kirva({"stamp", capture(), "", "--gps-channel", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kirva: '': an empty name names no file\n");
    const Outcome s = kirva({"spectrogram", capture(), "-o", ""});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, "kirva: '': an empty name names no file\n");
}

// ---- odd numbers, text and station files --------------------------------------------------

// A station recording made with the library: 1 s of silence at 8 kHz per mark, marks one
// second apart whose times lie `offset_us` after what the stated start gives.
void write_station(const std::string& path, KirvaFileInfo info, int n_marks = 8,
                   KirvaTime offset_us = 0, KirvaTime mark_start = 1364042100000000) {
    info.sample_rate = 8000;
    info.n_channels = 1;
    info.version = 3;
    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, &error);
    ASSERT_NE(file, nullptr) << (error ? error->message : "");
    std::vector<short> second(8000, 0);
    std::vector<KirvaPPS> marks;
    for (int k = 0; k < n_marks; ++k) {
        ASSERT_EQ(kirva_write_short(file, second.data(), 8000), 8000);
        marks.push_back({k * 8000LL + 100, mark_start + k * 1000000LL + 12500 + offset_us});
    }
    ASSERT_EQ(kirva_write_pps(file, marks.data(), n_marks), n_marks);
    ASSERT_EQ(kirva_close_file(file), 0);
}

KirvaFileInfo station_info(const char* station_code = "BEHUMA") {
    KirvaFileInfo info{};
    info.start = 1364042100000000;
    std::snprintf(info.station_code, sizeof info.station_code, "%s", station_code);
    std::snprintf(info.beacon_code, sizeof info.beacon_code, "BEDOUR");
    return info;
}

// Every number option refuses NaN and infinities as a usage error before any work.
TEST_F(Outputs, NumbersThatAreNotFiniteAreUsageErrors) {
    TempDir dir;
    const std::string png = dir.file("out.png");
    const std::vector<std::vector<std::string>> cases = {
        {"spectrogram", capture(), "-o", png, "--db-min", "inf"},
        {"spectrogram", capture(), "-o", png, "--db-min", "-inf"},
        {"spectrogram", capture(), "-o", png, "--db-max", "-inf"},
        {"spectrogram", capture(), "-o", png, "--db-min", "nan"},
        {"spectrogram", capture(), "-o", png, "--start", "nan"},
        {"spectrogram", capture(), "-o", png, "--length", "nan"},
        {"timing", capture(), "--gps-channel", "2", "--nominal-rate", "nan"},
        {"timing", capture(), "--gps-channel", "2", "--nominal-rate", "inf"},
        {"pps", capture(), "--gps-channel", "2", "--pulse", "nan"},
        {"pps", capture(), "--gps-channel", "2", "--bit-rate", "nan"},
        {"stamp", capture(), dir.file("out.wav"), "--gps-channel", "2", "--pulse", "nan"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2] + " " + args.back());
        const Outcome r = kirva(args);
        EXPECT_EQ(r.status, 2) << r.err;
        // Named by the option (a range check may speak first for an infinity).
        EXPECT_EQ(r.err.rfind(args[args.size() - 2] + ": Value " + args.back() + " ", 0), 0u)
            << r.err;
        EXPECT_TRUE(listing(dir.path()).empty());
    }
}

// A file name with bytes that are not UTF-8 (as old Latin-1 station PCs made them): every JSON
// is valid UTF-8 and still names the file exactly, in "path_bytes".
TEST_F(Outputs, JsonStaysValidAndNamesAFileWhoseNameIsNotUtf8) {
    TempDir dir;
    // A station recording (its name carries no metadata), made by stamp under that name.
    const std::string path = dir.file("station \xe9t\xe9\\.wav");
    const Outcome made =
        kirva({"stamp", capture(), path, "--gps-channel", "2", "--keep-gps-channel"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string shown = dir.file("station \ufffdt\ufffd\\.wav");
    const std::string escaped = dir.file("station \\xe9t\\xe9\\\\.wav");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"info", "--json", path},
             {"timing", "--json", path},
             {"pps", "--format", "json", path, "--gps-channel", "2"},
             {"info", "--json", path + ".missing"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome r = kirva(args);
        const bool missing = args.back().ends_with(".missing");
        EXPECT_EQ(r.status, missing ? 1 : 0) << r.err;
        json j;
        ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;  // the parser insists on UTF-8
        if (j.is_array()) j = j[0];
        EXPECT_EQ(j["path"], missing ? shown + ".missing" : shown);
        EXPECT_EQ(j["path_bytes"], missing ? escaped + ".missing" : escaped);
    }
    // A name that is UTF-8 has no path_bytes.
    const Outcome r = kirva({"info", "--json", capture()});
    EXPECT_FALSE(json::parse(r.out)[0].contains("path_bytes"));
}

// Pictures are drawn whatever bytes the name and the station's codes hold.
TEST_F(Outputs, PicturesAreDrawnWhenNamesAndCodesAreNotUtf8) {
    TempDir dir;
    const std::string path = dir.file("station \xff\xfe.wav");
    write_station(path, station_info("\xc3\x28\xff"));
    const Outcome s = kirva({"spectrogram", path, "-o", dir.file("s.png"), "--width", "320",
                             "--height", "200", "--window", "256"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(is_png(dir.file("s.png")));
    const Outcome t =
        kirva({"timing", path, "--plot", dir.file("t.png"), "--width", "320", "--height", "200"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(is_png(dir.file("t.png")));
}

// What a terminal would act on is shown escaped: colours, a cleared screen, a bell, C1 controls.
TEST_F(Outputs, InfoShowsControlCharactersEscaped) {
    TempDir dir;
    KirvaFileInfo info = station_info();
    std::snprintf(info.description, sizeof info.description, "%s",
                  "red \x1b[31mX\x1b[2J\a\tend\xc2\x9b\\");
    const std::string path = dir.file("desc\x1b.wav");
    write_station(path, info);
    const Outcome r = kirva({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\a'), std::string::npos);
    EXPECT_NE(r.out.find("red \\x1b[31mX\\x1b[2J\\x07\\tend\\u009b\\\\\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("desc\\x1b.wav"), std::string::npos) << r.out;
    // JSON keeps the text exact (its own escapes).
    const Outcome j = kirva({"info", "--json", path});
    EXPECT_EQ(json::parse(j.out)[0]["description"], "red \x1b[31mX\x1b[2J\a\tend\xc2\x9b\\");
}

// Starts at the ends of the 64-bit range: no overflow, the offset is unknown, not invented.
TEST_F(Outputs, TimingOfAnExtremeStatedStartGivesNoOffset) {
    TempDir dir;
    const std::string path = dir.file("extreme.wav");
    KirvaFileInfo info = station_info();
    info.start = INT64_MIN;
    write_station(path, info);
    Outcome r = kirva({"timing", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out)[0];
    EXPECT_TRUE(j["start_offset_us"].is_null()) << j.dump();
    EXPECT_EQ(j["stated_start_us"], INT64_MIN);
    r = kirva({"timing", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(? s from the fit)"), std::string::npos) << r.out;
}

// Station files: deep nesting, size, version and start ranges are refused with a message, before
// anything is written.
TEST_F(Outputs, StationFilesOutOfRangeAreRefused) {
    TempDir dir;
    const std::string out = dir.file("out.wav");
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    std::vector<Case> cases = {
        {"200,000 nested arrays", std::string(200000, '[') + std::string(200000, ']'),
         "not a JSON station file: nested deeper than 16 levels"},
        {"version 0", R"({"version": 0})", "\"version\" must be a whole number from 3 to 65535"},
        {"version 2", R"({"version": 2})", "\"version\" must be a whole number from 3 to 65535"},
        {"start past the year 9999", R"({"start_us": 9223372036854775807})",
         "\"start_us\" must be"},
        {"too large", "{\"description\": \"" + std::string(17 << 20, 'x') + "\"}",
         "is larger than a station file can be (16 MB)"},
        // Brackets inside strings are text, not nesting.
        {"brackets in a string",
         R"({"description": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "antenna_gain": 1})",
         "unknown key \"antenna_gain\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string station = dir.file("station.json");
        std::ofstream(station) << c.text;
        const Outcome r =
            kirva({"stamp", capture(), out, "--gps-channel", "2", "--station", station});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("kirva: " + station + ": " + c.message, 0), 0u)
            << r.err.substr(0, 300);
        EXPECT_FALSE(fs::exists(out));
    }
    // What `kirva info --json --pps` prints of a station recording is still a station file.
    write_station(dir.file("station.wav"), station_info(), 200);
    const Outcome info = kirva({"info", "--json", "--pps", dir.file("station.wav")});
    ASSERT_EQ(info.status, 0) << info.err;
    std::ofstream(dir.file("info.json")) << info.out;
    const Outcome r =
        kirva({"stamp", capture(), out, "--gps-channel", "2", "--station", dir.file("info.json")});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
