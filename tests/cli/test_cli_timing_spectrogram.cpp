// `kirva timing` and `kirva spectrogram` end to end: the built program runs on captures with a
// GPS channel and on station recordings made with the library; its JSON is read with a JSON
// parser and its pictures with cairo's PNG reader.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kirva.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kirva::test::TempDir;
using nlohmann::json;

// Holds what one run of a program left behind: the status from run_program's shell_status, and the
// full text of its standard output and standard error.
struct Outcome {
    int status = -1;  // exit status, or 128 + the signal that ended the program
    std::string out, err;
};

// Runs a program with its output and errors in files (no pipe to fill up).
Outcome run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
    // Both capture files go in the test's own folder and start with a dot, which keeps them apart
    // from the recordings that tests name and list.
    const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
    // argv[0] is the program path. The caller's arguments follow it unchanged.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const kirva::test::ProgramResult r = kirva::test::run_program(argv, out, err);
    // The capture files are removed once their text has been read. A listing of the folder after a
    // run then shows only what the program itself made, which the error tests compare.
    fs::remove(out);
    fs::remove(err);
    // Only the status and the two texts leave this function; the ProgramResult is dropped.
    return {r.shell_status(), r.out, r.err};
}

// Every subcommand test calls the built command-line program through this. The arguments begin
// with the subcommand name.
Outcome kirva(const std::vector<std::string>& args, const TempDir& dir) {
    return run(KIRVA_CLI, args, dir);
}

// A raw capture by `kirva simulate`.
void make_capture(const std::string& path, const std::vector<std::string>& options,
                  const TempDir& dir) {
    // simulate takes the output path first, then options such as --seconds, --ppm and
    // --gps-channel.
    std::vector<std::string> args{"simulate", path};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome r = run(KIRVA_CLI, args, dir);
    // An ASSERT inside a helper ends only the helper. The test is still marked failed, and the
    // program's error text is shown.
    ASSERT_EQ(r.status, 0) << r.err;
}

// A capture by the tests' own tool, for the receiver faults simulate does not render (bursts
// labelled with a wrong time, bursts dropped by pulse number); the GPS on channel 1.
void fixture_capture(const std::string& path, const std::vector<std::string>& options,
                     const TempDir& dir) {
    // The fixture tool takes the output path as its first argument, with no subcommand before it.
    std::vector<std::string> args{path};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome r = run(KIRVA_MAKE_CAPTURE, args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Files in the folder other than the ones the test made itself.
std::vector<std::string> listing(const TempDir& dir) {
    std::vector<std::string> names;
    // directory_iterator gives entries in no fixed order. Sorting the names lets two listings be
    // compared with ==.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A PNG read back with cairo's reader.
struct Png {
    // When a PNG cannot be read, cairo returns an error surface rather than null. So there is
    // always a surface to destroy, and ok() must be checked before reading size or pixels.
    explicit Png(const std::string& path)
        : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    // The object owns the surface and releases it exactly once, here.
    ~Png() { cairo_surface_destroy(surface); }
    bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface); }
    int height() const { return cairo_image_surface_get_height(surface); }
    // 0xRRGGBB of a pixel.
    uint32_t at(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        // Rows are stride bytes apart, and stride can exceed 4 × width, so the row start comes
        // from the stride. Each 32-bit pixel, in native byte order, holds alpha in its top byte
        // and red, green, blue below; the mask drops alpha.
        return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] &
               0xffffff;
    }
    cairo_surface_t* surface;
};

// These three take one channel out of a 0xRRGGBB value; for example, red(0x1F4D9E) is 31.
int red(uint32_t c) { return static_cast<int>(c >> 16 & 0xff); }
int green(uint32_t c) { return static_cast<int>(c >> 8 & 0xff); }
int blue(uint32_t c) { return static_cast<int>(c & 0xff); }
// Text, frame and background are grey; the colour map's cells are not.
bool coloured(uint32_t c) {
    // A pixel counts as coloured when its largest and smallest channels differ by more than 30.
    // Grey (128,128,128) differs by 0; a cell such as (68,1,84) differs by 83.
    return std::max({red(c), green(c), blue(c)}) - std::min({red(c), green(c), blue(c)}) > 30;
}
bool near(uint32_t c, int r, int g, int b) {
    // Each channel may differ by up to 3, which absorbs rounding in drawn colours. (33,75,160)
    // matches (31,77,158), but (35,77,158) does not.
    return std::abs(red(c) - r) <= 3 && std::abs(green(c) - g) <= 3 && std::abs(blue(c) - b) <= 3;
}

// A station recording at 5512.5 Hz with a stored PPS table.
void write_station(const std::string& path, const std::vector<KirvaPPS>& marks, int64_t n_frames,
                   double rate) {
    // The info starts zeroed, so every field the test leaves unset is zero.
    KirvaFileInfo info{};
    info.sample_rate = rate;
    info.n_channels = 1;
    info.start = 1364042100000000;
    // snprintf bounds the code to the array and always ends it with a null.
    std::snprintf(info.station_code, sizeof info.station_code, "BEHUMA");
    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, &error);
    // On failure, the library's error message is shown if it gave one.
    ASSERT_NE(file, nullptr) << (error ? error->message : "");
    // One block of 4096 silent mono frames is reused for every write.
    std::vector<short> silence(4096, 0);
    // Frames go out in blocks of at most 4096. For example, 61 × 5513 = 336293 frames make 82 full
    // blocks and a last block of 421.
    for (int64_t done = 0; done < n_frames;) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(4096, n_frames - done));
        ASSERT_EQ(kirva_write_short(file, silence.data(), n), n);
        done += n;
    }
    // Marks are written after all frames, in the order the caller gives, so a test can store a
    // table that is out of order. Close must succeed for the file to count as written.
    ASSERT_EQ(kirva_write_pps(file, marks.data(), static_cast<int32_t>(marks.size())),
              static_cast<int32_t>(marks.size()));
    ASSERT_EQ(kirva_close_file(file), 0);
}

// ---- timing ----------------------------------------------------------------------------------

constexpr const char* kCaptureName = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";

class TimingCapture : public ::testing::Test {
protected:
    // The 40 s capture is made once and shared by every test in the suite through dir_. Tests
    // write their pictures beside it and must leave the capture itself unchanged.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // 23 ppm fast sound card; the burst after pulse 20 is not sent, so that second has no mark.
        make_capture(dir_->file(kCaptureName),
                     {"--seconds", "40", "--ppm", "23", "--drop", "20", "--channels", "2",
                      "--gps-channel", "1"},
                     *dir_);
    }
    // dir_ is reset after the delete, so nothing later can reach the deleted folder.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
