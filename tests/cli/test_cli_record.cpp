// `kirva record` and `kirva repair` as a station runs them: captures rendered with a GPS channel
// (a sound card a few ppm off, a dropped second, a change of NMEA talker) recorded through the
// real ALSA library (its "file" PCM over the "null" PCM stands in for a sound card) and through
// --input from files and pipes; stopped by signals, killed with SIGKILL, held back, given a
// full file system.  What it writes is read back with bare libsndfile, the library's reader and
// a JSON parser, and compared with `kirva pps` on the whole capture.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kirva.h"
#include "temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using kirva::test::TempDir;
using ::testing::HasSubstr;

namespace {

constexpr int kRate = 48000;
constexpr long long kFirstPulseSecond = 1364042119;  // 2013-03-23 12:35:19 UTC
constexpr double kPpm = 7.0;
constexpr double kSeconds = 150.0;
constexpr long kFrames = static_cast<long>(kSeconds * kRate);
constexpr KirvaTime kMinute = 60'000'000;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Result {
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A child with its standard output and error in files, standard input from `in_fd` (-1: none).
struct Child {
    pid_t pid = -1;
    std::string out, err;
};

Child spawn(const std::vector<std::string>& args, const std::string& logs, int in_fd = -1,
            const std::vector<std::string>& env = {}) {
    static int serial = 0;
    Child c;
    c.out = logs + "/out" + std::to_string(serial) + ".txt";
    c.err = logs + "/err" + std::to_string(serial++) + ".txt";
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& e : env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

Result wait_for(const Child& c) {
    Result r;
    int status = 0;
    if (c.pid < 0 || waitpid(c.pid, &status, 0) != c.pid) return r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_text(c.out);
    r.err = read_text(c.err);
    return r;
}

// The captures every test records, made once: the same signal as raw frames (what the
// recorder reads) and as a WAV (what `kirva pps` reads).  The sound card runs kPpm fast, the
// burst of pulse 40 is missing, and from pulse 100 on the receiver talks as $GN.
struct Captures {
    TempDir dir;
    std::string raw, wav, station;
    std::vector<short> frames;    // interleaved, 2 channels, GPS on channel 1
    std::vector<KirvaPPS> marks;  // `kirva pps` on the whole capture
    KirvaTimingFit fit{};         // their line: the card's rate and frame 0's time
};

Captures* g_captures = nullptr;

std::vector<short> read_raw(const std::string& path) {
    const std::string bytes = read_text(path);
    std::vector<short> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// A recording's frames as bare libsndfile reads them, and its station record and marks as
// the library reads them.
struct Recorded {
    std::string path;
    std::vector<short> frames;
    KirvaFileInfo info{};
    std::vector<KirvaPPS> marks;
};

Recorded read_recording(const std::string& path) {
    Recorded r;
    r.path = path;
    SF_INFO sfinfo{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &sfinfo);
    EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    if (sf == nullptr) return r;
    r.frames.resize(static_cast<size_t>(sfinfo.frames * sfinfo.channels));
    EXPECT_EQ(sf_readf_short(sf, r.frames.data(), sfinfo.frames), sfinfo.frames);
    sf_close(sf);
    KirvaError* e = nullptr;
    KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &r.info, &e);
    EXPECT_NE(f, nullptr) << path << ": " << (e != nullptr ? e->message : "");
    if (f == nullptr) {
        if (e != nullptr) kirva_free_error(e);
        return r;
    }
    r.marks.resize(static_cast<size_t>(r.info.n_pps));
    if (r.info.n_pps > 0) {
        EXPECT_EQ(kirva_read_pps(f, r.marks.data(), static_cast<int32_t>(r.info.n_pps)),
                  r.info.n_pps);
    }
    kirva_close_file(f);
    return r;
}

// Every recording under OUTDIR, in time order (names sort by time; a suffix "-2" after).
std::vector<std::string> recordings(const std::string& outdir) {
    std::vector<std::string> paths;
    if (!fs::exists(outdir)) return paths;
    for (const auto& e : fs::recursive_directory_iterator(outdir))
        if (e.path().extension() == ".wav") paths.push_back(e.path().string());
    // "..._SYS001.wav" comes before "..._SYS001-2.wav", its successor in the same minute.
    auto key = [](const std::string& path) {
        std::string stem = path.substr(0, path.size() - 4);
        long n = 1;
        const size_t dash = stem.rfind('-');
        if (dash != std::string::npos && dash > stem.rfind('/') &&
            stem.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
            n = std::stol(stem.substr(dash + 1));
            stem.erase(dash);
        }
        return std::pair{stem, n};
    };
    std::sort(paths.begin(), paths.end(),
              [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return paths;
}

std::vector<std::string> journals(const std::string& outdir) {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(outdir))
        if (e.path().extension() == ".journal") paths.push_back(e.path().string());
    return paths;
}

// Channel 2 of the capture from frame `from`: what a recording without the GPS channel holds.
bool matches_capture(const std::vector<short>& mono, long from) {
    const std::vector<short>& in = g_captures->frames;
    if (from < 0 || static_cast<size_t>(from) + mono.size() > in.size() / 2) return false;
    for (size_t i = 0; i < mono.size(); ++i)
        if (in[(static_cast<size_t>(from) + i) * 2 + 1] != mono[i]) return false;
    return true;
}

// Where a recording's first frames stand in the capture (the other channel is noise, so a
// few hundred samples place it exactly); -1 when nowhere.
long place_in_capture(const std::vector<short>& mono) {
    const std::vector<short>& in = g_captures->frames;
    const size_t n = std::min<size_t>(256, mono.size());
    for (size_t f = 0; f + n <= in.size() / 2; ++f) {
        size_t i = 0;
        while (i < n && in[(f + i) * 2 + 1] == mono[i]) ++i;
        if (i == n) return static_cast<long>(f);
    }
    return -1;
}

// The capture's marks inside [from, from + n), re-based to `from`.
std::vector<KirvaPPS> expected_marks(long from, long n) {
    std::vector<KirvaPPS> out;
    for (const KirvaPPS& m : g_captures->marks)
        if (m.position >= from && m.position < from + n) out.push_back({m.position - from, m.time});
    return out;
}

bool same_marks(const std::vector<KirvaPPS>& a, const std::vector<KirvaPPS>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const KirvaPPS& x, const KirvaPPS& y) {
               return x.position == y.position && x.time == y.time;
           });
}

class RecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_captures = new Captures;
        Captures& c = *g_captures;
        c.raw = c.dir.file("capture.raw");
        c.wav = c.dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav");  // named for its metadata
        const std::vector<std::string> common = {"--seconds",     std::to_string(kSeconds),
                                                 "--ppm",         std::to_string(kPpm),
                                                 "--start",       std::to_string(kFirstPulseSecond),
                                                 "--drop-burst",  "40",
                                                 "--talker",      "GN",
                                                 "--talker-from", "100"};
        for (const auto& [path, raw] : {std::pair{c.raw, true}, std::pair{c.wav, false}}) {
            std::vector<std::string> args = {KIRVA_MAKE_CAPTURE, path};
            args.insert(args.end(), common.begin(), common.end());
            if (raw) args.push_back("--raw");
            const Result r = wait_for(spawn(args, c.dir.path().string()));
            ASSERT_EQ(r.status, 0) << r.err;
        }
        c.frames = read_raw(c.raw);
        ASSERT_EQ(c.frames.size(), static_cast<size_t>(kFrames) * 2);
        const Result pps =
            wait_for(spawn({KIRVA_PROGRAM, "pps", c.wav, "--gps-channel", "1", "--format", "json"},
                           c.dir.path().string()));
        ASSERT_EQ(pps.status, 0) << pps.err;
        const json decoded = json::parse(pps.out);
        for (const auto& m : decoded["marks"])
            c.marks.push_back({m["position"].get<KirvaCount>(), m["time_us"].get<KirvaTime>()});
        ASSERT_GT(c.marks.size(), 140u);
        ASSERT_EQ(kirva_fit_pps(c.marks.data(), static_cast<KirvaCount>(c.marks.size()), kRate,
                                &c.fit, nullptr, nullptr, nullptr),
                  0);
        c.station = c.dir.file("station.json");
        std::ofstream(c.station) << R"({"beacon_code": "BEDOUR", "station_code": "BEABCD",
            "antenna_id": 1, "observer_code": "OBS", "beacon_frequency": 49970000.0,
            "description": "recorder test"})";
    }
    static void TearDownTestSuite() {
        delete g_captures;
        g_captures = nullptr;
    }

    TempDir work;
    TempDir logs;
    std::string outdir() const { return work.file("out"); }

    std::vector<std::string> record_args(std::vector<std::string> extra) const {
        std::vector<std::string> args = {
            KIRVA_PROGRAM,       "record",        outdir(), "--gps-channel", "1", "--station",
            g_captures->station, "--file-length", "1m"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Result record(std::vector<std::string> extra, const std::vector<std::string>& env = {}) {
        return wait_for(spawn(record_args(std::move(extra)), logs.path().string(), -1, env));
    }
    // A recorder reading its frames from a pipe; *in receives the pipe's writing end.
    Child record_from_pipe(std::vector<std::string> extra, int* in,
                           const std::vector<std::string>& env = {}) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {  // the child keeps only its standard input
            ADD_FAILURE() << "no pipe: " << std::strerror(errno);
            return {};
        }
        extra.insert(extra.begin(), {"--input", "-"});
        Child c = spawn(record_args(std::move(extra)), logs.path().string(), p[0], env);
        ::close(p[0]);
        *in = p[1];
        return c;
    }
    Result kirva(const std::vector<std::string>& args) {
        std::vector<std::string> all = {KIRVA_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return wait_for(spawn(all, logs.path().string()));
    }

    // Checks what a complete run wrote: every recording whole, placed in the capture, its
    // marks those of the capture, its start and rate those of its marks' fit.  Returns the
    // recordings with the place of each in the capture.
    std::vector<std::pair<Recorded, long>> check_recordings(bool expect_joined) {
        std::vector<std::pair<Recorded, long>> out;
        long next = 0;
        for (const std::string& path : recordings(outdir())) {
            SCOPED_TRACE(path);
            Recorded r = read_recording(path);
            EXPECT_EQ(r.info.n_channels, 1);
            EXPECT_EQ(r.info.n_frames, static_cast<KirvaCount>(r.frames.size()));
            const long at = expect_joined ? next : place_in_capture(r.frames);
            EXPECT_TRUE(matches_capture(r.frames, at)) << "at frame " << at;
            const std::vector<KirvaPPS> expected =
                expected_marks(at, static_cast<long>(r.frames.size()));
            if (expect_joined) {
                EXPECT_TRUE(same_marks(r.marks, expected));
            } else {
                // Beside a loss the decoder starts afresh and a burst may fall into the gap: the
                // marks at the edges may be missing, every other one is the capture's.
                for (const KirvaPPS& m : r.marks)
                    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                                            [&](const KirvaPPS& e) {
                                                return e.position == m.position && e.time == m.time;
                                            }))
                        << "mark at " << m.position;
                EXPECT_LE(expected.size(), r.marks.size() + 2);
            }
            if (r.marks.size() >= 2 && expect_joined) {
                // A minute of marks surrounds every file of a joined run: its rate and start
                // are those of the whole capture's line (the simulator's card), not of its own
                // few marks.
                const KirvaTimingFit& truth = g_captures->fit;
                EXPECT_NEAR(r.info.sample_rate, truth.sample_rate, 0.1e-6 * kRate);
                const double start =
                    static_cast<double>(truth.start) + at / truth.sample_rate * 1e6;
                // The marks sit on whole frames (20.8 us): a few microseconds is what a fit of
                // a minute or two of them can tell.
                EXPECT_NEAR(static_cast<double>(r.info.start), start, 3.0);
                // The WAV header says the same rate, rounded.
                SF_INFO sfinfo{};
                SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &sfinfo);
                EXPECT_NE(sf, nullptr);
                if (sf != nullptr) sf_close(sf);
                EXPECT_EQ(sfinfo.samplerate, std::lround(r.info.sample_rate));
            }
            next = at + static_cast<long>(r.frames.size());
            out.emplace_back(std::move(r), at);
        }
        return out;
    }
};

