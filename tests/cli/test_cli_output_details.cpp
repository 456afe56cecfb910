// Details of what the toolbox writes that a plausible one-line mistake would change while every
// broader test still passed: file modes, temporary files after a failure, the GPS channel of a
// 4-channel capture, signs, colour levels, a full output device, station file times.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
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

// Runs a program; `in_child` runs in the child before exec (limits, umask); standard output
// goes to `stdout_path` when given.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::function<void()>& in_child = {}, const std::string& stdout_path = "") {
    static TempDir logs;
    const std::string out = stdout_path.empty() ? logs.file("stdout") : stdout_path;
    const std::string err = logs.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (in_child) in_child();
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
    if (stdout_path.empty()) r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

Outcome kirva(const std::vector<std::string>& args, const std::function<void()>& in_child = {},
              const std::string& stdout_path = "") {
    return run(KIRVA_CLI, args, in_child, stdout_path);
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char* kCaptureName = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";
constexpr KirvaTime kStart = 1364042100000000;  // 2013-03-23 12:35 UTC

// A station recording of one channel made with the library from `samples`, with marks at
// every whole second of it whose times lie `offset_us` after what the stated start gives.
void write_station(const std::string& path, const std::vector<short>& samples, double rate,
                   KirvaTime start = kStart, KirvaTime offset_us = 0) {
    KirvaFileInfo info{};
    info.sample_rate = rate;
    info.n_channels = 1;
    info.version = 3;
    info.start = start;
    std::snprintf(info.station_code, sizeof info.station_code, "BEHUMA");
    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, &error);
    ASSERT_NE(file, nullptr) << (error ? error->message : "");
    ASSERT_EQ(kirva_write_short(file, samples.data(), static_cast<int32_t>(samples.size())),
              static_cast<int32_t>(samples.size()));
    std::vector<KirvaPPS> marks;
    for (int64_t k = 0; static_cast<double>(k) * rate < static_cast<double>(samples.size()); ++k)
        marks.push_back(
            {std::llround(static_cast<double>(k) * rate), start + k * 1000000 + offset_us});
    ASSERT_EQ(kirva_write_pps(file, marks.data(), static_cast<int32_t>(marks.size())),
              static_cast<int32_t>(marks.size()));
    ASSERT_EQ(kirva_close_file(file), 0);
}

// ---- files as created: modes, leftovers ----------------------------------------------------

class Written : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const Outcome r = run(KIRVA_MAKE_CAPTURE,
                              {dir_->file(kCaptureName), "--seconds", "3", "--gps-channel", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string capture() { return dir_->file(kCaptureName); }
    static TempDir* dir_;
};
TempDir* Written::dir_ = nullptr;

// Every output gets the mode any new file gets under the caller's umask, not the private 0600
// of a temporary file.
TEST_F(Written, OutputsFollowTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
        TempDir dir;
        const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
            {"stamp.wav", {"stamp", capture(), dir.file("stamp.wav"), "--gps-channel", "2"}},
            {"spectrogram.png",
             {"spectrogram", capture(), "-o", dir.file("spectrogram.png"), "--width", "300",
              "--height", "200"}},
            {"timing.png",
             {"timing", capture(), "--gps-channel", "2", "--plot", dir.file("timing.png")}},
        };
        for (const auto& [name, args] : commands) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
            SCOPED_TRACE(name + " under umask " + octal);
            const Outcome r = kirva(args, [mask] { umask(mask); });
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        }
    }
}

// A failure after the temporary file exists (here a file-size limit, as `ulimit -f` sets it)
// removes it: nothing hidden and partial stays beside OUT.
TEST_F(Written, AFailedStampLeavesNoTemporaryFile) {
    TempDir dir;
    // Limits above the size of the error message, which goes to a file too.
    for (const rlim_t limit : {rlim_t{4096}, rlim_t{40000}, rlim_t{200000}}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        const Outcome r =
            kirva({"stamp", capture(), dir.file("out.wav"), "--gps-channel", "2"}, [limit] {
                signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing
                const rlimit l{limit, limit};
                setrlimit(RLIMIT_FSIZE, &l);
            });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("kirva: " + dir.file("out.wav") + ": ", 0), 0u) << r.err;
        EXPECT_TRUE(listing(dir.path()).empty());
    }
}