// The static folder pointer stays null until SetUpTestSuite runs.
TempDir* TimingCapture::dir_ = nullptr;

TEST_F(TimingCapture, JsonShowsTheDriftAndTheRemovedMarkAsOneMissingSecond) {
    // With --json, the output is a JSON array holding one object per file given.
    const Outcome r =
        kirva({"timing", dir_->file(kCaptureName), "--gps-channel", "1", "--json"}, *dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const json all = json::parse(r.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 1u);
    const json& t = all[0];
    // Each listed key must be present, whatever its value. Only some of the values are checked
    // below.
    for (const char* key :
         {"path", "kind", "marks_source", "nominal_rate", "fit_rate", "fit_ppm", "fit_start",
          "fit_start_us", "stated_start", "stated_start_us", "start_offset_us",
          "fit_residual_rms_us", "fit_residual_max_us", "fit_marks", "fit_used", "fit_outliers",
          "fit_missing_s", "fit_out_of_order", "gaps"})
        EXPECT_TRUE(t.contains(key)) << key;
    EXPECT_EQ(t["kind"], "wav");
    EXPECT_EQ(t["marks_source"], "decoded");
    EXPECT_DOUBLE_EQ(t["nominal_rate"].get<double>(), 48000.0);
    // The fit must land within 0.5 ppm of the 23 ppm given to simulate.
    EXPECT_NEAR(t["fit_ppm"].get<double>(), 23.0, 0.5);
    // 48000 × (1 + 23e-6) = 48001.104 Hz. The 0.03 Hz tolerance is about 0.6 ppm at this rate.
    EXPECT_NEAR(t["fit_rate"].get<double>(), 48000.0 * (1 + 23e-6), 0.03);
    // The unsent burst after pulse 20 leaves exactly one second without a mark.
    EXPECT_EQ(t["fit_missing_s"], 1);
    EXPECT_EQ(t["fit_outliers"], 0);
    EXPECT_EQ(t["fit_out_of_order"], 0);
    // With no outliers and none out of order, every mark found is used.
    EXPECT_EQ(t["fit_marks"], t["fit_used"]);
    // The first pulse is 0.1 s after frame 0 at 12:35:19 UTC.
    EXPECT_NEAR(t["fit_start_us"].get<double>(), 1364042118900000.0, 200.0);
    // Only the first 20 characters are compared, so the fraction of the second may vary.
    EXPECT_EQ(t["fit_start"].get<std::string>().substr(0, 20), "2013-03-23T12:35:18.");
    EXPECT_LT(t["fit_residual_rms_us"].get<double>(), 25.0);
    // One gap entry covers the single missing second.
    ASSERT_EQ(t["gaps"].size(), 1u);
    EXPECT_EQ(t["gaps"][0]["seconds"], 1);
    EXPECT_EQ(t["gaps"][0]["after"], "2013-03-23T12:35:38.000000Z");  // pulse 19
}

TEST_F(TimingCapture, TextSaysTheSameInAlignedLines) {
    const Outcome r = kirva({"timing", dir_->file(kCaptureName), "--gps-channel", "1"}, *dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("missing seconds: 1 (1 after 12:35:38)"), std::string::npos) << r.out;
    // The labels are padded so that the values start in one column. The spaces are therefore part
    // of the expected text.
    EXPECT_NE(r.out.find("nominal rate:    48000 Hz"), std::string::npos) << r.out;
    // Only the sign and the whole ppm are fixed; the decimals vary with the fit.
    EXPECT_NE(r.out.find("deviation:       +23."), std::string::npos) << r.out;
}

TEST_F(TimingCapture, PlotHasTheRequestedSizeMarksAndTheGap) {
    const std::string png = dir_->file("timing.png");
    const Outcome r = kirva({"timing", dir_->file(kCaptureName), "--gps-channel", "1", "--plot",
                             png, "--width", "900", "--height", "450"},
                            *dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const Png picture(png);
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture.width(), 900);
    EXPECT_EQ(picture.height(), 450);
    // used counts pixels, while gap_columns counts columns.
    long used = 0, gap_columns = 0;
    for (int x = 0; x < picture.width(); ++x) {
        bool gap = false;
        // Only rows from a quarter to three quarters of the height are searched. At 450 pixels
        // that is rows 112 to 336.
        for (int y = picture.height() / 4; y < picture.height() * 3 / 4; ++y) {
            const uint32_t c = picture.at(x, y);
            used += near(c, 31, 77, 158);  // a used mark's dot
            // A column counts once for the gap, however many light-red pixels it holds.
            gap = gap || near(c, 255, 209, 209);
        }
        gap_columns += gap;
    }
    // 39 used marks (40 seconds less the dropped one), at least three pixels each, means more than
    // 117 matching pixels.
    EXPECT_GT(used, 39 * 3);  // every used mark leaves a few pixels
    // The two seconds between the marks around the missing one, of about 40 s on about 850
    // pixels: a band some 42 pixels wide.
    EXPECT_GT(gap_columns, 30);
    // The bounds of 30 and 55 columns bracket the expected band of about 42.
    EXPECT_LT(gap_columns, 55);
}

TEST(Timing, StoredMarksWithAnOutlierAMarkOutOfOrderAndARemovedMark) {
    TempDir dir;
    // The nominal rate is 5512.5 Hz. The marks follow a card running 10 ppm fast, at 5512.555125
    // Hz.
    const double rate = 5512.5;
    const double true_rate = rate * (1 + 10e-6);
    std::vector<KirvaPPS> marks;
    // For each of 60 seconds, the position rounds 1000 + k × true_rate to a whole frame, and the
    // time advances 1 s from the first label.
    for (int k = 0; k < 60; ++k) {
        // Skipping k = 40 leaves one second with no mark.
        if (k == 40) continue;  // removed
        KirvaPPS m{std::llround(1000 + k * true_rate), 1364042101000000 + k * 1000000LL};
        if (k == 20) m.time += 5000;  // 5 ms off: an outlier
        marks.push_back(m);
        // An extra mark goes in right after k = 30, ten frames and one second earlier, so it sits
        // out of order in the table. That gives 59 + 1 = 60 marks.
        if (k == 30) marks.push_back({m.position - 10, m.time - 1000000});  // out of order
    }
    const std::string path = dir.file("station.wav");
    // 336293 frames reach past the last mark, which lies near 1000 + 59 × 5512.56 ≈ 326241.
    write_station(path, marks, 61 * 5513, rate);

    const Outcome r = kirva({"timing", path, "--json"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json t = json::parse(r.out).at(0);
    EXPECT_EQ(t["kind"], "station");
    EXPECT_EQ(t["marks_source"], "stored");
    // 60 marks are stored; one outlier and one out of order are set aside, leaving 58 used.
    EXPECT_EQ(t["fit_marks"], 60);
    EXPECT_EQ(t["fit_outliers"], 1);
    EXPECT_EQ(t["fit_out_of_order"], 1);
    EXPECT_EQ(t["fit_used"], 58);
    EXPECT_NEAR(t["fit_ppm"].get<double>(), 10.0, 0.2);
    // The removed mark is a missing second; the outlier's second has a mark, however wrong.
    EXPECT_GE(t["fit_missing_s"].get<int>(), 1);
    bool removed_found = false;
    // At least one gap must begin at the second before the removed mark.
    for (const json& g : t["gaps"])
        removed_found = removed_found || g["after"] == "2013-03-23T12:35:40.000000Z";
    EXPECT_TRUE(removed_found) << t["gaps"].dump();

    // Against another nominal rate the same marks show another deviation.
    const Outcome other = kirva({"timing", path, "--json", "--nominal-rate", "5512"}, dir);
    ASSERT_EQ(other.status, 0) << other.err;
    // Against 5512 Hz, the same true rate gives (5512.555125 / 5512 − 1) × 1e6 ≈ 100.7 ppm,
    // against about 10 ppm at 5512.5.
    EXPECT_NEAR(json::parse(other.out).at(0)["fit_ppm"].get<double>(), (true_rate / 5512 - 1) * 1e6,
                0.2);

    // The outlier and the mark out of order are drawn, the outlier beyond the axis.
    const std::string png = dir.file("stored.png");
    // No size is given, so the plot is drawn at its default size.
    ASSERT_EQ(kirva({"timing", path, "--plot", png}, dir).status, 0);
    const Png picture(png);
    ASSERT_TRUE(picture.ok());
    long outlier = 0, out_of_order = 0;
    // The whole picture is scanned, legend included.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            outlier += near(picture.at(x, y), 214, 38, 41);
            out_of_order += near(picture.at(x, y), 230, 128, 13);
        }
    // Each threshold assumes about ten pixels for each of the two drawn symbols: the legend's and
    // the mark's.
    EXPECT_GT(outlier, 10 + 10);       // the legend's cross and the mark's triangle
    EXPECT_GT(out_of_order, 10 + 10);  // the legend's diamond and the mark's
}

TEST(Timing, ErrorsNameTheFileSetTheStatusAndWriteNothing) {
    TempDir dir;
    const std::string capture = dir.file(kCaptureName);
    make_capture(capture, {"--seconds", "3", "--channels", "2", "--gps-channel", "1"}, dir);
    // This file is named like a station recording but holds only text.
    std::ofstream(dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav")) << "not a sound file\n";
    const std::string png = dir.file("out.png");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // In these cases, misuse of arguments gives status 2, and a file that cannot be read or
    // analysed gives status 1.
    const std::vector<Case> cases = {
        {"missing file",
         {"timing", dir.file("none.wav"), "--plot", png},
         1,
         "kirva: " + dir.file("none.wav") + ": "},
        {"not a WAV",
         {"timing", dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav"), "--gps-channel", "1",
          "--plot", png},
         1,
         "SYS002.wav: "},
        {"GPS channel beyond the recording",
         {"timing", capture, "--gps-channel", "3", "--plot", png},
         1,
         "GPS channel 3 is not in the recording (2 channels)"},
        {"channel without GPS",
         {"timing", capture, "--gps-channel", "2", "--plot", png},
         1,
         "no PPS marks found on channel 2"},
        {"raw capture without stored marks",
         {"timing", capture, "--plot", png},
         1,
         "no PPS marks stored"},
        {"two files for one plot",
         {"timing", capture, capture, "--gps-channel", "1", "--plot", png},
         2,
         "--plot draws one recording"},
        {"plot over the recording",
         {"timing", capture, "--gps-channel", "1", "--plot", capture},
         1,
         "is the recording itself"},
        {"no file", {"timing"}, 2, ""},
    };
    // The listing is taken once before all cases. Each case must leave the same names: no picture
    // and no partial output.
    const auto before = listing(dir);
    const auto size = fs::file_size(capture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = kirva(c.args, dir);
        EXPECT_EQ(r.status, c.status);
        // For "no file" the message is empty, and find("") matches at 0, so only that case's
        // status is really tested.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A failure prints nothing on standard output.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(listing(dir), before);
        // The capture's size must not change, which matters most when the plot path names the
        // capture itself.
        EXPECT_EQ(fs::file_size(capture), size);
    }
}

TEST(Timing, JsonKeepsGoingPastAFailedFileAndReportsIt) {
    TempDir dir;
    const std::string capture = dir.file(kCaptureName);
    make_capture(capture, {"--seconds", "4", "--channels", "1", "--gps-channel", "1"}, dir);
    // gone.wav comes first, so its failed entry must not stop the good file that follows.
    const Outcome r =
        kirva({"timing", dir.file("gone.wav"), capture, "--gps-channel", "1", "--json"}, dir);
    // The status is 1 although one file worked, yet standard output is still a valid JSON array
    // covering both files.
    EXPECT_EQ(r.status, 1);
    const json all = json::parse(r.out);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["path"], dir.file("gone.wav"));
    EXPECT_FALSE(all[0]["error"].get<std::string>().empty());
    EXPECT_EQ(all[1]["path"], capture);
    // A 4 s capture must give at least three marks.
    EXPECT_GE(all[1]["fit_marks"].get<int>(), 3);
}

// ---- timing: receiver glitches, calibrated files, refusals, the table --------------------------

// Captures whose GPS receiver labels some pulses with a wrong time, as receivers do: each must
// give the card's true drift, set aside exactly the wrong marks, and count as missing only
// the seconds without a pulse.
TEST(TimingGlitches, WrongTimeLabelsAreSetAsideWithoutMovingTheRate) {
    TempDir dir;
    // 1024 weeks in seconds: 1024 × 7 × 86400 = 619315200.
    constexpr long kWeekRollover = 1024L * 7 * 86400;
    struct Case {
        const char* name;
        std::string wrong;  // --wrong-time
        std::vector<std::string> more;
        int outliers, out_of_order, missing;
    };
    // Bursts are counted from 0, as "2:3600" for the third burst shows. Each entry is
    // pulse:seconds, and entries are separated by commas.
    const Case cases[] = {
        {"third burst an hour ahead", "2:3600", {}, 1, 0, 0},
        {"one burst a day ahead", "15:86400", {}, 1, 0, 0},
        {"a date 1024 weeks back", "10:-" + std::to_string(kWeekRollover), {}, 1, 0, 0},
        {"a run of four stale times", "20:-1,21:-2,22:-3,23:-4", {}, 0, 4, 0},
        {"first burst an hour ahead", "0:3600", {}, 1, 0, 0},
        {"last burst a day behind", "29:-86400", {}, 1, 0, 0},
        {"two labels swapped", "12:1,13:-1", {}, 2, 0, 0},
        {"two bursts 5 s ahead and one burst lost", "5:5,20:5", {"--drop-burst", "25"}, 2, 0, 1},
    };
    // Every case rewrites the same capture path before running timing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string capture = dir.file(kCaptureName);
        std::vector<std::string> options{"--seconds",  "30", "--ppm",        "23",
                                         "--channels", "1",  "--wrong-time", c.wrong};
        options.insert(options.end(), c.more.begin(), c.more.end());
        fixture_capture(capture, options, dir);
        const Outcome r = kirva({"timing", capture, "--gps-channel", "1", "--json"}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const json t = json::parse(r.out).at(0);
        // Every kind of wrong label must leave the fitted drift within 0.5 ppm of 23.
        EXPECT_NEAR(t["fit_ppm"].get<double>(), 23.0, 0.5);
        EXPECT_EQ(t["fit_outliers"], c.outliers);
        EXPECT_EQ(t["fit_out_of_order"], c.out_of_order);
        EXPECT_EQ(t["fit_missing_s"], c.missing);
        // fit_used is the marks less both kinds set aside. For "two labels swapped" that is marks
        // − 2 − 0.
        EXPECT_EQ(t["fit_used"].get<int>(),
                  t["fit_marks"].get<int>() - c.outliers - c.out_of_order);
        // There is a gap entry only when a second is missing. The lost burst gives exactly one.
        EXPECT_EQ(t["gaps"].size(), c.missing > 0 ? 1u : 0u);
        // Frame 0 lies 0.1 s (and a frame) before the first pulse at 12:35:19.
        EXPECT_NEAR(t["fit_start_us"].get<double>(), 1364042118900000.0, 200.0);
    }
}

TEST(TimingGlitches, CalibratedFileStillShowsItsCardsDrift) {
    TempDir dir;
    const std::string capture = dir.file(kCaptureName);
    // A 20 s capture from a card running 480 ppm fast, with GPS on channel 1.
    fixture_capture(capture, {"--seconds", "20", "--ppm", "480", "--channels", "2"}, dir);
    const std::string station = dir.file("station.wav");
    const Outcome stamped =
        kirva({"stamp", capture, station, "--gps-channel", "1", "--calibrate"}, dir);
    ASSERT_EQ(stamped.status, 0) << stamped.err;
    // The stamp report includes the card's deviation.
    EXPECT_NE(stamped.out.find("+480."), std::string::npos) << stamped.out;

    const Outcome r = kirva({"timing", station, "--json"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json t = json::parse(r.out).at(0);
    // The file states 48000 × 1.00048 = 48023.04 Hz.
    EXPECT_NEAR(t["stated_rate"].get<double>(), 48000 * (1 + 480e-6), 0.05);
    EXPECT_EQ(t["nominal_rate"].get<double>(), 48000.0);
    // Measured against the nominal 48000 Hz, the fit still shows the card's 480 ppm.
    EXPECT_NEAR(t["fit_ppm"].get<double>(), 480.0, 1.0);
    // Against the rate the file states, the fit shows nothing, as asked.
    const Outcome against_stated = kirva({"timing", station, "--json", "--nominal-rate",
                                          std::to_string(t["stated_rate"].get<double>())},
                                         dir);
    ASSERT_EQ(against_stated.status, 0) << against_stated.err;
    // to_string prints six decimals: 1e-6 Hz, or about 2e-5 ppm at this rate, well inside the 0.01
    // ppm tolerance.
    EXPECT_NEAR(json::parse(against_stated.out).at(0)["fit_ppm"].get<double>(), 0.0, 0.01);

    // --table: a header and one line per file, a failed file's line without figures.
    const Outcome table = kirva({"timing", station, dir.file("gone.wav"), capture, "--table"}, dir);
    // Any failed file sets status 1, even with a table printed.
    EXPECT_EQ(table.status, 1);
    std::istringstream lines(table.out);
    std::vector<std::vector<std::string>> rows;
    // Each line is split into whitespace-separated words, so column widths and padding do not
    // matter.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        rows.emplace_back(std::istream_iterator<std::string>(words),
                          std::istream_iterator<std::string>());
    }
    // A header plus one line for each of the three files.
    ASSERT_EQ(rows.size(), 4u) << table.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"path", "fit_marks", "fit_ppm",
                                                 "fit_residual_rms_us", "fit_outliers",
                                                 "fit_missing_s", "fit_ppm_stderr", "fit_steps"}));
    ASSERT_EQ(rows[1].size(), 8u);
    EXPECT_EQ(rows[1][0], station);
    // A 20 s capture gives 20 marks.
    EXPECT_EQ(rows[1][1], "20");
    EXPECT_NEAR(std::stod(rows[1][2]), 480.0, 1.0);
    EXPECT_LT(std::stod(rows[1][3]), 15.0);
    EXPECT_EQ(rows[1][4], "0");
    EXPECT_EQ(rows[1][5], "0");
    // The same standard error as --json gives, to the table's four places.
    const double ppm_stderr = t["fit_ppm_stderr"].get<double>();
    EXPECT_GT(ppm_stderr, 0.0);
    // 0.00005 is half of the fourth decimal, the rounding the table applies.
    EXPECT_NEAR(std::stod(rows[1][6]), ppm_stderr, 0.00005);
    EXPECT_EQ(rows[1][7], "0");
    // A missing file gets a dash in every column after its path.
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{dir.file("gone.wav"), "-", "-", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(rows[3][0], capture);  // no stored marks: a failed line too
    EXPECT_EQ(rows[3][1], "-");
    // The reason behind the capture's dash line goes to standard error.
    EXPECT_NE(table.err.find("no PPS marks stored"), std::string::npos) << table.err;
}