// The capture's first pulse is at 0.1 s: frame 0 is at 12:35:18.9 UTC (by the marks, not by
// this machine's clock).
constexpr KirvaTime kCaptureStart = kFirstPulseSecond * 1'000'000 - 100'000;

void expect_split_at_minutes(const std::vector<std::pair<Recorded, long>>& files) {
    const KirvaTime frame_us = 1'000'000 / kRate + 1;
    for (size_t i = 0; i < files.size(); ++i) {
        const KirvaFileInfo& info = files[i].first.info;
        SCOPED_TRACE(files[i].first.path);
        if (i == 0) {
            EXPECT_NEAR(static_cast<double>(info.start), static_cast<double>(kCaptureStart), 30.0);
        } else {
            // Each later file starts on its minute, within one frame.
            const KirvaTime minute = (info.start + frame_us) / kMinute * kMinute;
            EXPECT_LE(std::llabs(info.start - minute), frame_us);
        }
        char name[64];
        kirva_format_time(name, "RAD_BEDOUR_%Y%M%D_%h%m_BEABCD_SYS001", info.start + frame_us);
        EXPECT_THAT(files[i].first.path, HasSubstr(std::string("/20130323/") + name));
    }
}

TEST_F(RecordTest, InputFromAFileGivesMinuteFilesWithTheirOwnMarks) {
    const Result r = record({"--input", g_captures->raw, "--status", work.file("status.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> paths = recordings(outdir());
    ASSERT_EQ(paths.size(), 3u) << r.err;  // from 12:35:18.9, 12:36 and 12:37 to 12:37:48.9
    const auto files = check_recordings(true);
    long total = 0;
    for (const auto& f : files) total += static_cast<long>(f.first.frames.size());
    EXPECT_EQ(total, kFrames);  // joined, exactly the capture
    expect_split_at_minutes(files);
    EXPECT_TRUE(journals(outdir()).empty());
    // One line per file on standard output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr(paths[1] + ": " + std::to_string(files[1].first.frames.size()) +
                          " frames, " + std::to_string(files[1].first.marks.size()) + " marks"));
    // The guessed first name (this machine's clock) was replaced by the marks' one.
    EXPECT_THAT(r.err, HasSubstr("renamed to"));
    const json status = json::parse(read_text(work.file("status.json")));
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["frames_written"].get<long>(), kFrames);
    EXPECT_EQ(status["frames_lost"].get<long>(), 0);
    EXPECT_NEAR(status["fit_ppm"].get<double>(), kPpm, 0.5);
    EXPECT_EQ(status["last_mark"]["time_us"].get<KirvaTime>(), g_captures->marks.back().time);
    // An ordinary WAV reader reads them too.
    const Result soxi = wait_for(spawn({"/usr/bin/soxi", "-s", paths[1]}, logs.path().string()));
    ASSERT_EQ(soxi.status, 0) << soxi.err;
    EXPECT_EQ(std::stol(soxi.out), static_cast<long>(files[1].first.frames.size()));
}

