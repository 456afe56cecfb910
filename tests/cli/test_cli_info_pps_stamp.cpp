// `kirva info`, `kirva pps` and `kirva stamp`, run as a station operator runs them: raw
// captures rendered with a GPS channel, the outputs read back with bare libsndfile, the
// library's own reader and a JSON parser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "riff_builder.h"
#include "station_recording.h"
#include "run_program.h"
#include "temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using kirva::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A raw capture's name by the station convention: the library opens it as a plain WAV with
// the metadata of the name.
const std::string kRawName = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";
// Microseconds since the epoch, the start the library takes from kRawName's date and minute; a
// stamp run without calibration or a station file must store exactly this value.
constexpr KirvaTime kNameStart = 1364042100000000;   // 2013-03-23 12:35 UTC
// The first pulse falls 19 whole seconds after kNameStart (1364042119 - 1364042100). Pulse k is
// expected to carry the time (kFirstPulseSecond + k) seconds, so k = 3 gives 1364042122000000 µs.
constexpr long long kFirstPulseSecond = 1364042119;  // UTC second of the first pulse
// The card's clock error given to `simulate --ppm 23`. At a nominal 48000 Hz the card really runs
// at 48000 * 1.000023 = 48001.104 frames a second, which true_position and the calibration test
// build on.
constexpr double kPpm = 23.0;

using Result = kirva::test::ProgramResult;

// The whole file as a string, which lets byte-for-byte comparisons catch any change to an input
// the program must leave alone.
std::string read_text(const std::string& path) { return kirva::test::read_file_text(path); }

// Starts a program with standard output and error going to files in `dir`.
pid_t spawn(const std::vector<std::string>& args, const TempDir& dir) {
    // Returns as soon as the child starts, without waiting, so a test can signal the child before
    // finish() collects it. Every run in `dir` writes the same two file names, so each child here
    // is finished before the next one starts.
    return kirva::test::spawn_program(args, dir.file("stdout.txt"), dir.file("stderr.txt"));
}

// Waits for `pid` and gathers its exit status, the signal that ended it and both captured streams
// into one Result. These are the status, signal, out and err fields the tests check.
Result finish(pid_t pid, const TempDir& dir) {
    return kirva::test::wait_program(pid, dir.file("stdout.txt"), dir.file("stderr.txt"));
}

// The outputs of the child go to a folder of their own, so that listings of the work folder
// show only what the program wrote.
class CliTest : public ::testing::Test {
protected:
    // Holds the captures and everything the program writes; listing() compares its names against
    // exact sets, so nothing else may land here.
    TempDir work;
    // Receives the children's stdout.txt and stderr.txt, which keeps them out of `work` and out of
    // every listing() comparison.
    TempDir logs;

    // `args` is taken by value, so putting the program path in front leaves the caller's vector
    // unchanged; the call blocks until the child ends.
    Result kirva(std::vector<std::string> args) {
        args.insert(args.begin(), KIRVA_PROGRAM);
        return finish(spawn(args, logs), logs);
    }

    // A raw capture by `kirva simulate`, with the GPS on channel 1 unless the arguments say.
    std::string capture(const std::string& name, std::vector<std::string> args) {
        // The capture goes into `work` under `name`, and the caller receives the full path.
        const std::string path = work.file(name);
        // The GPS channel is added only when the caller named none, so a case that picks its own
        // channel keeps it rather than getting two options.
        if (std::find(args.begin(), args.end(), "--gps-channel") == args.end())
            args.insert(args.end(), {"--gps-channel", "1"});
        // The program, the subcommand and the output path must come first, ahead of any options
        // the caller gave.
        args.insert(args.begin(), {KIRVA_PROGRAM, "simulate", path});
        const Result r = finish(spawn(args, logs), logs);
        // A failed simulate is recorded with EXPECT, not ASSERT: gtest's ASSERT needs a void
        // function. The path is returned anyway, and the test fails again later when it reads the
        // file.
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    // A capture by the tests' own tool, for what simulate does not offer (a GPS signal at
    // another level, bursts dropped by pulse number).
    std::string fixture(const std::string& name, std::vector<std::string> args) {
        // Same layout as capture(), except that the tests' own tool takes the output path
        // directly, with no subcommand in front of it.
        const std::string path = work.file(name);
        if (std::find(args.begin(), args.end(), "--gps-channel") == args.end())
            args.insert(args.end(), {"--gps-channel", "1"});
        args.insert(args.begin(), {KIRVA_MAKE_CAPTURE, path});
        const Result r = finish(spawn(args, logs), logs);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    // A set makes the comparison independent of the order in which the directory lists its
    // entries. Only the top level of `work` is read.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work.path()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// Frames as bare libsndfile reads them.
struct Frames {
    // Stays 0 when sf_open fails; frames() depends on that value.
    int channels = 0;
    int samplerate = 0;
    std::vector<short> samples;
    // Returns 0 for a file that failed to open instead of dividing by zero channels. Otherwise it
    // is samples / channels, so 190000 shorts in 2 channels give 95000 frames.
    long frames() const { return channels > 0 ? static_cast<long>(samples.size()) / channels : 0; }
};

// Reads with libsndfile alone, which keeps the checks free of kirva's own reader. A file that
// cannot be opened comes back with no channels and no samples, so frame-count checks fail instead
// of reading garbage.
Frames read_frames(const std::string& path) {
    Frames f;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return f;
    f.channels = info.channels;
    f.samplerate = info.samplerate;
    // First sized for every frame the header announces, interleaved.
    f.samples.resize(static_cast<size_t>(info.frames * info.channels));
    // Then cut down to the frames actually read, so a short read never counts zero padding as
    // frames. For example, 2 channels with 95000 frames read leave 190000 samples.
    f.samples.resize(static_cast<size_t>(sf_readf_short(file, f.samples.data(), info.frames)) *
                     static_cast<size_t>(info.channels));
    sf_close(file);
    return f;
}

// A recording as the library reads it: its record and its marks.
struct Opened {
    // True only when the file opened and, if it holds marks, every one of them was read.
    bool ok = false;
    std::string error;
    KirvaFileInfo info{};
    // Sized from the record's n_pps, then filled in file order.
    std::vector<KirvaPPS> marks;
};

Opened open_with_library(const std::string& path) {
    Opened o;
    KirvaError* error = nullptr;
    // The library fills `info` and, on failure, sets `error`.
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &o.info, &error);
    if (file == nullptr) {
        // The message is copied before the error is freed, and a null error leaves the string
        // empty.
        o.error = error != nullptr ? error->message : "";
        kirva_free_error(error);
        return o;
    }
    // A huge n_pps in a damaged record would be allocated here. The damaged-file test therefore
    // goes through the command line, never through this helper.
    o.marks.resize(static_cast<size_t>(o.info.n_pps));
    // With no marks the read is skipped; otherwise the count read must equal the count the record
    // announces.
    o.ok = o.info.n_pps == 0 ||
           kirva_read_pps(file, o.marks.data(), static_cast<int32_t>(o.info.n_pps)) ==
               static_cast<int32_t>(o.info.n_pps);
    kirva_close_file(file);
    return o;
}

// The mark the decoder gives pulse k of a capture whose card runs kPpm fast: the rise is
// placed one frame before the first high frame; AC coupling and noise may move it a frame.
KirvaCount true_position(long k, double nominal_rate) {
    // Frame 0 lies 0.1 s before pulse 0, and each second spans 1.000023 nominal seconds of frames.
    // For k = 0 at 48000 Hz that is round(4800.11) - 1 = 4799; for k = 1 it is round(52801.21) - 1
    // = 52800.
    return std::llround((0.1 + static_cast<double>(k)) * nominal_rate * (1.0 + kPpm * 1e-6)) - 1;
}

// Checks decoded marks against the simulated pulses, in order, with the pulses in `dropped` left
// out.
void expect_marks_of_capture(const std::vector<KirvaPPS>& marks, double nominal_rate, long n_pulses,
                             const std::set<long>& dropped) {
    std::vector<long> pulses;
    // The surviving pulse numbers in ascending order. With 12 seconds and drops {4, 9}, the list
    // is 0–3, 5–8, 10 and 11, which is 10 entries.
    for (long k = 0; k < n_pulses; ++k)
        if (dropped.count(k) == 0) pulses.push_back(k);
    // ASSERT returns from this helper, so the element checks below never index past the end of
    // either vector.
    ASSERT_EQ(marks.size(), pulses.size());
    for (size_t i = 0; i < marks.size(); ++i) {
        // Every failure message names the mark's index, which matters because that index differs
        // from the pulse number once pulses are dropped.
        SCOPED_TRACE("mark " + std::to_string(i));
        const long k = pulses[i];
        // Times must be exact whole seconds: the k-th surviving pulse carries second
        // kFirstPulseSecond + k.
        EXPECT_EQ(marks[i].time, (kFirstPulseSecond + k) * 1000000LL);
        // Positions may differ by up to two frames from the model, which leaves room for the
        // one-frame shift from AC coupling and noise described above.
        EXPECT_NEAR(static_cast<double>(marks[i].position),
                    static_cast<double>(true_position(k, nominal_rate)), 2.0);
    }
}

// Reads the `position` and `time_us` fields of every entry. at() throws when a key is missing, and
// that exception fails the test.
std::vector<KirvaPPS> marks_from_json(const json& list) {
    std::vector<KirvaPPS> marks;
    for (const json& m : list)
        marks.push_back({m.at("position").get<KirvaCount>(), m.at("time_us").get<KirvaTime>()});
    return marks;
}

// Requires exact equality, element by element and in the same order. Mark lists from different
// commands or files must agree frame for frame and microsecond for microsecond.
bool same_marks(const std::vector<KirvaPPS>& a, const std::vector<KirvaPPS>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].position != b[i].position || a[i].time != b[i].time) return false;
    return true;
}