TEST(TimingGlitches, MarksThatGiveNoTrustworthyRateAreRefusedAndNothingIsWritten) {
    TempDir dir;
    const std::string capture = dir.file(kCaptureName);
    // Six marks, four of them wrong each in its own way: no line holds half of them.
    fixture_capture(
        capture, {"--seconds", "6", "--channels", "2", "--wrong-time", "1:3600,2:7200,3:100,4:-55"},
        dir);
    // The same refusal prefix is expected from stamp, from timing's text and from its JSON.
    const std::string refusal = "the PPS marks do not give a trustworthy rate: ";
    const auto before = listing(dir);
    const Outcome stamped = kirva(
        {"stamp", capture, dir.file("station.wav"), "--gps-channel", "1", "--calibrate"}, dir);
    EXPECT_EQ(stamped.status, 1);
    // The message names the program, the file, the refusal and how many marks agree.
    EXPECT_NE(stamped.err.find("kirva: " + capture + ": " + refusal + "only 2 of 6 marks agree"),
              std::string::npos)
        << stamped.err;
    // A refused stamp creates no station file.
    EXPECT_EQ(listing(dir), before);
    // Without --calibrate the marks are only stored, as decoded.
    EXPECT_EQ(kirva({"stamp", capture, dir.file("station.wav"), "--gps-channel", "1"}, dir).status,
              0);

    // timing decodes the same marks from the raw capture, refuses them, and prints no text.
    const Outcome timing = kirva({"timing", capture, "--gps-channel", "1"}, dir);
    EXPECT_EQ(timing.status, 1);
    EXPECT_TRUE(timing.out.empty()) << timing.out;
    EXPECT_NE(timing.err.find(refusal), std::string::npos) << timing.err;
    // The stored marks in station.wav are refused the same way. The JSON entry carries an error
    // instead of figures.
    const Outcome as_json = kirva({"timing", dir.file("station.wav"), "--json"}, dir);
    EXPECT_EQ(as_json.status, 1);
    // rfind(refusal, 0) == 0 tests that the error begins with the refusal.
    EXPECT_EQ(json::parse(as_json.out).at(0)["error"].get<std::string>().rfind(refusal, 0), 0u);
}