TEST_F(RecordTest, NominalRateAndKeptGpsChannel) {
    const Result r = record({"--input", g_captures->raw, "--store-nominal-rate",
                             "--keep-gps-channel", "--duration", "70s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> paths = recordings(outdir());
    ASSERT_EQ(paths.size(), 2u);
    long at = 0;
    for (const std::string& p : paths) {
        const Recorded rec = read_recording(p);
        EXPECT_EQ(rec.info.n_channels, 2);
        EXPECT_EQ(rec.info.sample_rate, kRate);
        EXPECT_TRUE(
            std::equal(rec.frames.begin(), rec.frames.end(), g_captures->frames.begin() + at * 2));
        at += static_cast<long>(rec.frames.size() / 2);
    }
    EXPECT_EQ(at, 70L * kRate);
}

// The ALSA configuration of a test: a "file" PCM over the "null" PCM, reading the capture.
std::string write_alsa_config(const TempDir& dir) {
    const std::string path = dir.file("asound.conf");
    std::ofstream(path) << "pcm.kirvatest {\n  type file\n  slave.pcm { type null }\n  file \""
                        << dir.file("tap.raw") << "\"\n  infile \"" << g_captures->raw
                        << "\"\n  format \"raw\"\n}\n";
    return path;
}

TEST_F(RecordTest, ThroughAlsaTheSameFiles) {
    const std::string config = write_alsa_config(work);
    const Result r =
        record({"--device", "kirvatest", "--duration", "130s"}, {"ALSA_CONFIG_PATH=" + config});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = check_recordings(true);
    ASSERT_EQ(files.size(), 3u);
    long total = 0;
    for (const auto& f : files) total += static_cast<long>(f.first.frames.size());
    EXPECT_EQ(total, 130L * kRate);
    expect_split_at_minutes(files);
}

// The systemd unit as shipped: systemd reads it without a complaint, and its command, with
// the station's paths and sound card replaced by the test's, records.
TEST_F(RecordTest, TheServiceUnitRecordsAsWritten) {
    const std::string unit_path = std::string(KIRVA_SOURCE_DIR) + "/docs/kirva-record.service";
    std::string unit = read_text(unit_path);
    ASSERT_FALSE(unit.empty());
    // The program as installed is not here yet: the built one stands in.
    const std::string installed = "/usr/local/bin/kirva";
    std::string local = unit;
    for (size_t at = local.find(installed); at != std::string::npos;
         at = local.find(installed, at + 1))
        local.replace(at, installed.size(), KIRVA_PROGRAM);
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        std::ofstream(work.file("kirva-record.service")) << local;
        const Result verify =
            wait_for(spawn({"/bin/sh", "-c", "exec systemd-analyze verify --man=no \"$0\"",
                            work.file("kirva-record.service")},
                           logs.path().string()));
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(verify.err, "") << "systemd finds fault with the unit";
    }

    // ExecStart with its continuation lines joined, split at blanks (it has no quotes).
    const size_t exec = local.find("\nExecStart=");
    ASSERT_NE(exec, std::string::npos);
    std::string command;
    for (size_t at = exec + 11;;) {
        const size_t end = local.find('\n', at);
        std::string line = local.substr(at, end - at);
        const bool more = !line.empty() && line.back() == '\\';
        command += (more ? line.substr(0, line.size() - 1) : line) + " ";
        if (!more) break;
        at = end + 1;
    }
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    const std::map<std::string, std::string> station_paths = {
        {"/srv/kirva", outdir()},
        {"hw:1", "kirvatest"},
        {"/etc/kirva/station.json", g_captures->station},
        {"/run/kirva/status.json", work.file("status.json")},
        // A station keeps 2 GB free; a test's temporary folder may have less.
        {"2G", "1M"}};
    for (std::string& a : args)
        if (station_paths.count(a)) a = station_paths.at(a);
    args.insert(args.end(), {"--duration", "70s"});
    const Result r = wait_for(
        spawn(args, logs.path().string(), -1, {"ALSA_CONFIG_PATH=" + write_alsa_config(work)}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = recordings(outdir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).parent_path().filename(), "20130323");
    EXPECT_EQ(read_recording(files[0]).info.n_frames, 70 * kRate);
    const json status = json::parse(read_text(work.file("status.json")));
    EXPECT_EQ(status.at("frames_lost"), 0);
}

TEST_F(RecordTest, ClearErrors) {
    const std::string partial = work.file("partial.json");
    std::ofstream(partial) << R"({"beacon_code": "BEDOUR"})";
    // Settings that no name the parser reads can express.
    const std::string antenna12 = work.file("antenna12.json");
    std::ofstream(antenna12) << R"({"beacon_code": "BEDOUR", "station_code": "BEHUMA",
        "antenna_id": 12})";
    const std::string newline = work.file("newline.json");
    std::ofstream(newline) << R"({"beacon_code": "BEDOUR", "station_code": "BEH\nMA",
        "antenna_id": 1})";
    const std::string unknown = work.file("unknown.json");
    std::ofstream(unknown) << R"({"beacon_code": "RADXYZ", "station_code": "BEHUMA",
        "antenna_id": 1})";
    const std::string config = write_alsa_config(work);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"record", outdir(), "--gps-channel", "1", "--station", partial, "--input",
          g_captures->raw},
         2,
         "must give station_code, antenna_id"},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--input",
          g_captures->raw, "--file-length", "30s"},
         2,
         "--file-length 30s"},
        // 24 h of one 48 kHz channel is 8 GB: past what a WAV's 32-bit sizes can state.
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--input",
          g_captures->raw, "--file-length", "24h"},
         2,
         "--file-length 24h: a WAV file holds at most 4 GiB, which 48000 Hz with 1 channel "
         "fills sooner; give at most 12h23m"},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--input",
          g_captures->raw, "--file-length", "7h", "--keep-gps-channel"},
         2,
         "give at most 6h11m"},
        {{"record", outdir(), "--gps-channel", "3", "--station", g_captures->station, "--input",
          g_captures->raw},
         2,
         "--gps-channel 3 is not among the 2 channels"},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--input",
          g_captures->raw, "--duration", "soon"},
         2,
         "--duration soon"},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--input",
          work.file("missing.raw")},
         1,
         "missing.raw: No such file"},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--device",
          "nosuchcard"},
         1,
         "kirva: nosuchcard: cannot open the capture device: "},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--device",
          "hw:97"},
         1,
         "kirva: hw:97: cannot open the capture device: "},
        {{"repair", work.file("nothing.wav")}, 1, "nothing.wav: no such file"},
        {{"record", outdir(), "--gps-channel", "1", "--station", antenna12, "--input",
          g_captures->raw},
         2,
         "the antenna_id 12 must be 1 to 7 (SYS001 to SYS007) (Invalid antenna)"},
        {{"record", outdir(), "--gps-channel", "1", "--station", newline, "--input",
          g_captures->raw},
         2,
         "must be printable letters and digits"},
        {{"record", outdir(), "--gps-channel", "1", "--station", unknown, "--input",
          g_captures->raw},
         2,
         "the beacon code \"RADXYZ\" is not a known beacon (Invalid beacon)"},
        {{"record", outdir(), "--gps-channel", "1", "--station", g_captures->station, "--input",
          g_captures->raw, "--buffer", "nan"},
         2,
         "--buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        std::vector<std::string> all = {KIRVA_PROGRAM};
        all.insert(all.end(), c.args.begin(), c.args.end());
        const Result r =
            wait_for(spawn(all, logs.path().string(), -1, {"ALSA_CONFIG_PATH=" + config}));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        // A refused start leaves nothing behind, not even OUTDIR.
        EXPECT_FALSE(fs::exists(outdir()));
    }
}