// ---- stamp: marks, frames, metadata ---------------------------------------------------------

struct StampCase {
    // Becomes the test's name suffix through the instantiation's name generator.
    const char* name;
    int channels;
    // 1-based, as the `--gps-channel` option takes it.
    int gps_channel;
    // Whether `--keep-gps-channel` is passed. When it is, the output keeps all the capture's
    // channels, including the GPS one.
    bool keep;
};

// Each StampCase runs in a fresh CliTest, so it gets its own `work` and `logs` folders.
class StampFrames : public CliTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampFrames, MarksTimesAndFramesWithoutTheGpsChannel) {
    const StampCase& c = GetParam();
    // Must match the `--drop 4,9` below: 12 seconds minus those two pulses leaves the 10 marks the
    // record has to count.
    const std::set<long> dropped = {4, 9};
    // The explicit `--gps-channel` keeps capture() from adding channel 1.
    const std::string raw =
        capture(kRawName, {"--seconds", "12", "--ppm", "23", "--noise", "300", "--channels",
                           std::to_string(c.channels), "--gps-channel",
                           std::to_string(c.gps_channel), "--drop", "4,9"});
    // Taken before stamping, so the test can prove the input file was never written to.
    const std::string raw_bytes = read_text(raw);
    const std::string out = work.file("station.wav");
    std::vector<std::string> args = {"stamp", raw, out, "--gps-channel",
                                     std::to_string(c.gps_channel)};
    if (c.keep) args.push_back("--keep-gps-channel");
    const Result r = kirva(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful stamp prints nothing on standard error.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(raw), raw_bytes) << "the raw capture was changed";
    // Exactly two names: a temporary file left behind, or a change to the input, would show up
    // here.
    EXPECT_EQ(listing(), (std::set<std::string>{kRawName, "station.wav"}));

    const Opened station = open_with_library(out);
    ASSERT_TRUE(station.ok) << station.error;
    // A station recording of 16-bit PCM; the format is a bit set tested as a whole value.
    EXPECT_EQ(station.info.format, KIRVA_FORMAT_KIRVA | KIRVA_FORMAT_PCM_16);
    EXPECT_EQ(station.info.version, 3);
    EXPECT_EQ(station.info.sample_rate, 48000.0);  // the capture's rate: not calibrated
    // Without calibration or a station file, the start comes from the capture's name.
    EXPECT_EQ(station.info.start, kNameStart);
    EXPECT_STREQ(station.info.beacon_code, "BEDOUR");
    EXPECT_STREQ(station.info.station_code, "BEABCD");
    EXPECT_EQ(station.info.antenna_id, 1);
    EXPECT_EQ(station.info.n_pps, 10);
    // The stored marks must fit the simulated pulses in time and position, with pulses 4 and 9
    // left out.
    expect_marks_of_capture(station.marks, 48000.0, 12, dropped);

    // The marks are those `kirva pps` decodes from the capture.
    const Result pps =
        kirva({"pps", raw, "--gps-channel", std::to_string(c.gps_channel), "--format", "json"});
    ASSERT_EQ(pps.status, 0) << pps.err;
    EXPECT_TRUE(same_marks(marks_from_json(json::parse(pps.out).at("marks")), station.marks));

    const Frames in = read_frames(raw);
    const Frames got = read_frames(out);
    // Stamping may drop a channel, but never a frame.
    ASSERT_EQ(got.frames(), in.frames());
    // One channel fewer unless the GPS channel is kept.
    ASSERT_EQ(got.channels, c.keep ? c.channels : c.channels - 1);
    EXPECT_EQ(got.samplerate, 48000);
    long differences = 0;
    // Walks the input channels in order while `to` tracks the output column. With three channels
    // and GPS on 2, input channel 1 goes to column 0 and input channel 3 to column 1.
    for (long f = 0; f < in.frames(); ++f) {
        int to = 0;
        for (int ch = 1; ch <= c.channels; ++ch) {
            if (ch == c.gps_channel && !c.keep) continue;
            // Each output sample must equal its input sample exactly; any copy that shifted or
            // rescaled samples would add to the count.
            differences +=
                got.samples[f * got.channels + to] != in.samples[f * in.channels + ch - 1];
            ++to;
        }
    }
    EXPECT_EQ(differences, 0);
}

// The lambda makes each case's name part of the test name, so every name must be unique and use
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, StampFrames,
                         ::testing::Values(StampCase{"StereoGpsFirst", 2, 1, false},
                                           StampCase{"ThreeChannelsGpsInTheMiddle", 3, 2, false},
                                           StampCase{"StereoGpsLast", 2, 2, false},
                                           StampCase{"GpsChannelKept", 2, 1, true}),
                         [](const ::testing::TestParamInfo<StampCase>& info) {
                             return info.param.name;
                         });