// ---- timing: steps of the receiver's clock, uncertainty, present pulses ----------------------

TEST(TimingSteps, AStepIsShownInTextAndJsonAndBothSidesAreUsed) {
    TempDir dir;
    const std::string capture = dir.file(kCaptureName);
    // From pulse 20 on, every burst a second ahead (a leap second applied late); pulse 7's
    // burst an hour ahead.
    std::string wrong = "7:3600";
    // This builds "7:3600,20:1,21:1,…,39:1": the 20 bursts from pulse 20 on are each a second
    // ahead.
    for (int k = 20; k < 40; ++k) wrong += "," + std::to_string(k) + ":1";
    fixture_capture(capture, {"--seconds", "40", "--ppm", "23", "--wrong-time", wrong}, dir);

    const Outcome j = kirva({"timing", capture, "--gps-channel", "1", "--json"}, dir);
    ASSERT_EQ(j.status, 0) << j.err;
    const json t = json::parse(j.out).at(0);
    // 40 marks, with only the hour-ahead one an outlier. All 39 others are used, though the last
    // 20 sit a second off.
    EXPECT_EQ(t["fit_marks"], 40);
    EXPECT_EQ(t["fit_used"], 39);
    EXPECT_EQ(t["fit_outliers"], 1);
    EXPECT_EQ(t["fit_missing_s"], 0);  // the hour-ahead label's pulse is in its place
    EXPECT_EQ(t["gaps"].size(), 0u);
    EXPECT_NEAR(t["fit_ppm"].get<double>(), 23.0, 0.5);
    EXPECT_NEAR(t["fit_start_us"].get<double>(), 1364042118900000.0, 200.0);
    // The one-second shift from pulse 20 on is reported as exactly one step.
    ASSERT_EQ(t["fit_steps"].size(), 1u);
    const json& step = t["fit_steps"][0];
    EXPECT_EQ(step["seconds"], 1);
    EXPECT_EQ(step["at"].get<std::string>().substr(0, 17), "2013-03-23T12:35:");
    EXPECT_NEAR(step["at_us"].get<double>(), 1364042139000000.0, 200.0);
    // The step lies between 19.9 × 48000 = 955200 and 20.2 × 48000 = 969600 frames.
    EXPECT_GT(step["position"].get<double>(), 19.9 * 48000);
    EXPECT_LT(step["position"].get<double>(), 20.2 * 48000);
    // 40 marks on whole frames know the rate to a tenth of a ppm or so.
    EXPECT_GT(t["fit_ppm_stderr"].get<double>(), 0.0);
    EXPECT_LT(t["fit_ppm_stderr"].get<double>(), 0.5);
    // The rate is 48000 × (1 + ppm × 1e-6), so one ppm is 0.048 Hz. The rate's standard error is
    // therefore 0.048 × the ppm's.
    EXPECT_NEAR(t["fit_rate_stderr"].get<double>(), t["fit_ppm_stderr"].get<double>() * 0.048,
                1e-6);
    EXPECT_GT(t["fit_start_stderr_us"].get<double>(), 0.0);

    const Outcome text = kirva({"timing", capture, "--gps-channel", "1"}, dir);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("time steps:      +1 s at 2013-03-23T12:35:"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("uncertainty:     \u00b1"), std::string::npos) << text.out;
    // The trailing newline pins the count at exactly 0.
    EXPECT_NE(text.out.find("missing seconds: 0\n"), std::string::npos) << text.out;
}