// `pps --format csv > FULL` must not succeed with a cut table.  The full device is the test's
// own node, made in its folder.
TEST_F(Written, OutputToAFullDeviceFails) {
    TempDir dir;
    const std::string full = dir.file("full");
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "device nodes need root";
    for (const std::string format : {"csv", "text", "json"}) {
        SCOPED_TRACE(format);
        const Outcome r =
            kirva({"pps", capture(), "--gps-channel", "2", "--format", format}, {}, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kirva: standard output: write error\n");
    }
    const Outcome r = kirva({"info", "--json", capture()}, {}, full);
    EXPECT_EQ(r.status, 1);
}

// ---- the GPS channel of a 4-channel capture ----------------------------------------------------

TEST(FourChannels, EveryCommandFindsTheMarksOnEachGpsChannel) {
    TempDir dir;
    for (const int gps : {2, 3, 4}) {
        SCOPED_TRACE("GPS on channel " + std::to_string(gps) + " of 4");
        const std::string path = dir.file(kCaptureName);
        ASSERT_EQ(run(KIRVA_MAKE_CAPTURE, {path, "--seconds", "5", "--channels", "4",
                                           "--gps-channel", std::to_string(gps)})
                      .status,
                  0);
        const std::string channel = std::to_string(gps);
        const Outcome pps = kirva({"pps", path, "--gps-channel", channel, "--format", "json"});
        ASSERT_EQ(pps.status, 0) << pps.err;
        EXPECT_EQ(json::parse(pps.out)["n_marks"], 5);
        const Outcome timing = kirva({"timing", path, "--gps-channel", channel, "--json"});
        ASSERT_EQ(timing.status, 0) << timing.err;
        EXPECT_EQ(json::parse(timing.out)[0]["fit_marks"], 5);
        const Outcome stamp =
            kirva({"stamp", path, dir.file("out.wav"), "--gps-channel", channel, "--force"});
        ASSERT_EQ(stamp.status, 0) << stamp.err;
        KirvaFileInfo info{};
        KirvaFile* file =
            kirva_open_file(dir.file("out.wav").c_str(), KIRVA_FILE_READ, &info, nullptr);
        ASSERT_NE(file, nullptr);
        kirva_close_file(file);
        EXPECT_EQ(info.n_pps, 5);
        EXPECT_EQ(info.n_channels, 3);
    }
}

// ---- timing: the sign of the offset ---------------------------------------------------------

TEST(TimingOffset, IsTheStatedStartMinusTheFittedOne) {
    TempDir dir;
    const std::vector<short> silence(8000 * 6, 0);
    for (const KirvaTime offset : {KirvaTime{250000}, KirvaTime{-1500}}) {
        SCOPED_TRACE("marks " + std::to_string(offset) + " us after the stated times");
        const std::string path = dir.file("s.wav");
        write_station(path, silence, 8000.0, kStart, offset);
        const Outcome r = kirva({"timing", path, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out)[0];
        // Marks later than stated: frame 0 was really later, so the stated start is early.
        EXPECT_NEAR(j["start_offset_us"].get<double>(), -static_cast<double>(offset), 1.0);
        EXPECT_NEAR(j["fit_start_us"].get<double>(), static_cast<double>(kStart + offset), 1.0);
    }
}

// ---- spectrogram levels, read through the picture's own colour bar ----------------------------

struct Picture {
    explicit Picture(const std::string& path)
        : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Picture() { cairo_surface_destroy(surface); }
    bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface); }
    int height() const { return cairo_image_surface_get_height(surface); }
    uint32_t at(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface);
        return reinterpret_cast<const uint32_t*>(
                   data + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface))[x] &
               0xffffff;
    }
    cairo_surface_t* surface;
};

int channel(uint32_t c, int shift) { return static_cast<int>(c >> shift & 0xff); }
bool coloured(uint32_t c) {
    const int r = channel(c, 16), g = channel(c, 8), b = channel(c, 0);
    return std::max({r, g, b}) - std::min({r, g, b}) > 30;
}
int distance(uint32_t a, uint32_t b) {
    return std::abs(channel(a, 16) - channel(b, 16)) + std::abs(channel(a, 8) - channel(b, 8)) +
           std::abs(channel(a, 0) - channel(b, 0));
}

// The cells' area and the colour bar, found from the colours as a reader of the picture finds
// them: the bar is the rightmost coloured run of the middle line, the area the leftmost.
struct Layout {
    int area_left = -1, area_right = -1, area_top = -1, area_bottom = -1;
    int bar_x = -1, bar_top = -1, bar_bottom = -1;
};

Layout layout_of(const Picture& p) {
    Layout l;
    const int mid = p.height() / 2;
    for (int x = 0; x < p.width(); ++x) {
        if (!coloured(p.at(x, mid))) continue;
        if (l.area_left < 0) l.area_left = x;
        if (l.area_right < 0 || x == l.area_right + 1)
            l.area_right = x;
        else if (l.bar_x < 0 || x > l.bar_x + 3)
            l.bar_x = x + 2;  // a little inside the bar
    }
    const int cx = (l.area_left + l.area_right) / 2;
    for (int y = 0; y < p.height(); ++y)
        if (coloured(p.at(cx, y))) {
            if (l.area_top < 0) l.area_top = y;
            l.area_bottom = y;
        }
    for (int y = 0; y < p.height(); ++y)
        if (l.bar_x >= 0 && coloured(p.at(l.bar_x, y))) {
            if (l.bar_top < 0) l.bar_top = y;
            l.bar_bottom = y;
        }
    return l;
}