// One station-file reader: the same fault gets the same words from `stamp` and from `record`
// (which treats its settings as part of its command line: exit 2, so that a service manager
// does not restart it into the same refusal), and neither writes anything.
TEST_F(RecordTest, StampAndRecordReadStationFilesAlike) {
    const std::string out = work.file("stamped.wav");
    const std::vector<std::pair<const char*, std::string>> files = {
        {"deep.json", std::string(40, '[') + std::string(40, ']')},
        {"unknown.json", R"({"note": "second receiver"})"},
        {"type.json", R"({"antenna_id": "four"})"},
        {"text.json", "station: BEABCD"},
    };
    const auto message = [](const std::string& err, const std::string& file) {
        const std::string prefix = "kirva: " + file + ": ";
        const size_t at = err.find(prefix);
        return at == std::string::npos
                   ? std::string()
                   : err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        const std::string station = work.file(name);
        std::ofstream(station) << text;
        const Result stamp =
            kirva({"stamp", g_captures->wav, out, "--gps-channel", "1", "--station", station});
        const Result rec = wait_for(spawn({KIRVA_PROGRAM, "record", outdir(), "--gps-channel", "1",
                                           "--station", station, "--input", g_captures->raw},
                                          logs.path().string()));
        EXPECT_EQ(stamp.status, 1) << stamp.err;
        EXPECT_EQ(rec.status, 2) << rec.err;
        EXPECT_FALSE(message(stamp.err, station).empty()) << stamp.err;
        EXPECT_EQ(message(stamp.err, station), message(rec.err, station)) << rec.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(outdir()));
    }
}

// `stamp --calibrate` reads its input once: the marks are decoded while the frames stream to
// the output, and the fitted rate and start are put in at the end.
TEST_F(RecordTest, StampReadsItsInputOnce) {
    const std::string trace = work.file("stamp-trace.txt");
    const std::string out = work.file("once.wav");
    const Result r = wait_for(
        spawn({"/usr/bin/strace", "-f", "-y", "-qq", "-o", trace, "-E",
               "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=read,pread64,readv,preadv,mmap",
               KIRVA_PROGRAM, "stamp", g_captures->wav, out, "--gps-channel", "1", "--calibrate"},
              logs.path().string()));
    ASSERT_EQ(r.status, 0) << r.err;
    long long bytes = 0;
    std::istringstream in(read_text(trace));
    for (std::string line; std::getline(in, line);) {
        if (line.find("<" + g_captures->wav + ">") == std::string::npos) continue;
        EXPECT_EQ(line.find("mmap("), std::string::npos) << "read past the count: " << line;
        const size_t eq = line.rfind(" = ");
        if (eq != std::string::npos) bytes += std::max(0LL, std::atoll(line.c_str() + eq + 3));
    }
    const auto size = static_cast<long long>(fs::file_size(g_captures->wav));
    EXPECT_GE(bytes, size - 44);
    // A header walk and a block read again at the end are allowed; a second pass is not.
    ASSERT_GT(size, 4 << 20);
    EXPECT_LE(bytes, size + (256 << 10)) << "the input was read more than once";
}

