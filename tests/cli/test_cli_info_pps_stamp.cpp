// `kirva info`, `kirva pps` and `kirva stamp`, run as a station operator runs them: raw
// captures rendered with a GPS channel, the outputs read back with bare libsndfile, the
// library's own reader and a JSON parser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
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
constexpr KirvaTime kNameStart = 1364042100000000;  // 2013-03-23 12:35 UTC
constexpr long long kFirstPulseSecond = 1364042119;  // UTC second of the first pulse
constexpr double kPpm = 23.0;

using Result = kirva::test::ProgramResult;

std::string read_text(const std::string& path) { return kirva::test::read_file_text(path); }

// Starts a program with standard output and error going to files in `dir`.
pid_t spawn(const std::vector<std::string>& args, const TempDir& dir) {
    return kirva::test::spawn_program(args, dir.file("stdout.txt"), dir.file("stderr.txt"));
}

Result finish(pid_t pid, const TempDir& dir) {
    return kirva::test::wait_program(pid, dir.file("stdout.txt"), dir.file("stderr.txt"));
}

// The outputs of the child go to a folder of their own, so that listings of the work folder
// show only what the program wrote.
class CliTest : public ::testing::Test {
protected:
    TempDir work;
    TempDir logs;

    Result kirva(std::vector<std::string> args) {
        args.insert(args.begin(), KIRVA_PROGRAM);
        return finish(spawn(args, logs), logs);
    }

    std::string capture(const std::string& name, std::vector<std::string> args) {
        const std::string path = work.file(name);
        args.insert(args.begin(), {KIRVA_MAKE_CAPTURE, path});
        const Result r = finish(spawn(args, logs), logs);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work.path()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// Frames as bare libsndfile reads them.
struct Frames {
    int channels = 0;
    int samplerate = 0;
    std::vector<short> samples;
    long frames() const { return channels > 0 ? static_cast<long>(samples.size()) / channels : 0; }
};

Frames read_frames(const std::string& path) {
    Frames f;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return f;
    f.channels = info.channels;
    f.samplerate = info.samplerate;
    f.samples.resize(static_cast<size_t>(info.frames * info.channels));
    f.samples.resize(static_cast<size_t>(sf_readf_short(file, f.samples.data(), info.frames)) *
                     static_cast<size_t>(info.channels));
    sf_close(file);
    return f;
}

// A recording as the library reads it: its record and its marks.
struct Opened {
    bool ok = false;
    std::string error;
    KirvaFileInfo info{};
    std::vector<KirvaPPS> marks;
};

Opened open_with_library(const std::string& path) {
    Opened o;
    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &o.info, &error);
    if (file == nullptr) {
        o.error = error != nullptr ? error->message : "";
        kirva_free_error(error);
        return o;
    }
    o.marks.resize(static_cast<size_t>(o.info.n_pps));
    o.ok = o.info.n_pps == 0 || kirva_read_pps(file, o.marks.data(), static_cast<int32_t>(o.info.n_pps)) ==
                                    static_cast<int32_t>(o.info.n_pps);
    kirva_close_file(file);
    return o;
}

// The mark the decoder gives pulse k of a capture whose card runs kPpm fast: the rise is
// placed one frame before the first high frame; AC coupling and noise may move it a frame.
KirvaCount true_position(long k, double nominal_rate) {
    return std::llround((0.1 + static_cast<double>(k)) * nominal_rate * (1.0 + kPpm * 1e-6)) - 1;
}

void expect_marks_of_capture(const std::vector<KirvaPPS>& marks, double nominal_rate, long n_pulses,
                             const std::set<long>& dropped) {
    std::vector<long> pulses;
    for (long k = 0; k < n_pulses; ++k)
        if (dropped.count(k) == 0) pulses.push_back(k);
    ASSERT_EQ(marks.size(), pulses.size());
    for (size_t i = 0; i < marks.size(); ++i) {
        SCOPED_TRACE("mark " + std::to_string(i));
        const long k = pulses[i];
        EXPECT_EQ(marks[i].time, (kFirstPulseSecond + k) * 1000000LL);
        EXPECT_NEAR(static_cast<double>(marks[i].position),
                    static_cast<double>(true_position(k, nominal_rate)), 2.0);
    }
}

std::vector<KirvaPPS> marks_from_json(const json& list) {
    std::vector<KirvaPPS> marks;
    for (const json& m : list) marks.push_back({m.at("position").get<KirvaCount>(), m.at("time_us").get<KirvaTime>()});
    return marks;
}

bool same_marks(const std::vector<KirvaPPS>& a, const std::vector<KirvaPPS>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].position != b[i].position || a[i].time != b[i].time) return false;
    return true;
}