// dB of a colour: the bar row of the nearest colour, on the scale from db_min to db_max.
double db_of(const Picture& p, const Layout& l, uint32_t colour, double db_min, double db_max) {
    int best = l.bar_top, best_distance = 1 << 30;
    for (int y = l.bar_top; y <= l.bar_bottom; ++y)
        if (const int d = distance(p.at(l.bar_x, y), colour); d < best_distance) {
            best_distance = d;
            best = y;
        }
    const double h = l.bar_bottom - l.bar_top + 1;
    return db_min + (1.0 - (best - l.bar_top + 0.5) / h) * (db_max - db_min);
}

// A full-scale sine at a bin's centre reads 0 dB ("dB re full-scale sine"), and noise gives
// every row the same level whether the row holds one bin or two.
TEST(SpectrogramLevels, FullScaleSineIsZeroDecibelsAndNoiseRowsAreEven) {
    TempDir dir;
    const double rate = 8000.0;
    std::vector<short> sine(8000 * 4), noise(8000 * 12);
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 3000.0);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<short>(
            std::lround(32767.0 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate)));
    for (auto& v : noise)
        v = static_cast<short>(std::clamp(std::lround(gauss(random)), -32767L, 32767L));
    write_station(dir.file("sine.wav"), sine, rate);
    write_station(dir.file("noise.wav"), noise, rate);
    const double db_min = -100.0, db_max = 20.0;
    const std::vector<std::string> scale{"--db-min",         "-100",  "--db-max", "20",
                                         "--frequency-axis", "audio", "--width",  "400",
                                         "--height",         "400",   "--window", "256"};

    // Sine: 1000 Hz is bin 32 of 256 at 8 kHz; the loudest row must read 0 dB.
    std::vector<std::string> args{"spectrogram",        dir.file("sine.wav"), "-o",
                                  dir.file("sine.png"), "--aggregate",        "max"};
    args.insert(args.end(), scale.begin(), scale.end());
    Outcome r = kirva(args);
    ASSERT_EQ(r.status, 0) << r.err;
    {
        const Picture p(dir.file("sine.png"));
        ASSERT_TRUE(p.ok());
        const Layout l = layout_of(p);
        ASSERT_GT(l.bar_bottom - l.bar_top, 100);
        double loudest = -1e9;
        const int x = (l.area_left + l.area_right) / 2;
        for (int y = l.area_top; y <= l.area_bottom; ++y)
            loudest = std::max(loudest, db_of(p, l, p.at(x, y), db_min, db_max));
        EXPECT_NEAR(loudest, 0.0, 1.0);
    }

    // Noise with mean power per pixel: 513 bins on some 300 rows, so rows hold one bin or two.
    // A row's level is its mean power over the columns (a mean of dB values would be biased
    // by the number of bins in it).
    args = {"spectrogram",
            dir.file("noise.wav"),
            "-o",
            dir.file("noise.png"),
            "--aggregate",
            "mean",
            "--db-min",
            "-70",
            "--db-max",
            "-20",
            "--frequency-axis",
            "audio",
            "--width",
            "400",
            "--height",
            "400",
            "--window",
            "1024"};
    r = kirva(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p(dir.file("noise.png"));
    ASSERT_TRUE(p.ok());
    const Layout l = layout_of(p);
    std::vector<double> row_db;
    for (int y = l.area_top + 2; y <= l.area_bottom - 2; ++y) {
        double power = 0.0;
        int n = 0;
        for (int x = l.area_left; x <= l.area_right; ++x, ++n)
            power += std::pow(10.0, db_of(p, l, p.at(x, y), -70, -20) / 10.0);
        row_db.push_back(10.0 * std::log10(power / n));
    }
    double mean = 0.0, square = 0.0;
    for (const double v : row_db) mean += v / static_cast<double>(row_db.size());
    for (const double v : row_db)
        square += (v - mean) * (v - mean) / static_cast<double>(row_db.size());
    const auto [lo, hi] = std::minmax_element(row_db.begin(), row_db.end());
    EXPECT_LT(std::sqrt(square), 0.6) << "rows from " << *lo << " to " << *hi << " dB";
}