// Writes frames [from, to) of the capture into a pipe.
void feed(int fd, long from, long to) {
    const auto* bytes = reinterpret_cast<const char*>(g_captures->frames.data() + from * 2);
    size_t left = static_cast<size_t>(to - from) * 4;
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n <= 0) return;
        bytes += n;
        left -= static_cast<size_t>(n);
    }
}

// Waits until the recorder has handled `frames` frames, written or lost (its status file says
// so).  A pipe is a live source: fed faster than real time, the test waits for the writer
// instead of overflowing the buffer.
void wait_handled(const std::string& status, long frames) {
    for (int i = 0; i < 1500; ++i) {
        try {
            const json s = json::parse(read_text(status));
            if (s["frames_written"].get<long>() + s["frames_lost"].get<long>() >= frames &&
                s["frames_captured"].get<long>() >= frames)
                return;
        } catch (const json::exception&) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the recorder did not handle " << frames << " frames in time";
}

// The sum of every "N frames lost at" in a log.
long logged_losses(const std::string& log) {
    long sum = 0;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" frames lost at ");
        if (at == std::string::npos) continue;
        const size_t start = line.rfind(' ', at - 1);
        sum += std::stol(line.substr(start + 1, at - start - 1));
    }
    return sum;
}

// Recordings that are exact slices of the capture, in order, the gaps between them the frames
// the log counts as lost, the last one ending with the input.
void expect_slices_with_counted_gaps(const std::vector<std::pair<Recorded, long>>& files,
                                     const std::string& log, long total) {
    long kept = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_GE(files[i].second, 0) << files[i].first.path;
        if (i > 0) {
            EXPECT_GE(files[i].second,
                      files[i - 1].second + static_cast<long>(files[i - 1].first.frames.size()));
        }
        kept += static_cast<long>(files[i].first.frames.size());
    }
    EXPECT_EQ(kept + logged_losses(log), total) << log;
}

TEST_F(RecordTest, SignalsRotateAndStopWithCompleteFiles) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);  // the child keeps only its standard input
    const std::string status = work.file("status.json");
    Child c = spawn(record_args({"--input", "-", "--status", status, "--buffer", "60"}),
                    logs.path().string(), p[0]);
    ::close(p[0]);
    feed(p[1], 0, 40L * kRate);
    wait_handled(status, 40L * kRate);
    feed(p[1], 40L * kRate, 70L * kRate);
    wait_handled(status, 70L * kRate);
    kill(c.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed(p[1], 70L * kRate, 90L * kRate);
    wait_handled(status, 90L * kRate);
    kill(c.pid, SIGTERM);
    const Result r = wait_for(c);
    ::close(p[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto files = check_recordings(true);
    ASSERT_EQ(files.size(), 3u) << r.err;
    // The rotation at 70 s: a second file in the minute 12:36, under a distinct name.
    EXPECT_EQ(files[1].second + static_cast<long>(files[1].first.frames.size()), 70L * kRate);
    EXPECT_THAT(files[2].first.path, HasSubstr("_1236_BEABCD_SYS001-2.wav"));
    EXPECT_THAT(r.err, HasSubstr("exists; writing"));
    EXPECT_EQ(files[2].second + static_cast<long>(files[2].first.frames.size()), 90L * kRate);
    EXPECT_TRUE(journals(outdir()).empty());
}

TEST_F(RecordTest, SigkillThenRepairKeepsEverySyncedFrameAndMark) {
    std::mt19937 random(20);
    const std::string status = work.file("status.json");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(outdir());
        fs::remove(status);
        Child c = spawn(
            record_args({"--input", g_captures->raw, "--sync-interval", "1s", "--status", status}),
            logs.path().string());
        // Killed at a random moment once the writer runs (it writes the status file first).
        for (int i = 0; i < 500 && !fs::exists(status); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
        kill(c.pid, SIGKILL);
        wait_for(c);
        const bool by_restart = round % 2 == 1;
        // Either `kirva repair`, or the recorder itself at its next start (which then writes
        // nothing of its own: no file starts below --min-free).
        const Result repair =
            by_restart
                ? record({"--input", g_captures->raw, "--duration", "1s", "--min-free", "1000T"})
                : kirva({"repair", outdir()});
        ASSERT_EQ(repair.status, by_restart ? 3 : 0) << repair.err;  // the restart lost 1 s
        EXPECT_TRUE(journals(outdir()).empty());
        long next = 0;
        for (const std::string& path : recordings(outdir())) {
            SCOPED_TRACE(path);
            const Recorded r = read_recording(path);
            ASSERT_TRUE(matches_capture(r.frames, next));
            // The marks are the capture's, and none is missing before the last sync.
            const std::vector<KirvaPPS> all =
                expected_marks(next, static_cast<long>(r.frames.size()));
            ASSERT_LE(r.marks.size(), all.size());
            EXPECT_TRUE(std::equal(r.marks.begin(), r.marks.end(), all.begin(),
                                   [](const KirvaPPS& x, const KirvaPPS& y) {
                                       return x.position == y.position && x.time == y.time;
                                   }));
            const long synced = static_cast<long>(r.frames.size()) - 4L * kRate;
            const auto before_sync = std::count_if(
                all.begin(), all.end(), [&](const KirvaPPS& m) { return m.position < synced; });
            EXPECT_GE(static_cast<long>(r.marks.size()), static_cast<long>(before_sync));
            next += static_cast<long>(r.frames.size());
        }
        // A second repair finds everything complete.
        const Result again = kirva({"repair", outdir()});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_THAT(again.out, ::testing::Not(HasSubstr("repaired")));
    }
}

// The recorder's block, which a pipe standing in for a sound card delivers whole, and a
// 2-second buffer's count of them.
constexpr long kBlock = 4096;
constexpr long kTwoSecondBuffer = 24L * kBlock;

// Feeds frames [from, to) twenty blocks at a time (less than a 2-second buffer holds), each
// once the recorder has handled what came before: a live source with no loss of its own.
void feed_paced(int fd, const std::string& status, long from, long to) {
    for (long at = from; at < to; at += 20 * kBlock) {
        const long end = std::min(to, at + 20 * kBlock);
        feed(fd, at, end);
        // A block's last part comes with the next frames, or at the end of the input.
        wait_handled(status, end - end % kBlock);
    }
}

// Waits until the writer has written `frames` frames: a held writer drains its buffer.
void wait_written(const std::string& status, long frames) {
    for (int i = 0; i < 1500; ++i) {
        try {
            if (json::parse(read_text(status))["frames_written"].get<long>() >= frames) return;
        } catch (const json::exception&) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the recorder did not write " << frames << " frames in time";
}

// The pipe stands in for a sound card (a live source, read on time or lost) while the writer
// is held back: the loss is counted once, logged with its time, listed beside the files.
TEST_F(RecordTest, FullBufferIsACountedLossAndANewFile) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);  // the child keeps only its standard input
    const std::string hold = work.file("hold");
    const std::string status = work.file("status.json");
    Child c = spawn(record_args({"--input", "-", "--buffer", "2", "--status", status}),
                    logs.path().string(), p[0],
                    {"KIRVA_RECORD_TEST_HOLD=" + hold, "KIRVA_RECORD_TEST_LIVE=1"});
    ::close(p[0]);
    // Five seconds go through (the first marks name the first file), then the writer is held:
    // two seconds more fit in the buffer, the rest is lost.
    const long before = 60 * kBlock;  // 5.1 s
    feed_paced(p[1], status, 0, before);
    std::ofstream(hold) << "held";
    feed(p[1], before, before + 120 * kBlock);
    fs::remove(hold);
    // Until the writer has taken what its buffer held, more frames would be lost too.
    wait_written(status, before + kTwoSecondBuffer);
    feed_paced(p[1], status, before + 120 * kBlock, 40L * kRate);
    ::close(p[1]);
    const Result r = wait_for(c);
    ASSERT_EQ(r.status, 3) << r.err;  // frames were lost
    const auto files = check_recordings(false);
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files[0].second, 0);
    // The loss comes right after the first file, counted and placed.
    const long first_end = static_cast<long>(files[0].first.frames.size());
    EXPECT_THAT(r.err, HasSubstr(std::to_string(files[1].second - first_end) +
                                 " frames lost at 2013-03-23T12:35:"));
    EXPECT_THAT(r.err, HasSubstr("(the buffer was full)"));
    expect_slices_with_counted_gaps(files, r.err, 40L * kRate);
    const json st = json::parse(read_text(status));
    EXPECT_EQ(st["frames_lost"].get<long>(), logged_losses(r.err));
    // One count per loss for want of buffer: as many as the log tells.
    long logged = 0;
    for (size_t at = r.err.find("(the buffer was full)"); at != std::string::npos;
         at = r.err.find("(the buffer was full)", at + 1))
        ++logged;
    EXPECT_EQ(st["buffer_full"].get<long>(), logged);
    EXPECT_EQ(logged, 1);
    EXPECT_THAT(r.err, HasSubstr("lost-frames.csv"));
    // Listed with the file the loss follows, which an archive counts it with.
    EXPECT_THAT(
        read_text(outdir() + "/20130323/lost-frames.csv"),
        HasSubstr(",buffer full," + fs::path(files[0].first.path).filename().string() + "\n"));
}