TEST(TimingSteps, FewMarksHaveNoKnownUncertaintyAndTiesAreRefused) {
    TempDir dir;
    const double rate = 5512.5;
    const std::string two = dir.file("two.wav");
    // Two marks, one second and 5513 frames apart.
    write_station(two, {{1000, 1364042101000000}, {6513, 1364042102000000}}, 8000, rate);
    const Outcome j = kirva({"timing", two, "--json"}, dir);
    ASSERT_EQ(j.status, 0) << j.err;
    const json t = json::parse(j.out).at(0);
    // Two marks fix a line exactly and leave nothing to estimate an error from. JSON gives null
    // for both figures.
    EXPECT_TRUE(t["fit_ppm_stderr"].is_null());
    EXPECT_TRUE(t["fit_start_stderr_us"].is_null());
    const Outcome text = kirva({"timing", two}, dir);
    EXPECT_NE(text.out.find("uncertainty:     unknown"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("time steps:      none"), std::string::npos) << text.out;

    // Every other label two seconds ahead: two lines of 20, neither a step.
    std::vector<KirvaPPS> marks;
    // Even k lie on one line and odd k on a line two seconds higher, which puts 20 marks on each.
    for (int k = 0; k < 40; ++k)
        marks.push_back({std::llround(1000 + k * rate),
                         1364042101000000 + k * 1000000LL + (k % 2) * 2000000LL});
    const std::string tie = dir.file("tie.wav");
    // 41 × 5513 = 226033 frames hold the last mark, near 1000 + 39 × 5512.5 ≈ 215988.
    write_station(tie, marks, 41 * 5513, rate);
    const Outcome refused = kirva({"timing", tie}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the PPS marks do not give a trustworthy rate: two lines of time "
                               "against position hold 20 marks each"),
              std::string::npos)
        << refused.err;
}