// ---- stamp: marks, frames, metadata ---------------------------------------------------------

struct StampCase {
    const char* name;
    int channels;
    int gps_channel;
    bool keep;
};

class StampFrames : public CliTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampFrames, MarksTimesAndFramesWithoutTheGpsChannel) {
    const StampCase& c = GetParam();
    const std::set<long> dropped = {4, 9};
    const std::string raw =
        capture(kRawName, {"--seconds", "12", "--ppm", "23", "--noise", "300", "--channels",
                           std::to_string(c.channels), "--gps-channel", std::to_string(c.gps_channel),
                           "--drop-burst", "4,9"});
    const std::string raw_bytes = read_text(raw);
    const std::string out = work.file("station.wav");
    std::vector<std::string> args = {"stamp", raw, out, "--gps-channel", std::to_string(c.gps_channel)};
    if (c.keep) args.push_back("--keep-gps-channel");
    const Result r = kirva(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(raw), raw_bytes) << "the raw capture was changed";
    EXPECT_EQ(listing(), (std::set<std::string>{kRawName, "station.wav"}));

    const Opened station = open_with_library(out);
    ASSERT_TRUE(station.ok) << station.error;
    EXPECT_EQ(station.info.format, KIRVA_FORMAT_KIRVA | KIRVA_FORMAT_PCM_16);
    EXPECT_EQ(station.info.version, 3);
    EXPECT_EQ(station.info.sample_rate, 48000.0);  // the capture's rate: not calibrated
    EXPECT_EQ(station.info.start, kNameStart);
    EXPECT_STREQ(station.info.beacon_code, "BEDOUR");
    EXPECT_STREQ(station.info.station_code, "BEABCD");
    EXPECT_EQ(station.info.antenna_id, 1);
    EXPECT_EQ(station.info.n_pps, 10);
    expect_marks_of_capture(station.marks, 48000.0, 12, dropped);

    // The marks are those `kirva pps` decodes from the capture.
    const Result pps = kirva({"pps", raw, "--gps-channel", std::to_string(c.gps_channel), "--format", "json"});
    ASSERT_EQ(pps.status, 0) << pps.err;
    EXPECT_TRUE(same_marks(marks_from_json(json::parse(pps.out).at("marks")), station.marks));