// Frames wider than the decoder reads in place (more than eight channels), as a multi-channel
// interface records them.
TEST_F(CliTest, StampsTenChannelCaptureWithTheGpsOnChannelNine) {
    // A one-channel capture whose only channel is the GPS signal, since capture() adds
    // `--gps-channel 1`.
    const Frames mono =
        read_frames(capture("mono.wav", {"--seconds", "4", "--channels", "1", "--ppm", "23"}));
    ASSERT_GT(mono.frames(), 0);
    const int channels = 10;
    // Ten interleaved channels of test content, into which the GPS signal is then written.
    std::vector<short> wide = kirva::test::make_frames(mono.frames(), channels);
    // Index 8 is channel 9 when counted from 1, as the command line counts it.
    for (long f = 0; f < mono.frames(); ++f) wide[f * channels + 8] = mono.samples[f];
    const std::string raw = work.file(kRawName);
    // Written as a plain WAV under the convention name, so the library opens it with the name's
    // metadata.
    ASSERT_TRUE(
        kirva::test::write_sndfile(raw, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, channels, wide));

    const Result r = kirva({"stamp", raw, work.file("station.wav"), "--gps-channel", "9"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Opened o = open_with_library(work.file("station.wav"));
    ASSERT_TRUE(o.ok) << o.error;
    // Ten channels minus the GPS one.
    EXPECT_EQ(o.info.n_channels, 9);
    expect_marks_of_capture(o.marks, 48000.0, 4, {});
    const Frames got = read_frames(work.file("station.wav"));
    ASSERT_EQ(got.frames(), mono.frames());
    // Channels after the GPS one move down by one. In frame 5, input index 5*10+9 (channel 10)
    // must appear at output index 5*9+8 (column 9).
    EXPECT_EQ(got.samples[5 * 9 + 8], wide[5 * channels + 9]);  // channel 10 moved to 9
}

// The last of ten channels, where the Python package once refused more than eight: the toolbox
// and the package share the decoding, and python/tests/test_gps.py compares the two.
TEST_F(CliTest, PpsDecodesTheLastOfTenChannels) {
    // Named by the station convention, so that the library opens it.
    const std::string mono_path = capture("RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav",
                                          {"--seconds", "4", "--channels", "1"});
    // Read back so its single GPS channel can be copied into the last of ten.
    const Frames mono = read_frames(mono_path);
    ASSERT_GT(mono.frames(), 0);
    const int channels = 10;
    std::vector<short> wide = kirva::test::make_frames(mono.frames(), channels);
    // Index 9 is channel 10, the last one.
    for (long f = 0; f < mono.frames(); ++f) wide[f * channels + 9] = mono.samples[f];
    const std::string raw = work.file(kRawName);
    ASSERT_TRUE(
        kirva::test::write_sndfile(raw, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, channels, wide));

    // Decodes channel 10 of the wide file.
    const Result r = kirva({"pps", raw, "--gps-channel", "10", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same signal decoded straight from the mono file serves as the reference.
    const Result direct = kirva({"pps", mono_path, "--gps-channel", "1", "--format", "json"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const std::vector<KirvaPPS> marks = marks_from_json(json::parse(r.out)["marks"]);
    // At least 3 of the 4 seconds must give marks, so that the comparison below is never a match
    // of two empty lists.
    EXPECT_GE(marks.size(), 3u);
    EXPECT_TRUE(same_marks(marks, marks_from_json(json::parse(direct.out)["marks"])));
}

// A long run lets the rate fit reach the 0.01 Hz tolerance below.
TEST_F(CliTest, CalibrateStoresTheRateAndStartTheMarksShowOverTenMinutes) {
    const std::string raw =
        capture(kRawName, {"--seconds", "600", "--ppm", "23", "--noise", "150"});
    const std::string out = work.file("station.wav");
    const Result r = kirva({"stamp", raw, out, "--gps-channel", "1", "--calibrate"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output says whether the rate was calibrated.
    EXPECT_THAT(r.out, HasSubstr("(calibrated)"));
    const Opened station = open_with_library(out);
    ASSERT_TRUE(station.ok) << station.error;
    // 48000 * 1.000023 = 48001.104 Hz is the rate the card really ran at.
    const double true_rate = 48000.0 * (1.0 + kPpm * 1e-6);
    EXPECT_NEAR(station.info.sample_rate, true_rate, 0.01);
    // Frame 0 lies 0.1 s before the first pulse, the mark one frame earlier still.
    const double true_start = (kFirstPulseSecond - 0.1) * 1e6 - 1e6 / true_rate;
    // A 50 µs tolerance is a little over two frames at this rate.
    EXPECT_NEAR(static_cast<double>(station.info.start), true_start, 50.0);
    EXPECT_EQ(station.info.n_pps, 600);
    // The frame count stays nominal, at 600 * 48000 = 28800000. The simulated card's error changes
    // the timing but not how many frames are written.
    EXPECT_EQ(station.info.n_frames, 600 * 48000);
}

// ---- stamp: the station file ----------------------------------------------------------------

TEST_F(CliTest, StationFileOverridesTheCapturesMetadata) {
    // The GPS is on channel 1, which capture() supplies by default.
    const std::string raw = capture(kRawName, {"--seconds", "4"});
    const std::string station_file = work.file("station.json");
    // Every key here overrides the name's metadata or the decoded start. Station code is left out,
    // so it has to come from the name.
    std::ofstream(station_file) << R"({"observer_code": "OBS7", "antenna_azimuth": 135.5,
        "antenna_id": 4, "description": "Yagi, second receiver", "sample_rate": 47999.5,
        "start": "2013-03-23T12:35:18.9Z", "beacon_code": "BEDOUR"})";
    const std::string out = work.file("out.wav");
    const Result r = kirva({"stamp", raw, out, "--gps-channel", "1", "--station", station_file});
    ASSERT_EQ(r.status, 0) << r.err;
    const Opened o = open_with_library(out);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_STREQ(o.info.observer_code, "OBS7");
    EXPECT_EQ(o.info.antenna_azimuth, 135.5);
    EXPECT_EQ(o.info.antenna_id, 4);
    EXPECT_STREQ(o.info.description, "Yagi, second receiver");
    EXPECT_EQ(o.info.sample_rate, 47999.5);
    // The file's start, 18.9 s after kNameStart: 1364042100000000 + 18900000.
    EXPECT_EQ(o.info.start, 1364042118900000);
    EXPECT_STREQ(o.info.station_code, "BEABCD");  // not in the station file: from the name

    // `kirva info --json` of a station recording is itself a station file.
    const Result info = kirva({"info", "--json", out});
    ASSERT_EQ(info.status, 0) << info.err;
    // A second stamp must accept this array as its station file.
    std::ofstream(work.file("again.json")) << info.out;
    const Result again = kirva({"stamp", raw, work.file("again.wav"), "--gps-channel", "1",
                                "--station", work.file("again.json")});
    ASSERT_EQ(again.status, 0) << again.err;
    const Opened o2 = open_with_library(work.file("again.wav"));
    EXPECT_STREQ(o2.info.description, "Yagi, second receiver");
    EXPECT_EQ(o2.info.sample_rate, 47999.5);
    // The start survives the round trip exactly, in microseconds.
    EXPECT_EQ(o2.info.start, o.info.start);
}

// ---- info --json against the library's record, on the three kinds ---------------------------

void expect_json_matches_record(const json& j, const std::string& path, const KirvaFileInfo& info,
                                const char* kind) {
    SCOPED_TRACE(path);
    EXPECT_EQ(j.at("path"), path);
    EXPECT_EQ(j.at("kind"), kind);
    EXPECT_EQ(j.at("version").get<int>(), info.version);
    EXPECT_EQ(j.at("format").get<int>(), info.format);
    EXPECT_EQ(j.at("n_channels").get<int>(), info.n_channels);
    EXPECT_EQ(j.at("n_frames").get<KirvaCount>(), info.n_frames);
    // The number must survive JSON with no loss; for example, 5512.5925 has to come back as
    // exactly that double.
    EXPECT_EQ(j.at("sample_rate").get<double>(), info.sample_rate);  // exact
    EXPECT_EQ(j.at("lo_frequency").get<double>(), info.lo_frequency);
    EXPECT_EQ(j.at("start_us").get<KirvaTime>(), info.start);
    // 40 bytes is enough for the 27-character text plus the Z and the terminator.
    char text[40];
    ASSERT_NE(kirva_format_time(text, "%Y-%M-%DT%h:%m:%s.%uZ", info.start), nullptr);
    EXPECT_EQ(j.at("start"), text);
    EXPECT_EQ(j.at("duration").get<KirvaTime>(), info.duration);
    // `duration_s` is `duration` in seconds; EXPECT_DOUBLE_EQ allows for the rounding of the
    // division.
    EXPECT_DOUBLE_EQ(j.at("duration_s").get<double>(), static_cast<double>(info.duration) / 1e6);
    EXPECT_EQ(j.at("n_pps").get<KirvaCount>(), info.n_pps);
    const std::pair<const char*, double> doubles[] = {
        {"beacon_latitude", info.beacon_latitude},
        {"beacon_longitude", info.beacon_longitude},
        {"beacon_altitude", info.beacon_altitude},
        {"beacon_frequency", info.beacon_frequency},
        {"beacon_power", info.beacon_power},
        {"antenna_latitude", info.antenna_latitude},
        {"antenna_longitude", info.antenna_longitude},
        {"antenna_altitude", info.antenna_altitude},
        {"antenna_azimuth", info.antenna_azimuth},
        {"antenna_elevation", info.antenna_elevation}};
    // Outside a station record the antenna's zeros are "not known": null.
    const bool station = (info.format & KIRVA_FORMAT_KIRVA) != 0;
    for (const auto& [key, value] : doubles) {
        // Only antenna keys, only zero values and only outside a station record are expected as
        // null. Beacon zeros and every station value stay numbers.
        if (!station && value == 0.0 && std::string_view(key).starts_with("antenna_"))
            EXPECT_TRUE(j.at(key).is_null()) << key;
        else
            EXPECT_EQ(j.at(key).get<double>(), value) << key;
    }
    EXPECT_EQ(j.at("beacon_polarisation").get<int>(), info.beacon_polarisation);
    EXPECT_EQ(j.at("antenna_id").get<int>(), info.antenna_id);
    EXPECT_EQ(j.at("beacon_code"), info.beacon_code);
    EXPECT_EQ(j.at("observer_code"), info.observer_code);
    EXPECT_EQ(j.at("station_code"), info.station_code);
    EXPECT_EQ(j.at("description"), info.description);
}

// One file of each kind, plus one that does not exist, all passed in a single call.
TEST_F(CliTest, InfoJsonGivesTheLibrarysRecordForEveryKind) {
    // A station recording with every stored field set and marks.
    const std::string station = work.file("station.wav");
    // The rate 5512.5925 is what the text form must print back unchanged, further below.
    KirvaFileInfo record = kirva::test::make_station_info(5512.5925, 2);
    // Three marks; the second must print as one second after the base time passed here.
    const std::vector<KirvaPPS> marks =
        kirva::test::make_marks(3, record.sample_rate, 1325376000000000);
    {
        KirvaError* error = nullptr;
        KirvaFile* file = kirva_open_file(station.c_str(), KIRVA_FILE_WRITE, &record, &error);
        ASSERT_NE(file, nullptr);
        const std::vector<short> frames = kirva::test::make_frames(20000, 2);
        ASSERT_EQ(kirva_write_short(file, frames.data(), 20000), 20000);
        ASSERT_EQ(kirva_write_pps(file, marks.data(), 3), 3);
        // A close that returns nonzero would leave an incomplete station file.
        ASSERT_EQ(kirva_close_file(file), 0);
    }
    // A Spectrum Lab recording: decimated rate and the time from its "inf1" chunk.
    fs::create_directory(work.path() / "sl");
    const std::string spectrum_lab = (work.path() / "sl" / kRawName).string();
    // The fmt chunk states 5512 Hz, and the inf1 chunk carries a rate and time of its own. A
    // `kind` of "spectrum_lab" shows that the inf1 chunk was recognised.
    kirva::test::write_file(spectrum_lab, kirva::test::RiffBuilder()
                                              .fmt(1, 1, 5512, 16)
                                              .inf1("sr=22050.37 ut=1339200000.25")
                                              .data16(kirva::test::make_frames(3000, 1))
                                              .bytes());
    // A plain WAV named by the convention.
    const std::string plain = work.file(kRawName);
    // One second of mono at 8000 Hz, with no chunks of its own, so every field the library fills
    // comes from the name.
    ASSERT_TRUE(kirva::test::write_sndfile(plain, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                           kirva::test::make_frames(8000, 1)));
    // Never created, so it stands in the middle of the list as a failing file.
    const std::string missing = work.file("missing.wav");

    // The JSON array keeps the argument order: station 0, Spectrum Lab 1, missing 2, plain 3.
    const Result r = kirva({"info", "--json", "--pps", station, spectrum_lab, missing, plain});
    // One failure gives exit status 1, yet the other files are still described.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("kirva: " + missing + ": "));
    const json all = json::parse(r.out);
    ASSERT_TRUE(all.is_array());
    // The failed file keeps its place, so there are four entries, not three.
    ASSERT_EQ(all.size(), 4u);

    const std::pair<std::string, const char*> kinds[] = {
        {station, "station"}, {spectrum_lab, "spectrum_lab"}, {plain, "wav"}};
    // Skips index 2, which is the missing file's entry.
    const size_t index[] = {0, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
        const Opened o = open_with_library(kinds[i].first);
        ASSERT_TRUE(o.ok) << o.error;
        expect_json_matches_record(all[index[i]], kinds[i].first, o.info, kinds[i].second);
        EXPECT_TRUE(same_marks(marks_from_json(all[index[i]].at("pps")), o.marks));
    }
    // `--pps` lists the station file's three marks.
    EXPECT_EQ(all[0].at("pps").size(), 3u);
    EXPECT_EQ(all[0].at("pps")[1].at("time"), "2012-01-01T00:00:01.000000Z");

    // The failed file: its path and the library's message, nothing else.
    const Opened failed = open_with_library(missing);
    // A failed entry holds exactly `path` and `error`, and the error is the library's own message.
    EXPECT_EQ(all[2], (json{{"path", missing}, {"error", failed.error}}));
    EXPECT_THAT(r.err, HasSubstr(failed.error));

    // The text form: one aligned block per file.
    const Result text = kirva({"info", station, plain});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("kind:                station\n"));
    EXPECT_THAT(text.out, HasSubstr("sample_rate:         5512.5925 Hz\n"));
    // A blank line separates the blocks, and the second block starts with its path.
    EXPECT_THAT(text.out, HasSubstr("\n\npath:                " + plain + "\n"));
}

// A damaged station file announcing far more marks than it holds: a clear error, no huge
// allocation, and the other fields still shown without --pps.
TEST_F(CliTest, InfoPpsRefusesAMarkCountTheFileCannotHold) {
    SF_KIRVA_INFO record = kirva::test::sample_station_info();
    // The record claims a billion marks, while the KIR2 chunk written below holds two.
    record.n_pulses = 1000000000;
    const std::string path = work.file("damaged.wav");
    kirva::test::write_file(path, kirva::test::RiffBuilder()
                                      .fmt(1, 1, 8000, 16)
                                      .kir1(record)
                                      .data16(kirva::test::make_frames(800, 1))
                                      .kir2(kirva::test::sample_marks(2))
                                      .bytes());
    // The count is refused before any allocation, and the file still gets a JSON entry with its
    // path and an error.
    const Result with_marks = kirva({"info", "--pps", "--json", path});
    EXPECT_EQ(with_marks.status, 1);
    EXPECT_THAT(with_marks.err, HasSubstr("announces 1000000000 PPS marks"));
    EXPECT_EQ(json::parse(with_marks.out)[0].at("path"), path);
    EXPECT_TRUE(json::parse(with_marks.out)[0].contains("error"));

    // Without --pps the record is shown, with what is wrong with the file.
    const Result plain = kirva({"info", "--json", path});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(json::parse(plain.out)[0].at("n_pps"), 1000000000);
    EXPECT_EQ(json::parse(plain.out)[0].at("problem"),
              "the PPS table holds 2 of the 1000000000 marks its record counts");
}

// ---- pps ------------------------------------------------------------------------------------

TEST_F(CliTest, PpsPrintsMarksAndTheReceiversPositionInEveryFormat) {
    // Five seconds with pulse 2 dropped leave four marks; the GPS signal is on channel 3 of 3.
    const std::string raw = capture(kRawName, {"--seconds", "5", "--ppm", "23", "--channels", "3",
                                               "--gps-channel", "3", "--drop", "2"});
    const Result j = kirva({"pps", raw, "--gps-channel", "3", "--format", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    const json decoded = json::parse(j.out);
    expect_marks_of_capture(marks_from_json(decoded.at("marks")), 48000.0, 5, {2});
    EXPECT_EQ(decoded.at("n_marks"), 4);
    // The receiver position comes from the simulated NMEA bursts. The tolerances are 1e-5 degrees
    // and 0.05 in altitude.
    EXPECT_NEAR(decoded.at("receiver").at("latitude").get<double>(), 50.841234, 1e-5);
    EXPECT_NEAR(decoded.at("receiver").at("longitude").get<double>(), -4.358333, 1e-5);
    EXPECT_NEAR(decoded.at("receiver").at("altitude").get<double>(), 545.4, 0.05);

    const Result csv = kirva({"pps", raw, "--gps-channel", "3", "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::istringstream lines(csv.out);
    std::string line;
    // The first line is the header; every later line is one mark.
    std::getline(lines, line);
    EXPECT_EQ(line, "position,time,time_us");
    std::vector<KirvaPPS> from_csv;
    while (std::getline(lines, line)) {
        long long position = 0, time_us = 0;
        char text[64];
        // `%63[^,]` reads the text time up to the next comma and fits text[64] with its
        // terminator. Only the two numbers are kept and compared.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%63[^,],%lld", &position, text, &time_us), 3)
            << line;
        from_csv.push_back({position, time_us});
    }
    // The CSV and JSON forms must give identical marks.
    EXPECT_TRUE(same_marks(from_csv, marks_from_json(decoded.at("marks"))));

    const Result text = kirva({"pps", raw, "--gps-channel", "3"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The text line of the mark for pulse 4, the last of the five, at kFirstPulseSecond + 4.
    EXPECT_THAT(text.out, HasSubstr("2013-03-23T12:35:23.000000Z"));
    EXPECT_THAT(text.out, HasSubstr("marks: 4\n"));
    EXPECT_THAT(text.out, HasSubstr("receiver: latitude 50.84123"));
}

TEST_F(CliTest, MultiConstellationReceiverDecodesByDefaultAndGpOnlySaysWhy) {
    // The bursts carry the GN talker in place of GP.
    const std::string raw = capture(kRawName, {"--seconds", "4", "--talker", "GN"});
    const Result any = kirva({"pps", raw, "--gps-channel", "1", "--format", "json"});
    ASSERT_EQ(any.status, 0) << any.err;
    // Any talker is accepted by default, so all 4 seconds decode.
    EXPECT_EQ(json::parse(any.out).at("n_marks"), 4);

    const Result gp = kirva({"pps", raw, "--gps-channel", "1", "--gp-talker-only"});
    // With GP sentences only, nothing matches: the exit status is 1, stdout reports zero marks and
    // explains why, and stderr carries the error.
    EXPECT_EQ(gp.status, 1);
    EXPECT_THAT(gp.out, HasSubstr("marks: 0\n"));
    EXPECT_THAT(gp.out, HasSubstr("note: the bursts carry RMC/GGA sentences of another talker"));
    EXPECT_THAT(gp.out, HasSubstr("without --gp-talker-only"));
    EXPECT_THAT(gp.err, StartsWith("kirva: " + raw + ": no PPS marks found on channel 1"));

    const Result gp_json =
        kirva({"pps", raw, "--gps-channel", "1", "--gp-talker-only", "--format", "json"});
    // The JSON form names the sentence it saw.
    EXPECT_THAT(json::parse(gp_json.out).at("note").get<std::string>(), HasSubstr("$GNRMC"));

    // A GP receiver gives no such note.
    const std::string gp_raw = capture("RAD_BEDOUR_20130323_1236_BEABCD_SYS001.wav",
                                       {"--seconds", "3", "--gps-channel", "2"});
    // This capture's GPS is on channel 2, and channel 1 is read. With no bursts of another talker
    // there, no talker note may appear.
    const Result nothing = kirva({"pps", gp_raw, "--gps-channel", "1", "--gp-talker-only"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_THAT(nothing.out, ::testing::Not(HasSubstr("note:")));
}

// A GPS channel at a tenth of its level, one without GPS output, and one whose bursts mostly
// went missing: the message says what the channel showed, and following its advice works.
TEST_F(CliTest, FewOrNoMarksSayWhatTheChannelShowedAndWhatHelps) {
    // The tests' own tool makes a GPS signal at a tenth of its level with light noise.
    const std::string weak =
        fixture(kRawName, {"--seconds", "6", "--level", "0.1", "--noise", "20"});
    const Result r = kirva({"pps", weak, "--gps-channel", "1"});
    EXPECT_EQ(r.status, 1);
    // The error reports what the decoder saw on the channel, not just that it found nothing.
    EXPECT_THAT(r.err, StartsWith("kirva: " + weak +
                                  ": no PPS marks found on channel 1: the "
                                  "channel showed largest rise over two frames "));
    std::smatch m;
    // Captures the largest rise, which is reported beside the default `--pps-delta` of 8000 and a
    // count of zero rises.
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex(R"(over two frames (\d+) \(--pps-delta 8000\), 0 rises)")))
        << r.err;
    EXPECT_NEAR(std::stoi(m[1]), 1600, 200);  // the pulse's height at a tenth of 16000
    // Captures the thresholds the message advises and the 6 marks they are said to give. `m` now
    // refers to this second match.
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex(R"(--pps-delta (\d+) --nmea-delta (\d+) give 6 marks)")))
        << r.err;
    // Following the advice must deliver what it promised: status 0 and six marks.
    const Result advised = kirva({"pps", weak, "--gps-channel", "1", "--pps-delta", m[1].str(),
                                  "--nmea-delta", m[2].str(), "--format", "json"});
    ASSERT_EQ(advised.status, 0) << advised.err;
    EXPECT_EQ(json::parse(advised.out).at("n_marks"), 6);

    const std::string none =
        fixture("RAD_BEDOUR_20130323_1236_BEABCD_SYS001.wav", {"--seconds", "6", "--level", "0"});
    const Result missing = kirva({"pps", none, "--gps-channel", "1", "--format", "json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("no GPS signal on this channel: check --gps-channel"));
    // Even on failure, the JSON names the decoder's counts and carries a help text.
    const json shown = json::parse(missing.out);
    EXPECT_EQ(shown.at("decoder").at("rises"), 0);
    // The largest rise stays below the default threshold of 8000, which is why no rise was
    // counted.
    EXPECT_LT(shown.at("decoder").at("largest_rise").get<int>(), 8000);
    EXPECT_THAT(shown.at("help").get<std::string>(), HasSubstr("no GPS signal"));

    // The other channel, loud noise: far more rises than seconds.
    const Result noise = kirva({"pps", none, "--gps-channel", "2"});
    EXPECT_EQ(noise.status, 1);
    EXPECT_THAT(noise.err, HasSubstr("looks like audio or noise"));

    // Marks, but far fewer than the seconds: exit 0 and a note.
    const std::string dropped = fixture("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav",
                                        {"--seconds", "10", "--drop-burst", "0,1,2,3,4,5,6"});
    const Result few = kirva({"pps", dropped, "--gps-channel", "1"});
    // Some marks count as success: exit 0, with the shortfall explained on stdout.
    EXPECT_EQ(few.status, 0) << few.err;
    EXPECT_THAT(few.out, HasSubstr("marks: 3\n"));
    EXPECT_THAT(few.out, HasSubstr("note: the channel showed largest rise over two frames"));
    EXPECT_THAT(few.out, HasSubstr("(failed: 7 no serial burst)"));
}

// ---- any WAV, and why a file fails ----------------------------------------------------------

// A capture as arecord names it: no start or station from the name, so stamp takes the start
// from the first mark (or from the station file), and timing says the stated start is unknown.
TEST_F(CliTest, CaptureOfAnyNameIsStampedWithTheStartItsMarksGive) {
    // The name follows no convention and the GPS is on channel 2. With no metadata from the name,
    // start and antenna are unknown.
    const std::string raw = capture("capture.wav", {"--seconds", "3", "--gps-channel", "2"});
    const Result info = kirva({"info", "--json", raw});
    ASSERT_EQ(info.status, 0) << info.err;
    const json described = json::parse(info.out)[0];
    EXPECT_EQ(described.at("kind"), "wav");
    // No start stated: null, as `kirva timing` says it, not 1970.
    EXPECT_TRUE(described.at("start").is_null()) << described.at("start");
    EXPECT_TRUE(described.at("start_us").is_null()) << described.at("start_us");
    EXPECT_EQ(described.at("station_code"), "");
    EXPECT_EQ(described.at("sample_rate"), 48000.0);
    // Nor where its antenna is: null, as Python's NaN, not 0 degrees.
    for (const char* key : {"antenna_latitude", "antenna_longitude", "antenna_altitude",
                            "antenna_azimuth", "antenna_elevation"})
        EXPECT_TRUE(described.at(key).is_null()) << key << " " << described.at(key);
    // The text form writes "unknown" for the fields the JSON form leaves null.
    const std::string text = kirva({"info", raw}).out;
    EXPECT_THAT(text, HasSubstr("start_us:            unknown\n"));
    EXPECT_THAT(text, HasSubstr("antenna_elevation:   unknown\n"));

    // The first pulse is at 12:35:19 UTC, 0.1 s of the (23 ppm fast) card after frame 0.
    const KirvaTime frame0 = kFirstPulseSecond * 1000000 - 100000;
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        KirvaTime start;
    };
    // A station file that states the start itself.
    std::ofstream(work.file("start.json"))
        << R"({"start": "2020-01-02T03:04:05Z", "station_code": "BEXYZW"})";
    // What info printed, nulls and all, is a station file: null leaves a field as it was.
    json described_station = described;
    described_station["version"] = 3;
    described_station["station_code"] = "BEXYZW";
    std::ofstream(work.file("described.json")) << described_station.dump();
    // The second case expects the station file's start, in microseconds.
    const Case cases[] = {
        {"from the first mark", {}, frame0},
        {"from the station file", {"--station", work.file("start.json")}, 1577934245000000},
        {"from the first mark, info's nulls", {"--station", work.file("described.json")}, frame0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = work.file("stamped.wav");
        // `--force` because every case writes the same `stamped.wav`.
        std::vector<std::string> args{"stamp", raw, out, "--gps-channel", "2", "--force"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = kirva(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Opened o = open_with_library(out);
        ASSERT_TRUE(o.ok) << o.error;
        // 100 µs is about five frames at 48 kHz.
        EXPECT_NEAR(static_cast<double>(o.info.start), static_cast<double>(c.start), 100.0);
        EXPECT_EQ(o.marks.size(), 3u);
        // In the stored record, the unknown elevation is 0, not a null.
        EXPECT_EQ(o.info.antenna_elevation, 0.0);
    }

    const Result timing = kirva({"timing", raw, "--gps-channel", "2", "--json"});
    ASSERT_EQ(timing.status, 0) << timing.err;
    const json t = json::parse(timing.out)[0];
    // Timing has no stated start to compare against, so the offset is null as well.
    EXPECT_TRUE(t.at("stated_start").is_null());
    EXPECT_TRUE(t.at("start_offset_us").is_null());
    // The fitted start must land near frame0 anyway.
    EXPECT_NEAR(t.at("fit_start_us").get<double>(), static_cast<double>(frame0), 100.0);
}

// What a file is when it is not read, and where a station file cut short ends: the library's
// message stays first, the explanation follows.
TEST_F(CliTest, FilesThatAreNotReadSayWhatTheyAre) {
    // 800 frames of mono content, written below in three formats the reader rejects.
    const std::vector<short> tone = kirva::test::make_frames(800, 1);
    ASSERT_TRUE(kirva::test::write_sndfile(work.file("deep.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                                           8000, 1, tone));
    ASSERT_TRUE(kirva::test::write_sndfile(work.file("float.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                           8000, 1, tone));
    ASSERT_TRUE(kirva::test::write_sndfile(work.file("flac.wav"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                                           8000, 1, tone));
    // A station file cut inside its data: 8000 frames and 2 marks announced, "KIR2" gone.
    SF_KIRVA_INFO record = kirva::test::sample_station_info();
    // The record announces two marks, and the KIR2 chunk would hold them.
    record.n_pulses = 2;
    const kirva::test::Bytes whole = kirva::test::RiffBuilder()
                                         .fmt(1, 1, 8000, 16)
                                         .kir1(record)
                                         .data16(kirva::test::make_frames(8000, 1))
                                         .kir2(kirva::test::sample_marks(2))
                                         .bytes();
    const std::string data_id = "data";
    const auto data_at =
        std::search(whole.begin(), whole.end(), data_id.begin(), data_id.end()) - whole.begin();
    // 8 bytes of chunk id and size, then 3000 mono 16-bit frames of 2 bytes each. Everything after
    // that is cut off, including the rest of the frames and KIR2.
    const auto cut = static_cast<size_t>(data_at + 8 + 2 * 3000);
    kirva::test::write_file(work.file("cut.wav"),
                            kirva::test::Bytes(whole.begin(), whole.begin() + cut));
    // All three commands must give this same message for the cut file.
    const std::string truncated =
        "truncated: the data chunk ends at frame 3000 of 8000; the PPS table is missing";

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"info", "deep.wav"}, "Invalid format (24-bit PCM; only 16-bit PCM is read)"},
        {{"info", "float.wav"}, "Invalid format (32-bit float; only 16-bit PCM is read)"},
        {{"pps", "flac.wav", "--gps-channel", "1"},
         "Invalid format (FLAC, not WAV; only WAV files of 16-bit PCM are read)"},
        {{"info", "cut.wav"}, truncated},
        {{"info", "--pps", "cut.wav"}, truncated},
        {{"timing", "cut.wav"}, truncated},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The file argument comes right after the subcommand, or after `--pps` when that option
        // comes first; it is replaced with its full path.
        const std::string file = work.file(args[args[1] == "--pps" ? 2 : 1]);
        args[args[1] == "--pps" ? 2 : 1] = file;
        SCOPED_TRACE(args[0] + " " + file);
        const Result r = kirva(args);
        EXPECT_EQ(r.status, 1);
        // The trailing newline means the message must end the line exactly, with nothing added
        // after it.
        EXPECT_THAT(r.err, HasSubstr("kirva: " + file + ": " + c.message + "\n"));
    }
    // info still describes the part that is there, and says what is missing in JSON too.
    const Result cut_json = kirva({"info", "--json", work.file("cut.wav")});
    EXPECT_EQ(cut_json.status, 1);
    const json described = json::parse(cut_json.out)[0];
    // The frames that remain are counted, not the frames the record announced.
    EXPECT_EQ(described.at("n_frames"), 3000);
    EXPECT_EQ(described.at("problem"), truncated);
}

// soxi's facts beside the record's fields; `--json` keeps every key and adds the new ones, and
// its output is still a station file that stamp takes.
TEST_F(CliTest, InfoShowsEncodingSizeClockDurationAndNames) {
    const std::string station = work.file("station.wav");
    // One channel at 8000 Hz.
    KirvaFileInfo record = kirva::test::make_station_info(8000.0, 1);
    record.beacon_polarisation = KIRVA_RHCP;
    // A zero azimuth: JSON for a station record keeps it as 0, while the text form checked below
    // prints "unknown".
    record.antenna_azimuth = 0.0;
    {
        KirvaError* error = nullptr;
        KirvaFile* file = kirva_open_file(station.c_str(), KIRVA_FILE_WRITE, &record, &error);
        ASSERT_NE(file, nullptr);
        // 8000 * 61 + 4 = 488004 frames, which is 61 s plus 4/8000 s = 61000500 µs, printed as
        // 00:01:01.000500.
        const std::vector<short> frames = kirva::test::make_frames(8000 * 61 + 4, 1);
        ASSERT_EQ(kirva_write_short(file, frames.data(), 8000 * 61 + 4), 8000 * 61 + 4);
        ASSERT_EQ(kirva_close_file(file), 0);
    }
    const Result r = kirva({"info", "--json", station});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out)[0];
    expect_json_matches_record(j, station, open_with_library(station).info, "station");
    EXPECT_EQ(j.at("encoding"), "16-bit signed PCM");
    EXPECT_EQ(j.at("bits_per_sample"), 16);
    // Compared with the size the file system reports.
    EXPECT_EQ(j.at("file_size").get<uintmax_t>(), fs::file_size(station));
    EXPECT_EQ(j.at("duration_hms"), "00:01:01.000500");
    EXPECT_EQ(j.at("beacon_polarisation_name"), "RHCP");

    const Result text = kirva({"info", station});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string lines[] = {
        "format:              1026 (station recording, 16-bit signed PCM)\n",
        "duration:            00:01:01.000500 (61000500 \u00b5s)\n",
        "beacon_polarisation: 3 (RHCP)\n",
        "antenna_azimuth:     unknown\n",
        "file_size:           " + std::to_string(fs::file_size(station)) + " bytes (",
    };
    // Each expected line is a substring, so the order and the other lines stay free.
    for (const std::string& line : lines) EXPECT_THAT(text.out, HasSubstr(line));

    // The JSON of info, edited or not, is a station file.
    std::ofstream(work.file("info.json")) << r.out;
    const std::string raw = capture(kRawName, {"--seconds", "2", "--gps-channel", "2"});
    const Result stamped = kirva({"stamp", raw, work.file("out.wav"), "--gps-channel", "2",
                                  "--station", work.file("info.json")});
    EXPECT_EQ(stamped.status, 0) << stamped.err;
}

// WAV files that sox and python-soundfile write (RIFX, WAVE_FORMAT_EXTENSIBLE for more than two
// channels, RF64) are described as any 16-bit WAV, with the frames python-soundfile counts.
TEST_F(CliTest, InfoDescribesTheWavsPeersWrite) {
    // Writing these files needs sox, so the test is skipped without it.
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sox";
    const struct {
        std::string name;
        // The command writes to the path exported as OUT.
        std::string command;  // writes $OUT
        int channels;
        // Whether the file name follows the station convention, which decides whether the start is
        // known.
        bool named;
    } files[] = {
        {kRawName, "sox -n -r 8000 -c 4 -b 16 -e signed \"$OUT\" synth 0.5 sine 440", 4, true},
        {"capture-rifx.wav", "sox -n -r 11025 -c 2 -b 16 -e signed -B \"$OUT\" synth 0.5 sine 440",
         2, false},
        {"long capture.wav",
         "/usr/bin/python3 -c \"import numpy, soundfile, os; soundfile.write(os.environ['OUT'], "
         "numpy.ones((4410, 3), 'int16'), 44100, format='RF64', subtype='PCM_16')\"",
         3, false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = work.file(f.name);
        // OUT is single-quoted and exported, so the name with a space reaches the command whole.
        ASSERT_EQ(std::system(("OUT='" + path + "'; export OUT; " + f.command).c_str()), 0);
        const std::string frames_file = work.file("frames.txt");
        // python-soundfile's frame count is printed to a file and becomes the reference for
        // n_frames.
        ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import soundfile, sys; "
                               "print(soundfile.info(sys.argv[1]).frames)\" '" +
                               path + "' > '" + frames_file + "'")
                                  .c_str()),
                  0);
        const Result info = kirva({"info", "--json", path});
        ASSERT_EQ(info.status, 0) << info.err;
        const json d = json::parse(info.out)[0];
        // No "problem" key, so the file was read without complaint.
        EXPECT_FALSE(d.contains("problem"));
        EXPECT_EQ(d.at("kind"), "wav");
        EXPECT_EQ(d.at("format"), KIRVA_FORMAT_WAV | KIRVA_FORMAT_PCM_16);
        EXPECT_EQ(d.at("n_channels"), f.channels);
        // print() ends the count with a newline, so the comparison adds one.
        EXPECT_EQ(std::to_string(d.at("n_frames").get<long long>()) + "\n", read_text(frames_file));
        // Only the convention name gives a start.
        if (f.named) {
            EXPECT_EQ(d.at("start"), "2013-03-23T12:35:00.000000Z");
            EXPECT_EQ(d.at("beacon_code"), "BEDOUR");
        } else {
            EXPECT_TRUE(d.at("start").is_null());
            EXPECT_THAT(kirva({"info", path}).out,
                        HasSubstr("unknown (no start in the file or its name)"));
        }
        // Each file is removed once it has been checked.
        fs::remove(path);
    }
}

// A 4-channel capture converted by sox to RIFX (sox -B, which keeps an extensible header) and
// to WAVE_FORMAT_EXTENSIBLE (sox's own choice for more than two channels) gives the same marks.
TEST_F(CliTest, ACaptureConvertedBySoxDecodesToTheSameMarks) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sox";
    // Four channels with the GPS on 3.
    const std::string raw =
        capture(kRawName, {"--seconds", "3", "--channels", "4", "--gps-channel", "3"});
    // Returns an empty JSON value on failure, so the comparison fails instead of the parse
    // throwing.
    auto marks_of = [&](const std::string& path) {
        const Result r = kirva({"pps", path, "--gps-channel", "3", "--format", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out).at("marks") : json();
    };
    const json original = marks_of(raw);
    ASSERT_EQ(original.size(), 3u);
    // "-B" makes sox write RIFX; the empty string leaves sox's own header choice.
    for (const char* options : {"-B", ""}) {
        SCOPED_TRACE(options);
        const std::string converted = work.file("converted.wav");
        ASSERT_EQ(std::system(("sox '" + raw + "' " + options + " '" + converted + "'").c_str()),
                  0);
        // The 22 bytes run through the fmt chunk's format tag when fmt comes right after the WAVE
        // id.
        const std::vector<uint8_t> head = [&] {
            std::ifstream in(converted, std::ios::binary);
            std::vector<uint8_t> bytes(22);
            in.read(reinterpret_cast<char*>(bytes.data()), 22);
            return bytes;
        }();
        // RIFX or RIFF, with the format tag of WAVE_FORMAT_EXTENSIBLE.
        EXPECT_EQ(head[3], *options != '\0' ? 'X' : 'F');
        // WAVE_FORMAT_EXTENSIBLE is 0xFFFE, stored as FE FF or FF FE depending on byte order;
        // either way the two bytes OR to 0xFF.
        EXPECT_EQ(head[20] | head[21], 0xFF);
        // Marks must be identical to those from the unconverted capture.
        EXPECT_EQ(marks_of(converted), original);
        fs::remove(converted);
    }
}

// A recording without frames has nothing to draw; no option was given that could be blamed.
TEST_F(CliTest, SpectrogramOfARecordingWithoutFramesSaysSo) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sox";
    const std::string path = work.file(kRawName);
    // `trim 0 0` leaves a valid WAV with no frames.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 -e signed '" + path + "' trim 0 0").c_str()),
              0);
    const Result r = kirva({"spectrogram", path, "-o", work.file("out.png")});
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so nothing beyond this message may be printed.
    EXPECT_EQ(r.err,
              "kirva: " + path + ": the recording holds no frames: there is nothing to draw\n");
    // A failed draw must not leave an image file behind.
    EXPECT_FALSE(fs::exists(work.file("out.png")));
}

// kirva simulate: what libsndfile reads back, the GPS on the last channel by default, the
// start and the dropped seconds as pps decodes them.
TEST_F(CliTest, SimulateWritesACaptureThatPpsDecodes) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int channels, rate, gps_channel;
        // The UTC second of pulse 0; each later pulse adds one second.
        long long first_second;
        // Pulse numbers left out; a dropped pulse gives no mark at all.
        std::set<long> dropped;
    };
    const Case cases[] = {
        {"defaults", {}, 2, 48000, 2, kFirstPulseSecond, {}},
        {"ten channels, 24 kHz, a start of its own, seconds dropped",
         {"--channels", "10", "--rate", "24000", "--start", "2021-06-01T10:00:00.5Z", "--drop",
          "0,2"},
         10,
         24000,
         10,
         1622541601,
         {0, 2}},
        {"GPS on channel 1 of 3, GN talker",
         {"--channels", "3", "--gps-channel", "1", "--talker", "GN"},
         3,
         48000,
         1,
         kFirstPulseSecond,
         {}},
        {"11025 Hz, the lowest rate without a warning",
         {"--rate", "11025"},
         2,
         11025,
         2,
         kFirstPulseSecond,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = work.file("sim.wav");
        std::vector<std::string> args{"simulate", path, "--seconds", "4"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result made = kirva(args);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        const Frames f = read_frames(path);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.samplerate, c.rate);
        // Exactly four seconds of nominal frames, for example 96000 at 24 kHz.
        EXPECT_EQ(f.frames(), 4L * c.rate);

        const Result pps = kirva(
            {"pps", path, "--gps-channel", std::to_string(c.gps_channel), "--format", "json"});
        ASSERT_EQ(pps.status, 0) << pps.err;
        const json decoded = json::parse(pps.out);
        std::vector<long long> seconds;
        for (const json& m : decoded.at("marks"))
            seconds.push_back(m.at("time_us").get<long long>() / 1000000);
        std::vector<long long> expected;
        // The expected seconds, with dropped pulses left out: for drops {0, 2} that is
        // first_second + 1 and first_second + 3.
        for (long k = 0; k < 4; ++k)
            if (c.dropped.count(k) == 0) expected.push_back(c.first_second + k);
        EXPECT_EQ(seconds, expected);
    }
    // At 8000 Hz the bursts cannot be decoded: the file is made (a tone needs no GPS), and a
    // warning says what `kirva pps` then finds.
    const std::string low = work.file("low.wav");
    // At 8000 Hz a 4800 bit/s burst gets 8000 / 4800 = 1.67 samples a bit.
    const Result warned = kirva({"simulate", low, "--seconds", "3", "--rate", "8000"});
    ASSERT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.err,
              "kirva simulate: warning: at 8000 Hz the NMEA bursts at 4800 bit/s get 1.67 samples "
              "a bit, too few to be decoded: `kirva pps` finds few or no marks in this file; use "
              "--rate 11025 or more for a capture with GPS time\n");
    // The file is still written in full: 3 * 8000 frames.
    EXPECT_EQ(read_frames(low).frames(), 3L * 8000);
    EXPECT_THAT(kirva({"pps", low, "--gps-channel", "2"}).out, HasSubstr("marks: 0\n"));
    // Usage errors end with status 2 and must not create the output file.
    const std::pair<std::vector<std::string>, std::string> usage[] = {
        {{"--gps-channel", "3"}, "--gps-channel 3 is not one of the 2 channels"},
        {{"--start", "yesterday"}, "--start yesterday: expected a UTC time"},
        {{"--drop", "1,x"}, "--drop 1,x: expected seconds"},
    };
    for (const auto& [options, message] : usage) {
        std::vector<std::string> args{"simulate", work.file("bad.wav"), "--seconds", "1"};
        args.insert(args.end(), options.begin(), options.end());
        const Result r = kirva(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(message));
        EXPECT_FALSE(fs::exists(work.file("bad.wav")));
    }
}

// ---- errors: message, status, nothing written -----------------------------------------------

struct ErrorCase {
    // Becomes the test's name suffix.
    const char* name;
    // Only the first occurrence of each placeholder in an argument is replaced.
    std::vector<std::string> args;  // $RAW, $OUT, $TEXT, $STATION are replaced
    int status;
    // For status 2, this only needs to appear somewhere in standard error.
    std::string message;  // expected on standard error after "kirva: "
};

class Errors : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, MessageStatusAndNothingWritten) {
    const ErrorCase& c = GetParam();
    // The GPS is on channel 2, so channel 1 carries no marks, which the "no marks" cases use.
    const std::string raw = capture(kRawName, {"--seconds", "3", "--gps-channel", "2"});
    // Named by the convention, but not RIFF, so opening it fails on its content and not on its
    // name.
    std::ofstream(work.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav")) << "plain text, no RIFF";
    std::ofstream(work.file("existing.wav")) << "keep me";
    // One unknown key, one value of the wrong type and one file that is not JSON: three different
    // station-file errors.
    std::ofstream(work.file("bad.json")) << R"({"observer_code": "OBS1", "antenna_gain": 3})";
    std::ofstream(work.file("badtype.json")) << R"({"antenna_id": "four"})";
    std::ofstream(work.file("notjson.json")) << "{observer_code: OBS1";
    // Names and bytes are recorded before the run, so any write, removal or change by a failing
    // command shows up afterwards.
    const std::set<std::string> before = listing();
    std::map<std::string, std::string> bytes;
    for (const auto& name : before) bytes[name] = read_text(work.file(name));

    std::vector<std::string> args;
    // `$DIR/bad.json` becomes the work folder's path followed by "/bad.json".
    for (std::string a : c.args) {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"$RAW", raw},
                 {"$OUT", work.file("new.wav")},
                 {"$EXISTING", work.file("existing.wav")},
                 {"$TEXT", work.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav")},
                 {"$MISSING", work.file("missing.wav")},
                 {"$DIR", work.path().string()}}) {
            if (const auto at = a.find(from); at != std::string::npos)
                a.replace(at, from.size(), to);
        }
        args.push_back(a);
    }
    const Result r = kirva(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Runtime errors (status 1) must start with "kirva: " and the substituted message. Usage
    // errors (status 2) are only searched for their text.
    if (c.status == 1) {
        std::string message = c.message;
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"$RAW", raw},
                 {"$EXISTING", work.file("existing.wav")},
                 {"$DIR", work.path().string()},
                 {"$TEXT", work.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav")},
                 {"$MISSING", work.file("missing.wav")}})
            if (const auto at = message.find(from); at != std::string::npos)
                message.replace(at, from.size(), to);
        EXPECT_THAT(r.err, StartsWith("kirva: " + message));
    } else {
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    // Nothing added or removed, and every file unchanged, including the raw capture and
    // existing.wav.
    EXPECT_EQ(listing(), before) << "files were added or removed";
    for (const auto& [name, content] : bytes)
        EXPECT_EQ(read_text(work.file(name)), content) << name;
}

// Status 1 covers files or options the program rejects at run time; status 2 covers a missing
// required option or argument. Some cases pass `--force` and must still refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    ::testing::Values(
        ErrorCase{"InfoMissingFile", {"info", "$MISSING"}, 1, "$MISSING: "},
        ErrorCase{"InfoNotAWav", {"info", "$TEXT"}, 1, "$TEXT: "},
        ErrorCase{"PpsWrongChannel",
                  {"pps", "$RAW", "--gps-channel", "3"},
                  1,
                  "$RAW: GPS channel 3 is not in the recording (2 channels)"},
        ErrorCase{"PpsNotAWav", {"pps", "$TEXT", "--gps-channel", "1"}, 1, "$TEXT: "},
        ErrorCase{"PpsNoMarks",
                  {"pps", "$RAW", "--gps-channel", "1"},
                  1,
                  "$RAW: no PPS marks found on channel 1"},
        ErrorCase{"PpsWithoutChannel", {"pps", "$RAW"}, 2, "--gps-channel is required"},
        ErrorCase{"StampMissingRaw",
                  {"stamp", "$MISSING", "$OUT", "--gps-channel", "1"},
                  1,
                  "$MISSING: "},
        ErrorCase{"StampNotAWav", {"stamp", "$TEXT", "$OUT", "--gps-channel", "1"}, 1, "$TEXT: "},
        ErrorCase{"StampWrongChannel",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "5"},
                  1,
                  "$RAW: GPS channel 5 is not in the recording"},
        ErrorCase{"StampNoMarks",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "1"},
                  1,
                  "$RAW: no PPS marks found on channel 1"},
        ErrorCase{"StampOutExists",
                  {"stamp", "$RAW", "$EXISTING", "--gps-channel", "2"},
                  1,
                  "$EXISTING: exists already (use --force to replace it)"},
        ErrorCase{"StampOverRawEvenWithForce",
                  {"stamp", "$RAW", "$RAW", "--gps-channel", "2", "--force"},
                  1,
                  "$RAW: is the raw capture itself"},
        ErrorCase{"StampOutIsAFolder",
                  {"stamp", "$RAW", "$DIR", "--gps-channel", "2", "--force"},
                  1,
                  "$DIR: is a folder"},
        ErrorCase{"StampUnknownStationKey",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "2", "--station", "$DIR/bad.json"},
                  1,
                  "$DIR/bad.json: unknown key \"antenna_gain\""},
        ErrorCase{"StampStationKeyOfWrongType",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "2", "--station", "$DIR/badtype.json"},
                  1,
                  "$DIR/badtype.json: \"antenna_id\" must be a whole number"},
        ErrorCase{"StampStationNotJson",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "2", "--station", "$DIR/notjson.json"},
                  1,
                  "$DIR/notjson.json: not a JSON station file"},
        ErrorCase{
            "StampWithoutOut", {"stamp", "$RAW", "--gps-channel", "2"}, 2, "OUT is required"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST_F(CliTest, ForceReplacesAnExistingOutput) {
    const std::string raw = capture(kRawName, {"--seconds", "3"});
    const std::string out = work.file("station.wav");
    // A non-WAV file stands in the way; `--force` must replace it.
    std::ofstream(out) << "old";
    const Result r = kirva({"stamp", raw, out, "--gps-channel", "1", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(open_with_library(out).info.n_pps, 3);
    // No temporary file is left beside the output.
    EXPECT_EQ(listing(), (std::set<std::string>{kRawName, "station.wav"}));
}

// Ctrl-C at any moment: either OUT is complete, or neither OUT nor a temporary file is left.
TEST_F(CliTest, InterruptedStampLeavesNoPartialFile) {
    // 150 seconds make the stamp run long enough for the delays below to land at different stages.
    const std::string raw = capture(kRawName, {"--seconds", "150", "--noise", "100"});
    const std::string out = work.file("station.wav");
    int interrupted = 0;
    // Each delay starts from no output, so every run's leftovers are judged alone.
    for (int delay_ms : {0, 40, 80, 120, 160, 220, 300, 400}) {
        SCOPED_TRACE("Ctrl-C after " + std::to_string(delay_ms) + " ms");
        fs::remove(out);
        // Spawned directly, not through kirva(), so the child can be signalled before it is waited
        // for.
        const pid_t pid = spawn({KIRVA_PROGRAM, "stamp", raw, out, "--gps-channel", "1"}, logs);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, SIGINT);
        const Result r = finish(pid, logs);
        // A child ended by SIGINT counts as interrupted; any other end must be a successful exit.
        if (r.signal == SIGINT)
            ++interrupted;
        else
            ASSERT_EQ(r.status, 0) << r.err;
        // Interrupted after the rename, the program still leaves a complete OUT.
        const std::set<std::string> names = listing();
        // An output that exists must be complete: 150 marks and 150 * 48000 = 7200000 frames, with
        // no other file beside it.
        if (names.count("station.wav") != 0) {
            EXPECT_EQ(names, (std::set<std::string>{kRawName, "station.wav"}));
            const Opened o = open_with_library(out);
            EXPECT_TRUE(o.ok) << o.error;
            EXPECT_EQ(o.info.n_pps, 150);
            EXPECT_EQ(o.info.n_frames, 150 * 48000);
        } else {
            // Without an output, the child must have been interrupted, and only the raw capture
            // may remain.
            EXPECT_EQ(r.signal, SIGINT);
            EXPECT_EQ(names, (std::set<std::string>{kRawName}));
        }
    }
    // At least one delay must actually interrupt the stamp; otherwise the loop never tests the
    // cleanup.
    EXPECT_GT(interrupted, 0);
}

}  // namespace