TEST(TimingSteps, StampCalibrateRefusesARateKnownTooRoughly) {
    TempDir dir;
    const std::string capture = dir.file(kCaptureName);
    // Six marks on whole frames leave the rate open by some 1.4 ppm.
    fixture_capture(capture, {"--seconds", "6", "--ppm", "23", "--channels", "2"}, dir);
    const std::string station = dir.file("station.wav");
    const auto before = listing(dir);
    // The same marks fail the default limit on the rate's uncertainty.
    const Outcome refused =
        kirva({"stamp", capture, station, "--gps-channel", "1", "--calibrate"}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the PPS marks do not give a trustworthy rate: its standard "
                               "error is "),
              std::string::npos)
        << refused.err;
    // The refusal names the option that loosens the limit.
    EXPECT_NE(refused.err.find("--max-rate-uncertainty"), std::string::npos) << refused.err;
    // The refused stamp writes nothing.
    EXPECT_EQ(listing(dir), before);

    // With the limit set to 3, the same marks pass, and the report marks the rate calibrated.
    const Outcome looser = kirva({"stamp", capture, station, "--gps-channel", "1", "--calibrate",
                                  "--max-rate-uncertainty", "3"},
                                 dir);
    ASSERT_EQ(looser.status, 0) << looser.err;
    EXPECT_NE(looser.out.find("(calibrated)"), std::string::npos) << looser.out;

    // Zero, a negative value and nan are each rejected as usage errors with status 2, and no
    // output file appears.
    for (const char* bad : {"0", "-1", "nan"}) {
        SCOPED_TRACE(bad);
        const Outcome usage = kirva({"stamp", capture, dir.file("other.wav"), "--gps-channel", "1",
                                     "--calibrate", "--max-rate-uncertainty", bad},
                                    dir);
        EXPECT_EQ(usage.status, 2);
        EXPECT_FALSE(fs::exists(dir.file("other.wav")));
    }
    // stamp's help lists the option.
    const Outcome help = kirva({"stamp", "--help"}, dir);
    EXPECT_NE(help.out.find("--max-rate-uncertainty"), std::string::npos);
}

// ---- spectrogram -------------------------------------------------------------------------

// The plot area's rows in one pixel column: the run of coloured pixels.
struct Run1D {
    // -1 in both fields means no coloured run was found.
    int first = -1, last = -1;
};
Run1D coloured_rows(const Png& p, int x) {
    Run1D run;
    // The scan runs from the top. The first coloured pixel opens the run and the first grey one
    // after it closes it; coloured pixels further down the column are ignored.
    for (int y = 0; y < p.height(); ++y) {
        if (!coloured(p.at(x, y))) {
            if (run.first >= 0) break;
            continue;
        }
        if (run.first < 0) run.first = y;
        run.last = y;
    }
    return run;
}

// Frequency, on the axis's scale, of the brightest row of column x, given the axis's range.
double loudest_frequency(const Png& p, int x, double f_lo, double f_hi) {
    const Run1D area = coloured_rows(p, x);
    // The run must span more than 50 rows to count as the plot area rather than a stray pixel.
    EXPECT_GT(area.last - area.first, 50);
    int best = area.first;
    int best_value = -1;
    for (int y = area.first; y <= area.last; ++y) {
        const int v = red(p.at(x, y)) + green(p.at(x, y));  // viridis grows brighter in both
        // Only a strictly larger value replaces the best, so on a tie the upper row wins.
        if (v > best_value) {
            best_value = v;
            best = y;
        }
    }
    const double rows = area.last - area.first + 1;
    // The row's centre is mapped linearly, with the top row at f_hi. For example, a run over rows
    // 100..399 (300 rows) with the best at 212 gives 4000 − 112.5 / 300 × 4000 = 2500 Hz on a
    // 0–4000 axis.
    return f_hi - (best - area.first + 0.5) / rows * (f_hi - f_lo);
}

class SpectrogramCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The capture is shared by every test in the suite. Sampling at 8000 Hz puts 4000 Hz at
        // the top of the audio axis.
        dir_ = new TempDir;
        // BEDOUR: receiver at 49.969 MHz, beacon at 49.970 MHz, so audio 1500 Hz is offset +500.
        make_capture(dir_->file(kCaptureName),
                     {"--seconds", "20", "--rate", "8000", "--channels", "2", "--gps-channel", "2",
                      "--tone", "1500"},
                     *dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* SpectrogramCapture::dir_ = nullptr;

TEST_F(SpectrogramCapture, PictureHasTheRequestedSizeAndTheToneInItsRow) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int width, height;
        double f_lo, f_hi, expected;
    };
    // Each case gives the axis range it asks for and where the tone must appear: 1500 on the audio
    // axis, 500 as an offset from the beacon.
    const std::vector<Case> cases = {
        {"audio axis, whole band", {"--frequency-axis", "audio"}, 640, 480, 0, 4000, 1500},
        {"audio axis, narrow band",
         {"--frequency-axis", "audio", "--band", "1000:2000"},
         800,
         600,
         1000,
         2000,
         1500},
        {"offset from the beacon", {"--band=-1000:1000"}, 1000, 500, -1000, 1000, 500},
        {"offset, largest power per pixel, long window",
         {"--band=0:1000", "--aggregate", "max", "--window", "2048"},
         700,
         700,
         0,
         1000,
         500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string png = dir_->file("s.png");
        std::vector<std::string> args{
            "spectrogram", dir_->file(kCaptureName), "-o",       png,
            "--width",     std::to_string(c.width),  "--height", std::to_string(c.height)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = kirva(args, *dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.empty());
        const Png picture(png);
        ASSERT_TRUE(picture.ok());
        EXPECT_EQ(picture.width(), c.width);
        EXPECT_EQ(picture.height(), c.height);
        // The plot area is taken as 60 % of the height. At 480 pixels that is 288 rows, about 13.9
        // Hz a row on 0–4000.
        const double row_hz = (c.f_hi - c.f_lo) / (c.height * 0.6);
        // The tone is checked in two columns, a quarter and halfway across.
        for (double place : {0.25, 0.5}) {
            const double f =
                loudest_frequency(picture, static_cast<int>(c.width * place), c.f_lo, c.f_hi);
            // The tolerance is the larger of two rows and 8000 / 1024 ≈ 7.8 Hz, one bin of a
            // 1024-point window at 8000 Hz. In the first case that is 27.8 Hz.
            EXPECT_NEAR(f, c.expected, std::max(2.0 * row_hz, 8000.0 / 1024)) << "at " << place;
        }
        // Removing the picture makes each case read only the picture it drew.
        fs::remove(png);
    }
}

TEST_F(SpectrogramCapture, MagmaColoursTheCellsWithItsOwnScale) {
    const std::string png = dir_->file("magma.png");
    ASSERT_EQ(
        kirva({"spectrogram", dir_->file(kCaptureName), "-o", png, "--colormap", "magma"}, *dir_)
            .status,
        0);
    const Png picture(png);
    ASSERT_TRUE(picture.ok());
    long top = 0, bottom = 0, viridis = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            // These count pixels near magma's top colour (252,253,191) and bottom colour (0,0,4).
            top += near(picture.at(x, y), 252, 253, 191);
            bottom += near(picture.at(x, y), 0, 0, 4);
            // Viridis's two ends must not appear anywhere in the picture.
            viridis += near(picture.at(x, y), 253, 231, 37) || near(picture.at(x, y), 68, 1, 84);
        }
    EXPECT_GT(top, 15);  // at least the colour bar's ends
    EXPECT_GT(bottom, 15);
    EXPECT_EQ(viridis, 0);
}

TEST(Spectrogram, StartAndLengthSelectTheStretchAndColumnsFollowTime) {
    TempDir dir;
    // 1000 Hz for the first 10 s, then 2000 Hz for 10 s.
    const double rate = 8000;
    // 20 s at 8000 Hz is 160000 samples.
    std::vector<short> samples(static_cast<size_t>(20 * rate));
    for (size_t i = 0; i < samples.size(); ++i) {
        // The first 80000 samples carry 1000 Hz and the rest 2000 Hz, at amplitude 10000.
        const double f = i < samples.size() / 2 ? 1000.0 : 2000.0;
        samples[i] =
            static_cast<short>(std::lround(10000 * std::sin(2 * std::numbers::pi * f * i / rate)));
    }
    const std::string path = dir.file("RAD_BEIEPE_20130323_1235_BEABCD_SYS001.wav");
    {
        KirvaFileInfo info{};
        info.sample_rate = rate;
        info.n_channels = 1;
        info.start = 1364042100000000;
        // A mono file with a start time and no station code.
        KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(kirva_write_short(file, samples.data(), static_cast<int32_t>(samples.size())),
                  static_cast<int32_t>(samples.size()));
        ASSERT_EQ(kirva_close_file(file), 0);
    }
    const std::string png = dir.file("s.png");
    ASSERT_EQ(
        kirva({"spectrogram", path, "-o", png, "--width", "800", "--height", "400"}, dir).status,
        0);
    {
        const Png whole(png);
        // If columns follow time evenly over 20 s, column 200 of 800 falls at 5 s, in the 1000 Hz
        // half, and column 500 falls at 12.5 s, in the 2000 Hz half.
        EXPECT_NEAR(loudest_frequency(whole, 800 / 4, 0, 4000), 1000, 30);
        EXPECT_NEAR(loudest_frequency(whole, 800 * 5 / 8, 0, 4000), 2000, 30);
    }
    // --start 12 --length 5 covers 12 s to 17 s, all within the 2000 Hz half.
    ASSERT_EQ(kirva({"spectrogram", path, "-o", png, "--start", "12", "--length", "5"}, dir).status,
              0);
    {
        const Png late(png);
        for (double place : {0.15, 0.5, 0.7}) {
            SCOPED_TRACE(place);
            // The columns sit at 180, 600 and 840, as fractions of a width taken as 1200 pixels.
            EXPECT_NEAR(loudest_frequency(late, static_cast<int>(1200 * place), 0, 4000), 2000, 30);
        }
    }
}

