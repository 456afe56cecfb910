// The WAV files that peers write, read through the library: RIFX (sox -B), WAVE_FORMAT_EXTENSIBLE
// (sox for more than two channels), RF64 (python-soundfile), and station recordings in RIFX or
// with an extensible header, which only a byte builder makes.  Frames are compared with what
// python-soundfile reads from the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kirva.h"
#include "riff_builder.h"
#include "station_recording.h"
#include "temp_dir.h"

namespace {

using kirva::test::Bytes;
using kirva::test::make_frames;
using kirva::test::make_marks;
using kirva::test::make_station_info;
using kirva::test::read_file;
using kirva::test::RiffBuilder;
using kirva::test::TempDir;
using kirva::test::to_layer;
using kirva::test::write_file;

constexpr const char* kConventionName = "RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav";
constexpr KirvaTime kConventionStart = 1325376000000000;  // 2012-01-01T00:00

int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

bool have_sox() { return run("command -v sox >/dev/null") == 0; }
bool have_soundfile() { return run("/usr/bin/python3 -c 'import soundfile'") == 0; }

// What python-soundfile reads from a file: rate, channels and the frames as 16-bit integers.
struct Reference {
    int rate = 0;
    int channels = 0;
    std::vector<short> samples;
    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

bool read_with_soundfile(const std::string& path, const std::string& raw, Reference& out) {
    const std::string script =
        "import soundfile as sf, sys; d, r = sf.read(sys.argv[1], dtype='int16', "
        "always_2d=True); open(sys.argv[2], 'wb').write(d.astype('<i2').tobytes()); "
        "print(r, d.shape[1])";
    const std::string command =
        "/usr/bin/python3 -c \"" + script + "\" '" + path + "' '" + raw + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return false;
    const int fields = std::fscanf(p, "%d %d", &out.rate, &out.channels);
    if (pclose(p) != 0 || fields != 2) return false;
    const Bytes bytes = read_file(raw);
    out.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return true;
}

// The same from sox, for a file that libsndfile (and so python-soundfile) does not open.
bool read_with_sox(const std::string& path, const std::string& raw, Reference& out) {
    FILE* p = popen(("soxi -r '" + path + "' && soxi -c '" + path + "'").c_str(), "r");
    if (p == nullptr) return false;
    const int fields = std::fscanf(p, "%d %d", &out.rate, &out.channels);
    if (pclose(p) != 0 || fields != 2) return false;
    if (run("sox '" + path + "' -t raw -e signed -b 16 -L '" + raw + "'") != 0) return false;
    const Bytes bytes = read_file(raw);
    out.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return true;
}

// All frames of an open recording through kirva_read_short, in blocks.
std::vector<short> read_all(KirvaFile* file, int channels) {
    std::vector<short> all, block(1000 * size_t(channels));
    for (;;) {
        const int32_t n = kirva_read_short(file, block.data(), 1000);
        if (n <= 0) break;
        all.insert(all.end(), block.begin(), block.begin() + n * channels);
    }
    return all;
}

struct Opened {
    KirvaFile* file = nullptr;
    KirvaFileInfo info{};
    KirvaError* error = nullptr;
    Opened(const std::string& path, unsigned flags) {
        file = kirva_open_file(path.c_str(), flags, &info, &error);
    }
    ~Opened() {
        if (file) kirva_close_file(file);
        if (error) kirva_free_error(error);
    }
    std::string message() const { return error ? error->message : "(no error)"; }
};

struct PeerFile {
    const char* what;
    // A shell command that writes $OUT.
    const char* command;
    bool needs_sox;
    // Decoded by sox: libsndfile 1.2.0 itself refuses the file.
    bool sox_reference = false;
};

// 16-bit PCM as peers write it: all of these read as plain WAV with the name's metadata.
const PeerFile kReadable[] = {
    {"sox -B (RIFX), stereo", "sox -n -r 8000 -c 2 -b 16 -e signed -B \"$OUT\" synth 0.3 sine 440",
     true},
    {"sox, 3 channels (WAVEX)", "sox -n -r 11025 -c 3 -b 16 -e signed \"$OUT\" synth 0.3 sine 300",
     true},
    {"sox, 4 channels (WAVEX)",
     "sox -n -r 48000 -c 4 -b 16 -e signed \"$OUT\" synth 0.2 sine 1000 sine 440", true},
    {"sox -B, 4 channels (RIFX with an extensible header)",
     "sox -n -r 8000 -c 4 -b 16 -e signed -B \"$OUT\" synth 0.2 sine 700", true, true},
    {"python-soundfile RF64, 4 channels",
     "/usr/bin/python3 -c \"import numpy as n, soundfile as s, os; "
     "s.write(os.environ['OUT'], (n.arange(4*3001).reshape(3001, 4) * 977 % 65536 - 32768)"
     ".astype('int16'), 22050, format='RF64', subtype='PCM_16')\"",
     false},
};

class PeerWavs : public ::testing::Test {
protected:
    TempDir dir;