// A pipe fed faster than real time is read at the writer's pace: nothing is lost.
TEST_F(RecordTest, PipeFasterThanRealTimeLosesNothing) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Child c = spawn(record_args({"--input", "-", "--buffer", "0.5"}), logs.path().string(), p[0]);
    ::close(p[0]);
    feed(p[1], 0, kFrames);
    ::close(p[1]);
    const Result r = wait_for(c);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = check_recordings(true);
    ASSERT_EQ(files.size(), 3u) << r.err;
    long total = 0;
    for (const auto& f : files) total += static_cast<long>(f.first.frames.size());
    EXPECT_EQ(total, kFrames);
}

// A WAV given as input is read as a WAV: its header is not audio, its rate and channels hold.
TEST_F(RecordTest, WavInputKeepsItsFormat) {
    Result r = record({"--input", g_captures->wav, "--duration", "70s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = check_recordings(true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].second + static_cast<long>(files[1].first.frames.size()), 70L * kRate);
    fs::remove_all(outdir());
    r = record({"--input", g_captures->wav, "--rate", "44100"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--rate 44100 contradicts"));
    EXPECT_FALSE(fs::exists(outdir()));  // a refused start leaves nothing
}

// One recorder per folder; a repair beside a running recorder leaves its files alone.
TEST_F(RecordTest, RepairAndASecondRecorderLeaveALiveFileAlone) {
    const std::string status = work.file("status.json");
    int in = -1;
    Child c = record_from_pipe({"--status", status, "--sync-interval", "1s"}, &in);
    ASSERT_GE(in, 0);
    feed(in, 0, 30L * kRate);
    wait_handled(status, 30L * kRate);
    const Result second = record({"--input", g_captures->raw, "--duration", "5s"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err,
                HasSubstr("in use by another recorder (process " + std::to_string(c.pid) + ")"));
    for (int round = 0; round < 3; ++round) {
        const Result repair = kirva({"repair", outdir()});
        EXPECT_EQ(repair.status, 0) << repair.err;
        EXPECT_THAT(repair.out, HasSubstr("in use by a running recorder; skipped"));
        EXPECT_THAT(repair.out, ::testing::Not(HasSubstr("repaired")));
        feed(in, (30L + 20 * round) * kRate, (50L + 20 * round) * kRate);
        wait_handled(status, (50L + 20 * round) * kRate);
    }
    ::close(in);
    const Result r = wait_for(c);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto files = check_recordings(true);
    long total = 0;
    for (const auto& f : files) total += static_cast<long>(f.first.frames.size());
    EXPECT_EQ(total, 90L * kRate);
    EXPECT_TRUE(journals(outdir()).empty());
}

// Every completion reaches the disk in order: frames and "KIR2" flushed, the header written and
// flushed, then the journal removed and the folder flushed (strace shows the calls).
TEST_F(RecordTest, CompletionIsOrderedForAPowerCut) {
    const std::string trace = work.file("trace.txt");
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-y", "-qq", "-o", trace,
                                     // A leak checker cannot work under a tracer.
                                     "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                     "trace=pwrite64,fsync,fdatasync,unlink,unlinkat"};
    const std::vector<std::string> rec = record_args({"--input", g_captures->raw});
    args.insert(args.end(), rec.begin(), rec.end());
    const Result r = wait_for(spawn(args, logs.path().string()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(read_text(trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    int completions = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t j = lines[i].find(".wav.journal\"");
        if (j == std::string::npos || lines[i].find("unlink") == std::string::npos) continue;
        const size_t q = lines[i].rfind('"', j);
        const std::string wav = lines[i].substr(q + 1, j + 4 - q - 1);
        SCOPED_TRACE(wav);
        // Walking back from the journal's removal: the header's flush, the header, the data's
        // flush, the tail.
        int step = 0;
        const char* wanted[] = {"fsync(", "pwrite64(", "fdatasync(", "pwrite64("};
        for (size_t k = i; k-- > 0 && step < 4;) {
            const std::string& l = lines[k];
            if (l.find("<" + outdir()) == std::string::npos ||
                l.find(wav + ">") == std::string::npos)
                continue;
            if (l.find(wanted[step]) == std::string::npos) continue;
            if (step == 1) {
                EXPECT_THAT(l, HasSubstr("\"RIFF")) << "the header comes after the data's flush";
                EXPECT_THAT(l, HasSubstr(", 0) = "));
            }
            if (step == 3) {
                EXPECT_THAT(l, HasSubstr("KIR2"));
            }
            ++step;
        }
        EXPECT_EQ(step, 4);
        // The folder is flushed after the journal goes.
        bool folder = false;
        for (size_t k = i + 1; k < lines.size() && !folder; ++k)
            folder = lines[k].find("fsync(") != std::string::npos &&
                     lines[k].find(fs::path(wav).parent_path().string() + ">") != std::string::npos;
        EXPECT_TRUE(folder);
        ++completions;
    }
    EXPECT_EQ(completions, 3);
}

// Killed at chosen system calls (each flush, each journal removal), then repaired: every
// recording is an exact slice of the capture with the capture's marks, and nothing waits.
TEST_F(RecordTest, KilledAtChosenSystemCallsThenRepaired) {
    struct Point {
        const char* call;
        int when;
    };
    const std::vector<Point> points = {{"fdatasync", 1}, {"fdatasync", 3}, {"fsync", 2},
                                       {"fsync", 5},     {"unlink", 1},    {"unlink", 2},
                                       {"pwrite64", 40}};
    for (const Point& p : points) {
        SCOPED_TRACE(std::string(p.call) + " #" + std::to_string(p.when));
        fs::remove_all(outdir());
        std::vector<std::string> args = {
            "/usr/bin/strace",
            "-f",
            "-qq",
            "-o",
            "/proc/self/fd/2",
            "-E",
            "ASAN_OPTIONS=detect_leaks=0",
            "-e",
            "trace=none",
            "-e",
            "inject=" + std::string(p.call) + ":signal=SIGKILL:when=" + std::to_string(p.when)};
        const std::vector<std::string> rec =
            record_args({"--input", g_captures->raw, "--sync-interval", "2s"});
        args.insert(args.end(), rec.begin(), rec.end());
        const Result killed = wait_for(spawn(args, logs.path().string()));
        const Result repair = kirva({"repair", outdir()});
        EXPECT_EQ(repair.status, 0) << repair.err;
        EXPECT_TRUE(journals(outdir()).empty()) << repair.out;
        long next = 0;
        for (const std::string& path : recordings(outdir())) {
            SCOPED_TRACE(path);
            const Recorded r = read_recording(path);
            EXPECT_TRUE(matches_capture(r.frames, next)) << "at " << next;
            const std::vector<KirvaPPS> all =
                expected_marks(next, static_cast<long>(r.frames.size()));
            EXPECT_TRUE(std::all_of(r.marks.begin(), r.marks.end(), [&](const KirvaPPS& m) {
                return std::any_of(all.begin(), all.end(), [&](const KirvaPPS& e) {
                    return e.position == m.position && e.time == m.time;
                });
            }));
            next += static_cast<long>(r.frames.size());
        }
        // A second repair changes nothing.
        EXPECT_THAT(kirva({"repair", outdir()}).out, ::testing::Not(HasSubstr("repaired")));
    }
}

// A removed output folder comes back, the frames its file held are counted lost.
TEST_F(RecordTest, RemovedFolderIsRecreatedAndTheLossCounted) {
    const std::string status = work.file("status.json");
    int in = -1;
    Child c = record_from_pipe({"--status", status, "--sync-interval", "1s"}, &in);
    ASSERT_GE(in, 0);
    feed(in, 0, 20L * kRate);
    wait_handled(status, 20L * kRate);
    fs::remove_all(outdir());
    feed(in, 20L * kRate, 90L * kRate);
    ::close(in);
    const Result r = wait_for(c);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr("was removed while it was being written"));
    const auto files = check_recordings(false);
    ASSERT_GE(files.size(), 1u);
    // Every file reported complete is there.
    std::istringstream completed(r.out);
    for (std::string line; std::getline(completed, line);)
        EXPECT_TRUE(fs::exists(line.substr(0, line.find(": ")))) << line;
    const auto& last = files.back();
    EXPECT_EQ(last.second + static_cast<long>(last.first.frames.size()), 90L * kRate);
}

// Without GPS a file says so: no rate shown as measured, and the channel's diagnosis once.
TEST_F(RecordTest, NoGpsNoWord) {
    const std::string status = work.file("status.json");
    // Channel 2 is noise: decode it as the GPS channel.
    const std::vector<std::string> args = {KIRVA_PROGRAM,
                                           "record",
                                           work.file("nogps"),
                                           "--gps-channel",
                                           "2",
                                           "--station",
                                           g_captures->station,
                                           "--file-length",
                                           "1m",
                                           "--input",
                                           g_captures->raw,
                                           "--duration",
                                           "70s",
                                           "--status",
                                           status};
    const Result n = wait_for(spawn(args, logs.path().string()));
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_THAT(n.out, HasSubstr("rate not measured"));
    EXPECT_THAT(n.out, ::testing::Not(HasSubstr("+0.000 ppm")));
    EXPECT_THAT(n.err, HasSubstr("no PPS mark in 60 s: the channel showed"));
    EXPECT_FALSE(json::parse(read_text(status))["gps"].is_null());
}

// The machine clock decides nothing once the marks tell the time: started a tenth of a second
// before a whole minute of a clock ten minutes ahead, no stray first file appears, and each
// file's name and stated start agree with the time of its first frame.
TEST_F(RecordTest, FileBoundariesFollowTheMarksNotTheMachineClock) {
    for (const KirvaTime ahead : {KirvaTime{600'000'000}, KirvaTime{-600'000'000}}) {
        SCOPED_TRACE(ahead);
        fs::remove_all(outdir());
        const KirvaTime machine = (kCaptureStart + ahead) / kMinute * kMinute + kMinute - 100'000;
        const Result r = record({"--input", g_captures->raw},
                                {"KIRVA_RECORD_TEST_CLOCK_US=" + std::to_string(machine)});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto files = check_recordings(true);
        ASSERT_EQ(files.size(), 3u) << r.err;
        expect_split_at_minutes(files);
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("-2.wav")));
    }
}

// The writer held back for more than a minute (a slow disk) while a live source goes on: the
// frames after the hold are named and stated by their own time, not shifted by the loss.
TEST_F(RecordTest, AWriterHeldBackKeepsNamesAndStartsTrue) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string hold = work.file("hold");
    const std::string status = work.file("status.json");
    Child c = spawn(record_args({"--input", "-", "--buffer", "2", "--status", status}),
                    logs.path().string(), p[0],
                    {"KIRVA_RECORD_TEST_HOLD=" + hold, "KIRVA_RECORD_TEST_LIVE=1"});
    ::close(p[0]);
    const long before = 60 * kBlock;  // 5.1 s
    feed_paced(p[1], status, 0, before);
    std::ofstream(hold) << "held";
    const long after = before + 900 * kBlock;  // 76.8 s go by while the writer is held
    feed(p[1], before, after);
    fs::remove(hold);
    wait_written(status, before + kTwoSecondBuffer);
    feed_paced(p[1], status, after, 110L * kRate);
    ::close(p[1]);
    const Result r = wait_for(c);
    ASSERT_EQ(r.status, 3) << r.err;
    const auto files = check_recordings(false);
    ASSERT_GE(files.size(), 2u);
    for (const auto& [rec, at] : files) {
        SCOPED_TRACE(rec.path);
        // The time of its first frame, on the capture's line.
        const double first =
            static_cast<double>(g_captures->fit.start) + at / g_captures->fit.sample_rate * 1e6;
        EXPECT_NEAR(static_cast<double>(rec.info.start), first, 50.0);
        char name[64];
        kirva_format_time(name, "_%h%m_", static_cast<KirvaTime>(first) + 1000);
        EXPECT_THAT(rec.path, HasSubstr(name));
    }
}

TEST_F(RecordTest, MinFreeStartsNoFile) {
    const Result r =
        record({"--input", g_captures->raw, "--duration", "20s", "--min-free", "1000T"});
    EXPECT_EQ(r.status, 3) << r.err;  // frames were lost
    EXPECT_THAT(r.err, HasSubstr("below --min-free"));
    EXPECT_THAT(r.err, HasSubstr(std::to_string(20L * kRate) + " frames lost at"));
    EXPECT_TRUE(recordings(outdir()).empty());
}

TEST_F(RecordTest, FullDiskKeepsWhatLandedAndGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string disk = work.file("disk");
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=6m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // About 12 s of mono audio fit beside the filler.
    const std::string filler = disk + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::vector<char> block(4 * 1024 * 1024 + 700 * 1024, 'x');
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string out = disk + "/out";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);                    // the child keeps only its standard input
    const std::string status = work.file("status.json");  // outside the full file system
    std::vector<std::string> args = {KIRVA_PROGRAM,
                                     "record",
                                     out,
                                     "--gps-channel",
                                     "1",
                                     "--station",
                                     g_captures->station,
                                     "--file-length",
                                     "1m",
                                     "--input",
                                     "-",
                                     "--sync-interval",
                                     "2s",
                                     "--buffer",
                                     "60",
                                     "--status",
                                     status};
    Child c = spawn(args, logs.path().string(), p[0]);
    ::close(p[0]);
    feed(p[1], 0, 30L * kRate);
    wait_handled(status, 30L * kRate);
    fs::remove(filler);  // space returns
    feed(p[1], 30L * kRate, 60L * kRate);
    ::close(p[1]);
    const Result r = wait_for(c);
    EXPECT_THAT(r.err, HasSubstr("No space left on device"));
    std::vector<std::pair<Recorded, long>> files;
    for (const std::string& path : recordings(out)) {
        SCOPED_TRACE(path);
        Recorded rec = read_recording(path);
        const long at = place_in_capture(rec.frames);
        EXPECT_TRUE(matches_capture(rec.frames, at));
        files.emplace_back(std::move(rec), at);
    }
    ASSERT_GE(files.size(), 2u) << r.err;
    EXPECT_EQ(files[0].second, 0);
    EXPECT_GT(files[0].first.frames.size(), 5u * kRate);  // what landed before the disk filled
    EXPECT_GT(files[1].second, static_cast<long>(files[0].first.frames.size()));
    expect_slices_with_counted_gaps(files, r.err, 60L * kRate);
    const auto& last = files.back();
    EXPECT_EQ(last.second + static_cast<long>(last.first.frames.size()), 60L * kRate);
    EXPECT_EQ(r.status, 3) << r.err;  // completed every file, lost frames
    EXPECT_TRUE(journals(out).empty());
    // The file the disk filled on keeps every mark of its frames (they reached the journal,
    // then the file once there was room).
    const auto& first = files[0].first;
    EXPECT_TRUE(same_marks(first.marks, expected_marks(0, static_cast<long>(first.frames.size()))))
        << first.marks.size() << " marks, "
        << expected_marks(0, static_cast<long>(first.frames.size())).size() << " expected";
    EXPECT_FALSE(first.marks.empty());
    // The loss is listed beside the recordings.
    const std::string losses = read_text(out + "/20130323/lost-frames.csv");
    EXPECT_THAT(losses, HasSubstr("start,frames,seconds,cause,after_recording\n2013-03-23T12:35:"));
}

}  // namespace