// The band of a station recording: by default the beacon +-200 Hz as offsets, --full-band for
// all of it, --audio-hz for a band in audio Hz as sox takes it; a band that misses the beacon
// or the recording says so.
TEST(Spectrogram, BandAroundTheBeaconByDefaultAndInAudioHzOnRequest) {
    TempDir dir;
    // BEDOUR's beacon lies at audio 1000 Hz: a tone of 1100 Hz is +100 Hz from it.
    const std::string capture = dir.file(kCaptureName);
    // A 5 s capture at 8000 Hz with a 1100 Hz tone.
    make_capture(capture, {"--seconds", "5", "--rate", "8000", "--tone", "1100"}, dir);
    const std::string png = dir.file("band.png");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        double f_lo, f_hi;    // the axis, Hz from the beacon
        std::string warning;  // expected on standard error ("" for none)
    };
    // With the beacon at audio 1000 Hz, the full band of 0–4000 becomes −1000..3000 as offsets,
    // and audio 1000:1300 becomes 0..300.
    const std::vector<Case> cases = {
        {"default: the beacon +-200 Hz", {}, -200, 200, ""},
        {"the whole band", {"--full-band"}, -1000, 3000, ""},
        {"audio Hz on the offset axis", {"--band", "1000:1300", "--audio-hz"}, 0, 300, ""},
        {"audio Hz mistaken for offsets", {"--band", "900:1100"}, 900, 1100, "add --audio-hz"},
        {"a band reaching below the recording", {"--band=-1500:500"}, -1000, 500, "reaches beyond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"spectrogram", capture, "-o",       png,
                                      "--width",     "600",   "--height", "500"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = kirva(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // With no warning expected, standard error must be empty. Otherwise it must hold "warning:
        // " and the case's text.
        if (c.warning.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
        // For an empty warning, find("") always matches, so this line tests only the cases that
        // expect one.
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        const Png picture(png);
        ASSERT_TRUE(picture.ok());
        // The tone is checked only when its +100 Hz offset lies on the axis, so the 900:1100 case
        // skips the check.
        if (c.f_lo <= 100 && 100 <= c.f_hi) {
            // The default −200..200 on 300 rows gives 1.33 Hz a row, so there the 7.8 Hz floor
            // sets the tolerance.
            const double row_hz = (c.f_hi - c.f_lo) / (500 * 0.6);
            EXPECT_NEAR(loudest_frequency(picture, 300, c.f_lo, c.f_hi), 100.0,
                        std::max(2.0 * row_hz, 8000.0 / 1024));
        }
        fs::remove(png);
    }
}

TEST_F(SpectrogramCapture, ErrorsNameTheFileSetTheStatusAndWriteNothing) {
    // A fresh folder holds the bad file and any output, apart from the shared capture, so
    // listing(dir) sees only what a case adds.
    TempDir dir;
    const std::string capture = dir_->file(kCaptureName);
    std::ofstream(dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav"))
        << "RIFF but not really\n";
    const std::string png = dir.file("out.png");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // In arguments, a malformed option gives status 2; a file that cannot be read or a request it
    // cannot meet gives status 1.
    const std::vector<Case> cases = {
        {"missing file", {dir.file("none.wav")}, 1, "kirva: " + dir.file("none.wav") + ": "},
        {"not a WAV", {dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav")}, 1, "SYS002.wav: "},
        {"channel beyond the recording",
         {capture, "--channel", "3"},
         1,
         "channel 3 is not in the recording (2 channels)"},
        {"band without a colon", {capture, "--band", "1000"}, 2, "--band"},
        {"band upside down", {capture, "--band", "2000:1000"}, 2, "--band"},
        {"band not numbers", {capture, "--band", "low:high"}, 2, "--band"},
        {"band with three parts", {capture, "--band", "1:2:3"}, 2, "--band"},
        {"band outside the recording",
         {capture, "--frequency-axis", "audio", "--band", "5000:6000"},
         1,
         "lies outside the recording"},
        {"start beyond the end", {capture, "--start", "30"}, 1, "beyond the end"},
        {"overlap as long as the window",
         {capture, "--window", "256", "--overlap", "256"},
         2,
         "--overlap"},
        {"too small a picture", {capture, "--width", "100"}, 2, "--width"},
        {"stretch shorter than a window",
         {capture, "--length", "0.01"},
         1,
         "shorter than one window"},
    };
    const auto before = listing(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -o and its path come before the case's arguments.
        std::vector<std::string> args{"spectrogram", "-o", png};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = kirva(args, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No case may leave a picture or a partial file.
        EXPECT_EQ(listing(dir), before);
    }
    // Drawing over the recording itself is refused and leaves it as it was.
    const auto size = fs::file_size(capture);
    // The output path is the input path.
    const Outcome r = kirva({"spectrogram", capture, "-o", capture}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the recording itself"), std::string::npos) << r.err;
    // The refused output leaves the capture at its old size.
    EXPECT_EQ(fs::file_size(capture), size);
}

TEST_F(SpectrogramCapture, AnOutputThatCannotBeWrittenFailsAndLeavesNothing) {
    TempDir dir;
    // The path names a folder that does not exist, so the output cannot be opened.
    const std::string out = dir.file("no such folder/out.png");
    const Outcome r = kirva({"spectrogram", dir_->file(kCaptureName), "-o", out}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kirva: " + out + ": "), std::string::npos) << r.err;
    // The folder stays empty: no picture, and run's capture files already removed.
    EXPECT_TRUE(listing(dir).empty());
}

}  // namespace

// ---- the drawing and sound modules -------------------------------------------------------------

// Reading subcommands start without the drawing and sound libraries; the pictures load them.
TEST_F(TimingCapture, OnlyThePicturesLoadTheDrawingLibraries) {
    const std::string capture = dir_->file(kCaptureName);
    const std::string png = dir_->file("modules.png");
    struct Case {
        std::vector<std::string> args;
        bool draws;
    };
    const std::vector<Case> cases = {
        {{"--help"}, false},
        {{"info", capture}, false},
        {{"pps", capture, "--gps-channel", "1"}, false},
        {{"timing", capture, "--gps-channel", "1"}, false},
        {{"timing", capture, "--gps-channel", "1", "--plot", png}, true},
        {{"spectrogram", capture, "-o", png}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.draws ? " drawing" : ""));
        // env sets LD_DEBUG=libs for the program. glibc's dynamic loader then reports each library
        // it loads on standard error, which the checks search.
        std::vector<std::string> args{"LD_DEBUG=libs", KIRVA_CLI};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run("/usr/bin/env", args, *dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        // libcairo and kirva-plot.so must appear exactly when the case draws, and be absent
        // otherwise.
        EXPECT_EQ(r.err.find("libcairo") != std::string::npos, c.draws);
        EXPECT_EQ(r.err.find("kirva-plot.so") != std::string::npos, c.draws);
        // No case loads libasound.
        EXPECT_EQ(r.err.find("libasound"), std::string::npos);
    }
}

// A program whose modules are missing still reads; a picture fails with the module it lacks
// named, and leaves nothing behind.
TEST_F(TimingCapture, WithoutItsModulesTheToolboxReadsAndSaysWhatIsMissing) {
    TempDir alone;
    fs::create_directories(alone.file("bin"));
    const std::string program = alone.file("bin/kirva");
    // Only the program itself is copied into the new bin folder; nothing else is put beside it.
    fs::copy_file(KIRVA_CLI, program);
    const std::string capture = dir_->file(kCaptureName);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", capture},
                                                 {"pps", capture, "--gps-channel", "1"},
                                                 {"timing", capture, "--gps-channel", "1"}}) {
        // The reading subcommands still succeed from the lone copy.
        const Outcome r = run(program, args, alone);
        EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
    }
    const std::string png = alone.file("picture.png");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"spectrogram", capture, "-o", png},
          {"timing", capture, "--gps-channel", "1", "--plot", png}}) {
        SCOPED_TRACE(args.front());
        const Outcome r = run(program, args, alone);
        // A drawing subcommand fails with status 1, naming the module it could not load.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot load"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kirva-plot.so"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(png));
    }
    // Afterwards the folder holds only bin: no picture, and run's capture files are gone.
    EXPECT_EQ(listing(alone), std::vector<std::string>{"bin"});
}