    // Makes the file in a folder of its own under the given name; false when the tool is missing.
    bool make(const PeerFile& f, const std::string& name, std::string& path) {
        if (f.needs_sox && !have_sox()) return false;
        std::filesystem::create_directories(dir.path() / f.what);
        path = (dir.path() / f.what / name).string();
        return run("OUT='" + path + "'; export OUT; " + f.command) == 0;
    }
};

TEST_F(PeerWavs, SixteenBitPcmOfEveryWavContainerReadsAsPlainWav) {
    if (!have_soundfile()) GTEST_SKIP() << "no python3-soundfile";
    for (const PeerFile& f : kReadable) {
        SCOPED_TRACE(f.what);
        std::string path;
        if (!make(f, kConventionName, path)) {
            ADD_FAILURE() << "could not make the file (is sox installed?)";
            continue;
        }
        Reference ref;
        ASSERT_TRUE(f.sox_reference ? read_with_sox(path, path + ".raw", ref)
                                    : read_with_soundfile(path, path + ".raw", ref));

        Opened opened(path, KIRVA_FILE_READ);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        EXPECT_EQ(opened.info.format, KIRVA_FORMAT_WAV | KIRVA_FORMAT_PCM_16);
        EXPECT_EQ(opened.info.sample_rate, ref.rate);
        EXPECT_EQ(opened.info.n_channels, ref.channels);
        EXPECT_EQ(opened.info.n_frames, static_cast<KirvaCount>(ref.frames()));
        EXPECT_EQ(opened.info.start, kConventionStart);
        EXPECT_STREQ(opened.info.beacon_code, "BEDOUR");
        EXPECT_EQ(opened.info.antenna_id, 1);
        EXPECT_EQ(read_all(opened.file, ref.channels), ref.samples);

        // The same metadata rules as for a RIFF file: a free name fails unless any name is
        // allowed, and then states no start.
        const std::string other = path.substr(0, path.rfind('/')) + "/capture.wav";
        std::filesystem::rename(path, other);
        Opened named(other, KIRVA_FILE_READ);
        EXPECT_EQ(named.file, nullptr);
        EXPECT_EQ(named.message(), "Invalid filename");
        Opened any(other, KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME);
        ASSERT_NE(any.file, nullptr) << any.message();
        EXPECT_EQ(any.info.format, KIRVA_FORMAT_WAV | KIRVA_FORMAT_PCM_16);
        EXPECT_EQ(any.info.start, 0);
    }
}

TEST_F(PeerWavs, OtherEncodingsInTheseContainersAreStillRefused) {
    const PeerFile refused[] = {
        {"sox, 4 channels of 24-bit (WAVEX)",
         "sox -n -r 8000 -c 4 -b 24 -e signed \"$OUT\" synth 0.1 sine 440", true},
        {"sox -B, 8-bit unsigned (RIFX)",
         "sox -n -r 8000 -c 1 -b 8 -e unsigned -B \"$OUT\" synth 0.1 sine 440", true},
        {"python-soundfile RF64 of floats",
         "/usr/bin/python3 -c \"import numpy as n, soundfile as s, os; "
         "s.write(os.environ['OUT'], n.zeros((100, 2)), 8000, format='RF64', "
         "subtype='FLOAT')\"",
         false},
    };
    for (const PeerFile& f : refused) {
        SCOPED_TRACE(f.what);
        std::string path;
        if (!make(f, kConventionName, path)) {
            if (f.needs_sox) ADD_FAILURE() << "could not make the file";
            continue;
        }
        Opened opened(path, KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME);
        EXPECT_EQ(opened.file, nullptr);
        EXPECT_EQ(opened.message(), "Invalid format");
        char* why = kirva_explain_file(path.c_str(), KIRVA_FILE_READ);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find("only"), std::string::npos) << why;
        std::free(why);
    }
}

// "fmt " of WAVE_FORMAT_EXTENSIBLE with the PCM sub-format, laid out by hand.
Bytes extensible_fmt(const RiffBuilder& b, int channels, int rate) {
    Bytes body;
    const auto& o = b.order();
    o.put(body, 0xFFFE, 2);                         // format tag
    o.put(body, uint64_t(channels), 2);             // channels
    o.put(body, uint64_t(rate), 4);                 // frames per second
    o.put(body, uint64_t(rate) * 2 * channels, 4);  // bytes per second
    o.put(body, uint64_t(2 * channels), 2);         // block align
    o.put(body, 16, 2);                             // bits per sample
    o.put(body, 22, 2);                             // extension size
    o.put(body, 16, 2);                             // valid bits
    o.put(body, channels == 4 ? 0x33 : 0, 4);       // channel mask
    o.put(body, 1, 4);                              // KSDATAFORMAT_SUBTYPE_PCM
    const uint8_t guid_tail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), guid_tail, guid_tail + sizeof guid_tail);
    return body;
}

