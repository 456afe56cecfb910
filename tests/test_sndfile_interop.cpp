// Interoperation with real peers: sox and python3-soundfile read what the layer writes, and the
// layer reads what sox writes with the format and frames that libsndfile reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"

using namespace kirva::test;

namespace {

// "command -v" exits with status 0 only when the program is found on the PATH.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the shell's status, 0 on success. Error output is discarded so a missing tool does not
// clutter the test log.
int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// Pairs bytes as little-endian 16-bit samples. An odd trailing byte is dropped.
std::vector<int16_t> as_shorts(const Bytes& raw) {
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(raw[2 * i] | (raw[2 * i + 1] << 8));
    return s;
}

// Each test starts from station.wav, written by the layer in SetUp: 1000 stereo frames with
// station info and 5 marks.
class Interop : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<int16_t> frames;
    void SetUp() override {
        frames.resize(2 * 1000);
        // Stepping by 7919 modulo 65536 spreads the 2000 samples over the whole 16-bit range, so a
        // byte-order or channel mix-up would change them.
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = int16_t((i * 7919) % 65536 - 32768);
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        KsfPtr f(ksf_open(dir.file("station.wav").c_str(), SFM_WRITE, &info));
        ASSERT_TRUE(f);
        SF_KIRVA_INFO k = sample_station_info();
        ksf_command(f.get(), SFC_SET_KIRVA_INFO, &k, sizeof k);
        ksf_writef_short(f.get(), frames.data(), 1000);
        std::vector<SF_KIRVA_PULSE> marks = sample_marks(5);
        // 80 bytes is 5 marks of 16 bytes. Only the close is checked; a failure there stops the
        // test.
        ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 80);
        ASSERT_EQ(ksf_close(f.release()), 0);
    }
};

TEST_F(Interop, SoxReadsAStationRecording) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    // sox converts the recording to headerless signed 16-bit little-endian samples, which must
    // equal the frames written, interleaved.
    ASSERT_EQ(
        run("sox " + dir.file("station.wav") + " -t raw -e signed -b 16 -L " + dir.file("out.raw")),
        0);
    EXPECT_EQ(as_shorts(read_file(dir.file("out.raw"))), frames);
}

TEST_F(Interop, PythonSoundfileReadsAStationRecording) {
    // Skipped when the soundfile module cannot be imported by the system python3.
    if (run("/usr/bin/python3 -c 'import soundfile'") != 0) GTEST_SKIP() << "no python3-soundfile";
    // The script checks the rate and the shape (1000 frames, 2 channels), then writes the samples
    // as little-endian 16-bit so as_shorts can compare them.
    const std::string script =
        "import soundfile as sf, sys; d, r = sf.read(sys.argv[1], dtype='int16'); "
        "assert r == 8000 and d.shape == (1000, 2); open(sys.argv[2], "
        "'wb').write(d.astype('<i2').tobytes())";
    ASSERT_EQ(run("/usr/bin/python3 -c \"" + script + "\" " + dir.file("station.wav") + " " +
                  dir.file("out.raw")),
              0);
    EXPECT_EQ(as_shorts(read_file(dir.file("out.raw"))), frames);
}

struct SoxFile {
    const char* name;
    const char* options;
};

// For each file sox writes, the layer and bare libsndfile must report the same format, frames,
// channels and rate, and give identical doubles.
TEST_F(Interop, LayerReadsWhatSoxWritesAsLibsndfileDoes) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    const SoxFile files[] = {
        {"pcm16", "-r 8000 -c 1 -b 16 -e signed"},
        {"rifx", "-r 8000 -c 2 -b 16 -e signed -B"},
        {"wavex4", "-r 11025 -c 4 -b 16 -e signed"},
        {"wavex6_24", "-r 48000 -c 6 -b 24 -e signed"},
    };
    for (const SoxFile& s : files) {
        SCOPED_TRACE(s.name);
        const std::string path = dir.file(std::string(s.name) + ".wav");
        ASSERT_EQ(
            run(std::string("sox -n ") + s.options + " " + path + " synth 0.05 sine 440 sine 1000"),
            0);
        SF_INFO ours{}, theirs{};
        KsfPtr f(ksf_open(path.c_str(), SFM_READ, &ours));
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &theirs);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(ours.format, theirs.format);
        EXPECT_EQ(ours.frames, theirs.frames);
        EXPECT_EQ(ours.channels, theirs.channels);
        EXPECT_EQ(ours.samplerate, theirs.samplerate);
        std::vector<double> a(size_t(ours.frames * ours.channels)), b(a.size());
        EXPECT_EQ(ksf_readf_double(f.get(), a.data(), ours.frames), ours.frames);
        sf_readf_double(sf, b.data(), theirs.frames);
        sf_close(sf);
        EXPECT_EQ(a, b);
    }
}

}  // namespace