// --band LO:HI starts at the first bin at or above LO: a full-scale sine one bin below LO shows
// in the bottom row only through the window's leakage, never at its own level.
TEST(SpectrogramBand, TheFirstRowIsTheFirstBinAtOrAboveLo) {
    TempDir dir;
    const double rate = 8000.0;
    std::vector<short> sine(8000 * 3);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<short>(
            std::lround(32767.0 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate)));
    write_station(dir.file("sine.wav"), sine, rate);
    // Bins of 31.25 Hz: 1000 Hz is bin 32, 1010 Hz lies between bins 32 and 33.
    for (const auto& [band, low_row_is_the_sine] : std::vector<std::pair<std::string, bool>>{
             {"1010:1500", false}, {"990:1500", true}, {"1000:1500", true}}) {
        SCOPED_TRACE("--band " + band);
        const Outcome r = kirva({"spectrogram",
                                 dir.file("sine.wav"),
                                 "-o",
                                 dir.file("b.png"),
                                 "--band",
                                 band,
                                 "--frequency-axis",
                                 "audio",
                                 "--window",
                                 "256",
                                 "--aggregate",
                                 "max",
                                 "--db-min",
                                 "-100",
                                 "--db-max",
                                 "20",
                                 "--width",
                                 "400",
                                 "--height",
                                 "400"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture p(dir.file("b.png"));
        ASSERT_TRUE(p.ok());
        const Layout l = layout_of(p);
        const double bottom =
            db_of(p, l, p.at((l.area_left + l.area_right) / 2, l.area_bottom), -100, 20);
        if (low_row_is_the_sine)
            EXPECT_NEAR(bottom, 0.0, 1.0);
        else
            EXPECT_LT(bottom, -3.0);
    }
}

// The picture of a stretch from --start equals the picture of a recording that begins there:
// same cells and the same UTC axis, so an axis start off by any factor shows.
TEST(SpectrogramStart, AStretchLooksLikeARecordingThatStartsThere) {
    TempDir a, b;
    const double rate = 8000.0;
    std::vector<short> samples(8000 * 10);
    std::mt19937 random(3);
    std::normal_distribution<double> gauss(0.0, 2000.0);
    for (auto& s : samples)
        s = static_cast<short>(std::clamp(std::lround(gauss(random)), -32767L, 32767L));
    write_station(a.file("s.wav"), samples, rate, kStart);
    write_station(b.file("s.wav"), std::vector<short>(samples.begin() + 8000 * 3, samples.end()),
                  rate, kStart + 3000000);
    const std::vector<std::string> common{"--length", "5",        "--width", "400",      "--height",
                                          "300",      "--db-min", "-80",     "--db-max", "0"};
    std::vector<std::string> args{"spectrogram",   a.file("s.wav"), "-o",
                                  a.file("p.png"), "--start",       "3"};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_EQ(kirva(args).status, 0);
    args = {"spectrogram", b.file("s.wav"), "-o", b.file("p.png")};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_EQ(kirva(args).status, 0);
    const std::string pa = slurp(a.file("p.png")), pb = slurp(b.file("p.png"));
    ASSERT_FALSE(pa.empty());
    EXPECT_TRUE(pa == pb) << "the pictures differ";
    // And a different start does show (the comparison can fail).
    args = {"spectrogram", a.file("s.wav"), "-o", a.file("q.png"), "--start", "3.5"};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_EQ(kirva(args).status, 0);
    EXPECT_FALSE(slurp(a.file("q.png")) == pb);
}

// ---- station file times ------------------------------------------------------------------------

TEST_F(Written, StationFileTimesThatDoNotExistOrDisagreeAreRefused) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {R"({"start": "2013-03-23T12:00:60Z"})", "\"start\" must be a UTC time"},
        {R"({"start": "2013-03-23T24:00:00Z"})", "\"start\" must be a UTC time"},
        {R"({"start": "2013-02-29T12:00:00Z"})", "\"start\" must be a UTC time"},
        {R"({"start": "2013-03-23T12:00:00Z", "start_us": 1364040000000001})",
         "\"start\" and \"start_us\" give different times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(dir.file("station.json")) << c.text;
        const Outcome r = kirva({"stamp", capture(), dir.file("out.wav"), "--gps-channel", "2",
                                 "--station", dir.file("station.json")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("kirva: " + dir.file("station.json") + ": " + c.message, 0), 0u)
            << r.err;
        EXPECT_FALSE(fs::exists(dir.file("out.wav")));
    }
    // The same start in both forms is taken.
    std::ofstream(dir.file("station.json"))
        << R"({"start": "2013-03-23T12:00:00Z", "start_us": 1364040000000000})";
    const Outcome r = kirva({"stamp", capture(), dir.file("out.wav"), "--gps-channel", "2",
                             "--station", dir.file("station.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("start 2013-03-23T12:00:00.000000Z"), std::string::npos) << r.out;
}

}  // namespace