// A station recording as the library writes it, converted to RIFX or given an extensible
// header: the station record, the marks and the frames all read back as from the original.
TEST_F(PeerWavs, StationRecordingsInRifxAndWithAnExtensibleHeaderKeepTheirMetadata) {
    const int channels = 4;
    const KirvaFileInfo record = make_station_info(8000.25, channels);
    const std::vector<short> frames = make_frames(2500, channels);
    const std::vector<KirvaPPS> marks = make_marks(3, 8000.25, record.start);
    SF_KIRVA_INFO layer_record = to_layer(record);
    layer_record.n_pulses = static_cast<int64_t>(marks.size());

    const struct {
        const char* what;
        bool big_endian;
        bool extensible;
    } cases[] = {
        {"RIFF", false, false},
        {"RIFX", true, false},
        {"RIFF, WAVE_FORMAT_EXTENSIBLE", false, true},
        // The sub-format's 16-bit numbers little-endian, as sox -B writes them.
        {"RIFX, WAVE_FORMAT_EXTENSIBLE", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RiffBuilder b(c.big_endian);
        if (c.extensible)
            b.chunk("fmt ", extensible_fmt(b, channels, 8000));
        else
            b.fmt(1, channels, 8000, 16);
        b.kir1(layer_record).data16(std::vector<int16_t>(frames.begin(), frames.end()));
        b.kir2(to_layer(marks));
        const std::string path = dir.file(std::string("station ") + c.what + ".wav");
        write_file(path, b.bytes());

        Opened opened(path, KIRVA_FILE_READ);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        EXPECT_EQ(opened.info.format, KIRVA_FORMAT_KIRVA | KIRVA_FORMAT_PCM_16);
        EXPECT_EQ(opened.info.sample_rate, 8000.25);
        EXPECT_EQ(opened.info.start, record.start);
        EXPECT_EQ(opened.info.lo_frequency, record.lo_frequency);
        EXPECT_STREQ(opened.info.station_code, record.station_code);
        EXPECT_EQ(opened.info.n_channels, channels);
        EXPECT_EQ(opened.info.n_frames, 2500);
        ASSERT_EQ(opened.info.n_pps, 3);
        std::vector<KirvaPPS> got(3);
        ASSERT_EQ(kirva_read_pps(opened.file, got.data(), 3), 3);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].position, marks[i].position);
            EXPECT_EQ(got[i].time, marks[i].time);
        }
        EXPECT_EQ(read_all(opened.file, channels), frames);
    }
}

}  // namespace