    const Frames in = read_frames(raw);
    const Frames got = read_frames(out);
    ASSERT_EQ(got.frames(), in.frames());
    ASSERT_EQ(got.channels, c.keep ? c.channels : c.channels - 1);
    EXPECT_EQ(got.samplerate, 48000);
    long differences = 0;
    for (long f = 0; f < in.frames(); ++f) {
        int to = 0;
        for (int ch = 1; ch <= c.channels; ++ch) {
            if (ch == c.gps_channel && !c.keep) continue;
            differences += got.samples[f * got.channels + to] != in.samples[f * in.channels + ch - 1];
            ++to;
        }
    }
    EXPECT_EQ(differences, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StampFrames,
    ::testing::Values(StampCase{"StereoGpsFirst", 2, 1, false},
                      StampCase{"ThreeChannelsGpsInTheMiddle", 3, 2, false},
                      StampCase{"StereoGpsLast", 2, 2, false},
                      StampCase{"GpsChannelKept", 2, 1, true}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; });

// Frames wider than the decoder reads in place (more than eight channels), as a multi-channel
// interface records them.
TEST_F(CliTest, StampsTenChannelCaptureWithTheGpsOnChannelNine) {
    const Frames mono = read_frames(capture("mono.wav", {"--seconds", "4", "--channels", "1", "--ppm", "23"}));
    ASSERT_GT(mono.frames(), 0);
    const int channels = 10;
    std::vector<short> wide = kirva::test::make_frames(mono.frames(), channels);
    for (long f = 0; f < mono.frames(); ++f) wide[f * channels + 8] = mono.samples[f];
    const std::string raw = work.file(kRawName);
    ASSERT_TRUE(kirva::test::write_sndfile(raw, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, channels, wide));

    const Result r = kirva({"stamp", raw, work.file("station.wav"), "--gps-channel", "9"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Opened o = open_with_library(work.file("station.wav"));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.info.n_channels, 9);
    expect_marks_of_capture(o.marks, 48000.0, 4, {});
    const Frames got = read_frames(work.file("station.wav"));
    ASSERT_EQ(got.frames(), mono.frames());
    EXPECT_EQ(got.samples[5 * 9 + 8], wide[5 * channels + 9]);  // channel 10 moved to 9
}

// The last of ten channels, where the Python package once refused more than eight: the toolbox
// and the package share the decoding, and python/tests/test_gps.py compares the two.
TEST_F(CliTest, PpsDecodesTheLastOfTenChannels) {
    // Named by the station convention, so that the library opens it.
    const std::string mono_path =
        capture("RAD_BEDOUR_20130323_1235_BEABCD_SYS002.wav", {"--seconds", "4", "--channels", "1"});
    const Frames mono = read_frames(mono_path);
    ASSERT_GT(mono.frames(), 0);
    const int channels = 10;
    std::vector<short> wide = kirva::test::make_frames(mono.frames(), channels);
    for (long f = 0; f < mono.frames(); ++f) wide[f * channels + 9] = mono.samples[f];
    const std::string raw = work.file(kRawName);
    ASSERT_TRUE(kirva::test::write_sndfile(raw, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, channels, wide));

    const Result r = kirva({"pps", raw, "--gps-channel", "10", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Result direct = kirva({"pps", mono_path, "--gps-channel", "1", "--format", "json"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const std::vector<KirvaPPS> marks = marks_from_json(json::parse(r.out)["marks"]);
    EXPECT_GE(marks.size(), 3u);
    EXPECT_TRUE(same_marks(marks, marks_from_json(json::parse(direct.out)["marks"])));
}

TEST_F(CliTest, CalibrateStoresTheRateAndStartTheMarksShowOverTenMinutes) {
    const std::string raw =
        capture(kRawName, {"--seconds", "600", "--ppm", "23", "--noise", "150"});
    const std::string out = work.file("station.wav");
    const Result r = kirva({"stamp", raw, out, "--gps-channel", "1", "--calibrate"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("(calibrated)"));
    const Opened station = open_with_library(out);
    ASSERT_TRUE(station.ok) << station.error;
    const double true_rate = 48000.0 * (1.0 + kPpm * 1e-6);
    EXPECT_NEAR(station.info.sample_rate, true_rate, 0.01);
    // Frame 0 lies 0.1 s before the first pulse, the mark one frame earlier still.
    const double true_start = (kFirstPulseSecond - 0.1) * 1e6 - 1e6 / true_rate;
    EXPECT_NEAR(static_cast<double>(station.info.start), true_start, 50.0);
    EXPECT_EQ(station.info.n_pps, 600);
    EXPECT_EQ(station.info.n_frames, 600 * 48000);
}

// ---- stamp: the station file ----------------------------------------------------------------

TEST_F(CliTest, StationFileOverridesTheCapturesMetadata) {
    const std::string raw = capture(kRawName, {"--seconds", "4"});
    const std::string station_file = work.file("station.json");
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
    EXPECT_EQ(o.info.start, 1364042118900000);
    EXPECT_STREQ(o.info.station_code, "BEABCD");  // not in the station file: from the name

    // `kirva info --json` of a station recording is itself a station file.
    const Result info = kirva({"info", "--json", out});
    ASSERT_EQ(info.status, 0) << info.err;
    std::ofstream(work.file("again.json")) << info.out;
    const Result again = kirva({"stamp", raw, work.file("again.wav"), "--gps-channel", "1", "--station",
                                work.file("again.json")});
    ASSERT_EQ(again.status, 0) << again.err;
    const Opened o2 = open_with_library(work.file("again.wav"));
    EXPECT_STREQ(o2.info.description, "Yagi, second receiver");
    EXPECT_EQ(o2.info.sample_rate, 47999.5);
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
    EXPECT_EQ(j.at("sample_rate").get<double>(), info.sample_rate);  // exact
    EXPECT_EQ(j.at("lo_frequency").get<double>(), info.lo_frequency);
    EXPECT_EQ(j.at("start_us").get<KirvaTime>(), info.start);
    char text[40];
    ASSERT_NE(kirva_format_time(text, "%Y-%M-%DT%h:%m:%s.%uZ", info.start), nullptr);
    EXPECT_EQ(j.at("start"), text);
    EXPECT_EQ(j.at("duration").get<KirvaTime>(), info.duration);
    EXPECT_DOUBLE_EQ(j.at("duration_s").get<double>(), static_cast<double>(info.duration) / 1e6);
    EXPECT_EQ(j.at("n_pps").get<KirvaCount>(), info.n_pps);
    const std::pair<const char*, double> doubles[] = {
        {"beacon_latitude", info.beacon_latitude},     {"beacon_longitude", info.beacon_longitude},
        {"beacon_altitude", info.beacon_altitude},     {"beacon_frequency", info.beacon_frequency},
        {"beacon_power", info.beacon_power},           {"antenna_latitude", info.antenna_latitude},
        {"antenna_longitude", info.antenna_longitude}, {"antenna_altitude", info.antenna_altitude},
        {"antenna_azimuth", info.antenna_azimuth},     {"antenna_elevation", info.antenna_elevation}};
    for (const auto& [key, value] : doubles) EXPECT_EQ(j.at(key).get<double>(), value) << key;
    EXPECT_EQ(j.at("beacon_polarisation").get<int>(), info.beacon_polarisation);
    EXPECT_EQ(j.at("antenna_id").get<int>(), info.antenna_id);
    EXPECT_EQ(j.at("beacon_code"), info.beacon_code);
    EXPECT_EQ(j.at("observer_code"), info.observer_code);
    EXPECT_EQ(j.at("station_code"), info.station_code);
    EXPECT_EQ(j.at("description"), info.description);
}

TEST_F(CliTest, InfoJsonGivesTheLibrarysRecordForEveryKind) {
    // A station recording with every stored field set and marks.
    const std::string station = work.file("station.wav");
    KirvaFileInfo record = kirva::test::make_station_info(5512.5925, 2);
    const std::vector<KirvaPPS> marks = kirva::test::make_marks(3, record.sample_rate, 1325376000000000);
    {
        KirvaError* error = nullptr;
        KirvaFile* file = kirva_open_file(station.c_str(), KIRVA_FILE_WRITE, &record, &error);
        ASSERT_NE(file, nullptr);
        const std::vector<short> frames = kirva::test::make_frames(20000, 2);
        ASSERT_EQ(kirva_write_short(file, frames.data(), 20000), 20000);
        ASSERT_EQ(kirva_write_pps(file, marks.data(), 3), 3);
        ASSERT_EQ(kirva_close_file(file), 0);
    }
    // A Spectrum Lab recording: decimated rate and the time from its "inf1" chunk.
    fs::create_directory(work.path() / "sl");
    const std::string spectrum_lab = (work.path() / "sl" / kRawName).string();
    kirva::test::write_file(spectrum_lab, kirva::test::RiffBuilder()
                                              .fmt(1, 1, 5512, 16)
                                              .inf1("sr=22050.37 ut=1339200000.25")
                                              .data16(kirva::test::make_frames(3000, 1))
                                              .bytes());
    // A plain WAV named by the convention.
    const std::string plain = work.file(kRawName);
    ASSERT_TRUE(kirva::test::write_sndfile(plain, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                           kirva::test::make_frames(8000, 1)));
    const std::string missing = work.file("missing.wav");

    const Result r = kirva({"info", "--json", "--pps", station, spectrum_lab, missing, plain});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("kirva: " + missing + ": "));
    const json all = json::parse(r.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 4u);

    const std::pair<std::string, const char*> kinds[] = {
        {station, "station"}, {spectrum_lab, "spectrum_lab"}, {plain, "wav"}};
    const size_t index[] = {0, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
        const Opened o = open_with_library(kinds[i].first);
        ASSERT_TRUE(o.ok) << o.error;
        expect_json_matches_record(all[index[i]], kinds[i].first, o.info, kinds[i].second);
        EXPECT_TRUE(same_marks(marks_from_json(all[index[i]].at("pps")), o.marks));
    }
    EXPECT_EQ(all[0].at("pps").size(), 3u);
    EXPECT_EQ(all[0].at("pps")[1].at("time"), "2012-01-01T00:00:01.000000Z");

    // The failed file: its path and the library's message, nothing else.
    const Opened failed = open_with_library(missing);
    EXPECT_EQ(all[2], (json{{"path", missing}, {"error", failed.error}}));
    EXPECT_THAT(r.err, HasSubstr(failed.error));

    // The text form: one aligned block per file.
    const Result text = kirva({"info", station, plain});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("kind:                station\n"));
    EXPECT_THAT(text.out, HasSubstr("sample_rate:         5512.5925\n"));
    EXPECT_THAT(text.out, HasSubstr("\n\npath:                " + plain + "\n"));
}

// A damaged station file announcing far more marks than it holds: a clear error, no huge
// allocation, and the other fields still shown without --pps.
TEST_F(CliTest, InfoPpsRefusesAMarkCountTheFileCannotHold) {
    SF_KIRVA_INFO record = kirva::test::sample_station_info();
    record.n_pulses = 1000000000;
    const std::string path = work.file("damaged.wav");
    kirva::test::write_file(path, kirva::test::RiffBuilder()
                                      .fmt(1, 1, 8000, 16)
                                      .kir1(record)
                                      .data16(kirva::test::make_frames(800, 1))
                                      .kir2(kirva::test::sample_marks(2))
                                      .bytes());
    const Result with_marks = kirva({"info", "--pps", "--json", path});
    EXPECT_EQ(with_marks.status, 1);
    EXPECT_THAT(with_marks.err, HasSubstr("announces 1000000000 PPS marks"));
    EXPECT_EQ(json::parse(with_marks.out)[0].at("path"), path);
    EXPECT_TRUE(json::parse(with_marks.out)[0].contains("error"));

    const Result plain = kirva({"info", "--json", path});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(json::parse(plain.out)[0].at("n_pps"), 1000000000);
}

// ---- pps ------------------------------------------------------------------------------------

TEST_F(CliTest, PpsPrintsMarksAndTheReceiversPositionInEveryFormat) {
    const std::string raw = capture(kRawName, {"--seconds", "5", "--ppm", "23", "--channels", "3",
                                               "--gps-channel", "3", "--drop-burst", "2"});
    const Result j = kirva({"pps", raw, "--gps-channel", "3", "--format", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    const json decoded = json::parse(j.out);
    expect_marks_of_capture(marks_from_json(decoded.at("marks")), 48000.0, 5, {2});
    EXPECT_EQ(decoded.at("n_marks"), 4);
    EXPECT_NEAR(decoded.at("receiver").at("latitude").get<double>(), 50.841234, 1e-5);
    EXPECT_NEAR(decoded.at("receiver").at("longitude").get<double>(), -4.358333, 1e-5);
    EXPECT_NEAR(decoded.at("receiver").at("altitude").get<double>(), 545.4, 0.05);

    const Result csv = kirva({"pps", raw, "--gps-channel", "3", "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "position,time,time_us");
    std::vector<KirvaPPS> from_csv;
    while (std::getline(lines, line)) {
        long long position = 0, time_us = 0;
        char text[64];
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%63[^,],%lld", &position, text, &time_us), 3) << line;
        from_csv.push_back({position, time_us});
    }
    EXPECT_TRUE(same_marks(from_csv, marks_from_json(decoded.at("marks"))));

    const Result text = kirva({"pps", raw, "--gps-channel", "3"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("2013-03-23T12:35:23.000000Z"));
    EXPECT_THAT(text.out, HasSubstr("marks: 4\n"));
    EXPECT_THAT(text.out, HasSubstr("receiver: latitude 50.84123"));
}

TEST_F(CliTest, MultiConstellationReceiverDecodesByDefaultAndGpOnlySaysWhy) {
    const std::string raw = capture(kRawName, {"--seconds", "4", "--talker", "GN"});
    const Result any = kirva({"pps", raw, "--gps-channel", "1", "--format", "json"});
    ASSERT_EQ(any.status, 0) << any.err;
    EXPECT_EQ(json::parse(any.out).at("n_marks"), 4);

    const Result gp = kirva({"pps", raw, "--gps-channel", "1", "--gp-talker-only"});
    EXPECT_EQ(gp.status, 1);
    EXPECT_THAT(gp.out, HasSubstr("marks: 0\n"));
    EXPECT_THAT(gp.out, HasSubstr("note: the bursts carry RMC/GGA sentences of another talker"));
    EXPECT_THAT(gp.out, HasSubstr("without --gp-talker-only"));
    EXPECT_THAT(gp.err, StartsWith("kirva: " + raw + ": no PPS marks found on channel 1"));

    const Result gp_json = kirva({"pps", raw, "--gps-channel", "1", "--gp-talker-only", "--format", "json"});
    EXPECT_THAT(json::parse(gp_json.out).at("note").get<std::string>(), HasSubstr("$GNRMC"));

    // A GP receiver gives no such note.
    const std::string gp_raw = capture("RAD_BEDOUR_20130323_1236_BEABCD_SYS001.wav",
                                       {"--seconds", "3", "--gps-channel", "2"});
    const Result nothing = kirva({"pps", gp_raw, "--gps-channel", "1", "--gp-talker-only"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_THAT(nothing.out, ::testing::Not(HasSubstr("note:")));
}

// ---- errors: message, status, nothing written -----------------------------------------------

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // $RAW, $OUT, $TEXT, $STATION are replaced
    int status;
    std::string message;  // expected on standard error after "kirva: "
};

class Errors : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, MessageStatusAndNothingWritten) {
    const ErrorCase& c = GetParam();
    const std::string raw = capture(kRawName, {"--seconds", "3", "--gps-channel", "2"});
    std::ofstream(work.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav")) << "plain text, no RIFF";
    std::ofstream(work.file("existing.wav")) << "keep me";
    std::ofstream(work.file("bad.json")) << R"({"observer_code": "OBS1", "antenna_gain": 3})";
    std::ofstream(work.file("badtype.json")) << R"({"antenna_id": "four"})";
    std::ofstream(work.file("notjson.json")) << "{observer_code: OBS1";
    const std::set<std::string> before = listing();
    std::map<std::string, std::string> bytes;
    for (const auto& name : before) bytes[name] = read_text(work.file(name));

    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"$RAW", raw},
                 {"$OUT", work.file("new.wav")},
                 {"$EXISTING", work.file("existing.wav")},
                 {"$TEXT", work.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav")},
                 {"$MISSING", work.file("missing.wav")},
                 {"$DIR", work.path().string()}}) {
            if (const auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
        }
        args.push_back(a);
    }
    const Result r = kirva(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 1) {
        std::string message = c.message;
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"$RAW", raw}, {"$EXISTING", work.file("existing.wav")}, {"$DIR", work.path().string()},
                 {"$TEXT", work.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav")},
                 {"$MISSING", work.file("missing.wav")}})
            if (const auto at = message.find(from); at != std::string::npos) message.replace(at, from.size(), to);
        EXPECT_THAT(r.err, StartsWith("kirva: " + message));
    } else {
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    EXPECT_EQ(listing(), before) << "files were added or removed";
    for (const auto& [name, content] : bytes) EXPECT_EQ(read_text(work.file(name)), content) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    ::testing::Values(
        ErrorCase{"InfoMissingFile", {"info", "$MISSING"}, 1, "$MISSING: "},
        ErrorCase{"InfoNotAWav", {"info", "$TEXT"}, 1, "$TEXT: "},
        ErrorCase{"PpsWrongChannel", {"pps", "$RAW", "--gps-channel", "3"}, 1,
                  "$RAW: GPS channel 3 is not in the recording (2 channels)"},
        ErrorCase{"PpsNotAWav", {"pps", "$TEXT", "--gps-channel", "1"}, 1, "$TEXT: "},
        ErrorCase{"PpsNoMarks", {"pps", "$RAW", "--gps-channel", "1"}, 1,
                  "$RAW: no PPS marks found on channel 1"},
        ErrorCase{"PpsWithoutChannel", {"pps", "$RAW"}, 2, "--gps-channel is required"},
        ErrorCase{"StampMissingRaw", {"stamp", "$MISSING", "$OUT", "--gps-channel", "1"}, 1, "$MISSING: "},
        ErrorCase{"StampNotAWav", {"stamp", "$TEXT", "$OUT", "--gps-channel", "1"}, 1, "$TEXT: "},
        ErrorCase{"StampWrongChannel", {"stamp", "$RAW", "$OUT", "--gps-channel", "5"}, 1,
                  "$RAW: GPS channel 5 is not in the recording"},
        ErrorCase{"StampNoMarks", {"stamp", "$RAW", "$OUT", "--gps-channel", "1"}, 1,
                  "$RAW: no PPS marks found on channel 1"},
        ErrorCase{"StampOutExists", {"stamp", "$RAW", "$EXISTING", "--gps-channel", "2"}, 1,
                  "$EXISTING: exists already (use --force to replace it)"},
        ErrorCase{"StampOverRawEvenWithForce", {"stamp", "$RAW", "$RAW", "--gps-channel", "2", "--force"},
                  1, "$RAW: is the raw capture itself"},
        ErrorCase{"StampOutIsAFolder", {"stamp", "$RAW", "$DIR", "--gps-channel", "2", "--force"}, 1,
                  "$DIR: is a folder"},
        ErrorCase{"StampUnknownStationKey",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "2", "--station", "$DIR/bad.json"}, 1,
                  "$DIR/bad.json: unknown key \"antenna_gain\""},
        ErrorCase{"StampStationKeyOfWrongType",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "2", "--station", "$DIR/badtype.json"}, 1,
                  "$DIR/badtype.json: \"antenna_id\" must be a whole number"},
        ErrorCase{"StampStationNotJson",
                  {"stamp", "$RAW", "$OUT", "--gps-channel", "2", "--station", "$DIR/notjson.json"}, 1,
                  "$DIR/notjson.json: not a JSON station file"},
        ErrorCase{"StampWithoutOut", {"stamp", "$RAW", "--gps-channel", "2"}, 2, "OUT is required"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST_F(CliTest, ForceReplacesAnExistingOutput) {
    const std::string raw = capture(kRawName, {"--seconds", "3"});
    const std::string out = work.file("station.wav");
    std::ofstream(out) << "old";
    const Result r = kirva({"stamp", raw, out, "--gps-channel", "1", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(open_with_library(out).info.n_pps, 3);
    EXPECT_EQ(listing(), (std::set<std::string>{kRawName, "station.wav"}));
}

// Ctrl-C at any moment: either OUT is complete, or neither OUT nor a temporary file is left.
TEST_F(CliTest, InterruptedStampLeavesNoPartialFile) {
    const std::string raw = capture(kRawName, {"--seconds", "150", "--noise", "100"});
    const std::string out = work.file("station.wav");
    int interrupted = 0;
    for (int delay_ms : {0, 40, 80, 120, 160, 220, 300, 400}) {
        SCOPED_TRACE("Ctrl-C after " + std::to_string(delay_ms) + " ms");
        fs::remove(out);
        const pid_t pid = spawn({KIRVA_PROGRAM, "stamp", raw, out, "--gps-channel", "1"}, logs);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, SIGINT);
        const Result r = finish(pid, logs);
        if (r.signal == SIGINT) ++interrupted;
        else
            ASSERT_EQ(r.status, 0) << r.err;
        // Interrupted after the rename, the program still leaves a complete OUT.
        const std::set<std::string> names = listing();
        if (names.count("station.wav") != 0) {
            EXPECT_EQ(names, (std::set<std::string>{kRawName, "station.wav"}));
            const Opened o = open_with_library(out);
            EXPECT_TRUE(o.ok) << o.error;
            EXPECT_EQ(o.info.n_pps, 150);
            EXPECT_EQ(o.info.n_frames, 150 * 48000);
        } else {
            EXPECT_EQ(r.signal, SIGINT);
            EXPECT_EQ(names, (std::set<std::string>{kRawName}));
        }
    }
    EXPECT_GT(interrupted, 0);
}

}  // namespace
