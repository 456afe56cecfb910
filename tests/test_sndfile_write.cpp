// Writing WAV files with station chunks: byte layout, byte order, and what other readers see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"
#include "wav_writer.h"

using namespace kirva::test;

namespace {

// Tests the layer's WAV writer by creating files through ksf_open and ksf_command, checking their
// raw bytes with ByteOrder and find_chunk, and reading them back through both the layer and plain
// libsndfile. A station recording is laid out as the RIFF or RIFX header, "fmt ", an optional
// "inf1" text, the 626-byte KIR1 station chunk, the data chunk, and then a KIR2 table of 16-byte
// marks only when marks are held. Station info has to be set before the first frames because the
// header cannot grow once data follows it, while marks may be set at any time before close. The
// helpers ramp, wav_info and write_station_recording build the inputs, and TempDir gives each
// fixture its own files. The last test drives WavWriter directly on a sparse file to check the
// 32-bit size limit.
std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(i * 37 - 3000);
    return s;
}

// The defaults give an 8000 Hz, mono, 16-bit PCM WAV; individual tests override the format, the
// channel count or the rate.
SF_INFO wav_info(int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, int channels = 1) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = channels;
    info.format = format;
    return info;
}

// A station recording as the library makes it: info right after creation, frames, marks.
void write_station_recording(const std::string& path, const SF_KIRVA_INFO& station,
                             const std::vector<int16_t>& frames,
                             const std::vector<SF_KIRVA_PULSE>& marks, bool big_endian = false) {
    // Only the byte order varies here; SF_ENDIAN_BIG makes the writer produce a RIFX file, as the
    // layout test checks.
    SF_INFO info = wav_info(SF_FORMAT_WAV | SF_FORMAT_PCM_16 | (big_endian ? SF_ENDIAN_BIG : 0));
    KsfPtr f(ksf_open(path.c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(f) << ksf_strerror(nullptr);
    // The command takes a non-const pointer, so it is given a local copy rather than the caller's
    // const value.
    SF_KIRVA_INFO copy = station;
    // Station info is set before any frame so that KIR1 fits ahead of the data chunk; setting it
    // later fails when the header is rewritten, as the tests below show.
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &copy, sizeof copy), 1);
    ASSERT_EQ(ksf_writef_short(f.get(), frames.data(), sf_count_t(frames.size())),
              sf_count_t(frames.size()));
    // With no marks the command is skipped, and the file then ends with the data chunk.
    if (!marks.empty()) {
        // The size argument is in bytes, 16 per mark, so three marks pass 48.
        ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES,
                              const_cast<SF_KIRVA_PULSE*>(marks.data()), int(marks.size() * 16)),
                  1);
    }
    // release hands ownership to ksf_close so that KsfPtr does not close the handle a second time;
    // a return of 0 means the final header and tables were written.
    ASSERT_EQ(ksf_close(f.release()), 0);
}

// The parameter picks the byte order: false writes little-endian RIFF, true writes big-endian
// RIFX.
class SndfileWrite : public ::testing::TestWithParam<bool> {
protected:
    TempDir dir;
    std::string path(const char* name) const { return dir.file(name); }
};

TEST_P(SndfileWrite, StationRecordingHasTheExactLayout) {
    const bool big = GetParam();
    const ByteOrder o(big);
    SF_KIRVA_INFO station = sample_station_info();
    // These fields get values that their stored form cannot hold, so the checks below see how each
    // one is narrowed.
    station.version = 70000;
    station.beacon_polarisation = -1;
    station.antenna_id = 0x12345;
    station.beacon_altitude = 1e-31;
    station.antenna_altitude = -1e-31;
    station.beacon_power = 1e-30;
    // Seven characters with no terminator; only the first 6 land in the chunk, as checked at k +
    // 118.
    std::memcpy(station.beacon_code, "ABCDEFG", 7);  // no NUL: 6 bytes are stored
    // The reserved bytes are filled with 0x77 here but must come out as zeros in the file.
    std::memset(station.reserved, 0x77, sizeof station.reserved);
    const std::vector<int16_t> frames = ramp(101);
    const std::vector<SF_KIRVA_PULSE> marks = sample_marks(3);
    write_station_recording(path("a.wav"), station, frames, marks, big);

    const Bytes b = read_file(path("a.wav"));
    // There are 12 bytes of RIFF header, 24 for "fmt " with its 16-byte body, and 8 + 626 for
    // KIR1, which puts the data header at 670 and the samples at 678; 101 frames of 2 bytes then
    // put KIR2 at 880.
    const size_t kir2 = 678 + 202;
    // The total is 880 + 8 + 48 = 936, with three marks of 16 bytes each.
    ASSERT_EQ(b.size(), kir2 + 8 + 48);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), big ? "RIFX" : "RIFF");
    // The RIFF size counts every byte after the first 8.
    EXPECT_EQ(o.u32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(o.u32(b, 16), 16u);
    EXPECT_EQ(o.u16(b, 20), 1);      // PCM
    EXPECT_EQ(o.u16(b, 22), 1);      // channels
    EXPECT_EQ(o.u32(b, 24), 8000u);  // rate
    EXPECT_EQ(o.u16(b, 34), 16);     // bits
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "KIR1");
    EXPECT_EQ(o.u32(b, 40), 626u);
    // k is where the KIR1 body starts, 36 + 8.
    const size_t k = 44;
    // The version is stored in 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(o.u16(b, k + 0), 4464);  // 70000 in 16 bits
    EXPECT_EQ(o.f64(b, k + 2), station.sample_rate);
    EXPECT_EQ(o.f64(b, k + 10), station.lo_frequency);
    EXPECT_EQ(int64_t(o.u64(b, k + 18)), station.start);
    EXPECT_EQ(o.u64(b, k + 26), 3u);  // the count follows the marks set at the end
    EXPECT_EQ(o.f64(b, k + 34), station.beacon_latitude);
    EXPECT_EQ(o.u64(b, k + 50), 0u) << "1e-31 is stored as +0.0";
    EXPECT_EQ(o.f64(b, k + 66), 1e-30);
    // A polarisation of -1 stored in 16 bits reads back as 65535.
    EXPECT_EQ(o.u16(b, k + 74), 65535);
    // 0x12345 keeps only its low 16 bits, 0x2345.
    EXPECT_EQ(o.u16(b, k + 76), 0x2345);
    EXPECT_EQ(o.u64(b, k + 94), 0u) << "-1e-31 is stored as +0.0";
    EXPECT_EQ(o.f64(b, k + 110), station.antenna_elevation);
    EXPECT_EQ(std::string(b.begin() + k + 118, b.begin() + k + 124), "ABCDEF");
    EXPECT_EQ(std::string(b.begin() + k + 124, b.begin() + k + 129), "OBS02");
    EXPECT_EQ(std::string(b.begin() + k + 136, b.begin() + k + 162), station.description);
    // The 256 reserved bytes from k + 370 to the end of the chunk are zero, whatever the caller
    // put there.
    for (size_t i = k + 370; i < k + 626; ++i) ASSERT_EQ(b[i], 0) << "reserved byte " << i;
    EXPECT_EQ(std::string(b.begin() + 670, b.begin() + 674), "data");
    EXPECT_EQ(o.u32(b, 674), 202u);
    // Samples are stored in the file's byte order, so each u16 cast back to int16_t must equal the
    // ramp that was written.
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(int16_t(o.u16(b, 678 + 2 * i)), frames[i]);
    EXPECT_EQ(std::string(b.begin() + kir2, b.begin() + kir2 + 4), "KIR2");
    EXPECT_EQ(o.u32(b, kir2 + 4), 48u);
    for (size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(int64_t(o.u64(b, kir2 + 8 + 16 * i)), marks[i].pos);
        EXPECT_EQ(int64_t(o.u64(b, kir2 + 16 + 16 * i)), marks[i].time);
    }

    // Read back: the same values, with 65535 for -1 and 6-byte codes.
    SF_INFO info{};
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_READ, &info));
    ASSERT_TRUE(f);
    // The reported format carries SF_ENDIAN_BIG only for the RIFX file.
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | (big ? SF_ENDIAN_BIG : 0));
    EXPECT_EQ(info.frames, 101);
    SF_KIRVA_INFO back;
    ASSERT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_INFO, &back, sizeof back), 1);
    EXPECT_EQ(back.version, 4464);
    EXPECT_EQ(back.beacon_polarisation, 65535);
    EXPECT_STREQ(back.beacon_code, "ABCDEF");
    EXPECT_EQ(back.n_pulses, 3);
    EXPECT_EQ(back.beacon_power, 1e-30);
    // Both tiny altitudes come back as zero, and the antenna altitude without a negative sign.
    EXPECT_EQ(back.beacon_altitude, 0.0);
    EXPECT_FALSE(std::signbit(back.antenna_altitude));
    std::vector<SF_KIRVA_PULSE> got(3);
    // A buffer of 48 bytes fetches all three marks.
    ASSERT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, got.data(), 48), 1);
    EXPECT_EQ(got[2].time, marks[2].time);
    std::vector<int16_t> samples(101);
    EXPECT_EQ(ksf_readf_short(f.get(), samples.data(), 101), 101);
    EXPECT_EQ(samples, frames);
}

// The name generator gives the two instances the suffixes Riff and Rifx.
INSTANTIATE_TEST_SUITE_P(ByteOrders, SndfileWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rifx" : "Riff"; });

class SndfileWriteCases : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const char* name) const { return dir.file(name); }
};

TEST_F(SndfileWriteCases, NoMarksMeansNoKir2) {
    // n = 4 with no table ever set checks that a stale count is not written into KIR1.
    for (int n : {0, 4}) {
        SCOPED_TRACE(n);
        SF_KIRVA_INFO station = sample_station_info();
        station.n_pulses = n;  // a count without a table writes no table either
        SF_INFO info = wav_info();
        KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info));
        ASSERT_TRUE(f);
        ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station);
        ksf_writef_short(f.get(), ramp(10).data(), 10);
        ASSERT_EQ(ksf_close(f.release()), 0);
        const Bytes b = read_file(path("a.wav"));
        // 10 frames of 2 bytes follow the 678 header bytes, and no KIR2 comes after them.
        EXPECT_EQ(b.size(), 678u + 20u) << "the file ends with the data chunk";
        // The count at k + 26 reads 0 for both values of n.
        EXPECT_EQ(ByteOrder(false).u64(b, 44 + 26), 0u) << "the count agrees with the table";
    }
}

TEST_F(SndfileWriteCases, CountBeyondTheTableWritesOnlyTheMarksHeld) {
    SF_INFO info = wav_info();
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(f);
    SF_KIRVA_INFO station = sample_station_info();
    ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station);
    std::vector<SF_KIRVA_PULSE> marks = sample_marks(3);
    // 40 bytes are 2 whole marks of 16 plus 8 extra bytes, and the partial mark is dropped while
    // the call still returns 1.
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 40), 1);  // 2 whole marks
    SF_KIRVA_INFO held;
    // The held info reports the count of the table that was set, not the station's count.
    ksf_command(f.get(), SFC_GET_KIRVA_INFO, &held, sizeof held);
    EXPECT_EQ(held.n_pulses, 2);
    held.n_pulses = 50;  // more than the table holds
    // A count of 50 is accepted here, but it cannot reach the file beyond the table.
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &held, sizeof held), 1);
    ksf_writef_short(f.get(), ramp(4).data(), 4);
    ASSERT_EQ(ksf_close(f.release()), 0);

    const Bytes b = read_file(path("a.wav"));
    const ByteOrder o(false);
    // The written count is held to the 2 marks that are present.
    EXPECT_EQ(o.u64(b, 44 + 26), 2u);
    const long kir2 = find_chunk(b, "KIR2", false);
    // 4 frames of 2 bytes put KIR2 at 678 + 8 = 686, with a 32-byte body for 2 marks.
    ASSERT_EQ(kir2, 678 + 8);
    EXPECT_EQ(o.u32(b, size_t(kir2) + 4), 32u);
    EXPECT_EQ(b.size(), size_t(kir2) + 8 + 32);
}

TEST_F(SndfileWriteCases, ClosedWithoutFramesIsAWellFormedWav) {
    SF_INFO info = wav_info();
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(f);
    SF_KIRVA_INFO station = sample_station_info();
    ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station);
    std::vector<SF_KIRVA_PULSE> marks = sample_marks(1);
    ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 16);
    ASSERT_EQ(ksf_close(f.release()), 0);
    const Bytes b = read_file(path("a.wav"));
    // With no frames, the data chunk is empty and KIR2 sits right behind its header, at 678.
    EXPECT_EQ(find_chunk(b, "KIR1", false), 36);
    EXPECT_EQ(find_chunk(b, "data", false), 670);
    EXPECT_EQ(find_chunk(b, "KIR2", false), 678);
    // The file is 678 bytes plus 8 + 16 for the one mark.
    EXPECT_EQ(b.size(), 678u + 24u);
    SF_INFO plain{};
    // Plain libsndfile still opens the file and reports 0 frames.
    SNDFILE* sf = sf_open(path("a.wav").c_str(), SFM_READ, &plain);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(plain.frames, 0);
    sf_close(sf);
}

TEST_F(SndfileWriteCases, StationInfoSetOnlyAfterFramesCannotFitAndCloseFails) {
    SF_INFO info = wav_info();
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(f);
    // Writing frames first fixes the header without KIR1, with the data starting at 44.
    ksf_writef_short(f.get(), ramp(4).data(), 4);
    SF_KIRVA_INFO station = sample_station_info();
    // The setting itself is accepted; the failure only shows once the header is rewritten.
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);
    // A forced header update returns 0 and records SFE_INTERNAL with libsndfile's internal-error
    // log line, because the new header would be longer than the space before the data.
    EXPECT_EQ(ksf_command(f.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0), 0);
    EXPECT_EQ(ksf_error(f.get()), SFE_INTERNAL);
    EXPECT_STREQ(ksf_strerror(f.get()), "Unspecified internal error.");
    EXPECT_NE(std::string(ksf_log(f.get()))
                  .find("Oooops : has_data && psf->dataoffset != psf->headindex\n"),
              std::string::npos);
    // Close reports the same error.
    EXPECT_EQ(ksf_close(f.release()), SFE_INTERNAL);
    // The frames stay readable behind the first header, which gets the final sizes.
    SF_INFO plain{};
    // Plain libsndfile still finds all 4 frames behind the original header.
    SNDFILE* sf = sf_open(path("a.wav").c_str(), SFM_READ, &plain);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(plain.frames, 4);
    sf_close(sf);
}

TEST_F(SndfileWriteCases, AutomaticHeaderKeepsSizesCurrentAndCountsFramesWritten) {
    SF_INFO info = wav_info();
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(f);
    SF_KIRVA_INFO station = sample_station_info();
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);
    // Enabling the automatic update returns SF_TRUE.
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE), SF_TRUE);
    ASSERT_EQ(ksf_writef_short(f.get(), ramp(6).data(), 6), 6);
    // The file is read while the handle is still open, so the sizes must already be on disk.
    Bytes b = read_file(path("a.wav"));
    const ByteOrder o(false);
    // 6 frames of 2 bytes follow the 678 header bytes, and the data size reads 12.
    EXPECT_EQ(b.size(), 678u + 12u);
    EXPECT_EQ(o.u32(b, 4), b.size() - 8);
    EXPECT_EQ(o.u32(b, 674), 12u);

    // Station info set only after frames no longer fits the header: the automatic update
    // fails, but the frames of that call are written and counted all the same.
    KsfPtr late(ksf_open(path("late.wav").c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(late);
    ksf_command(late.get(), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    ASSERT_EQ(ksf_writef_short(late.get(), ramp(4).data(), 4), 4);
    ASSERT_EQ(ksf_command(late.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);
    // The second write returns 4 even though its header update fails.
    EXPECT_EQ(ksf_writef_short(late.get(), ramp(4).data(), 4), 4);
    EXPECT_EQ(ksf_error(late.get()), SFE_INTERNAL);
    EXPECT_EQ(ksf_close(late.release()), SFE_INTERNAL);
    SF_INFO plain{};
    SNDFILE* sf = sf_open(path("late.wav").c_str(), SFM_READ, &plain);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    // libsndfile counts all 8 frames from both writes.
    EXPECT_EQ(plain.frames, 8);
    sf_close(sf);
}

TEST_F(SndfileWriteCases, SpectrumLabTextGoesBeforeKir1WithoutPadByte) {
    SF_INFO info = wav_info();
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info));
    ASSERT_TRUE(f);
    SF_SL_INFO sl{};  // "sr=0 glat=0.00000 glon=0.00000 masl=0.0 kmh=0.0" and its NUL: 48 bytes
    sl.sample_rate = 44100;
    sl.seconds_of_day = 3600.5;
    sl.latitude = 91;  // "sr=44100 sd=3600.500000000" and NUL: 27 bytes, odd
    // The SL info is set before the station info, and its "inf1" chunk comes first.
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_SL_INFO, &sl, sizeof sl), 1);
    SF_KIRVA_INFO station = sample_station_info();
    ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station);
    ksf_writef_short(f.get(), ramp(3).data(), 3);
    ASSERT_EQ(ksf_close(f.release()), 0);
    const Bytes b = read_file(path("a.wav"));
    ASSERT_EQ(std::string(b.begin() + 36, b.begin() + 40), "inf1");
    // The chunk size of 27 is odd, yet KIR1 follows at 44 + 27 = 71 without a pad byte.
    EXPECT_EQ(ByteOrder(false).u32(b, 40), 27u);
    EXPECT_EQ(std::string(b.begin() + 44, b.begin() + 71),
              std::string("sr=44100 sd=3600.500000000", 27));
    EXPECT_EQ(std::string(b.begin() + 71, b.begin() + 75), "KIR1");
    // 71 + 8 + 626 = 705 places the data header there, with the samples at 713.
    EXPECT_EQ(std::string(b.begin() + 705, b.begin() + 709), "data");
    // Three frames of 2 bytes follow the samples' start.
    EXPECT_EQ(b.size(), 713u + 6u);
}

// Frames as doubles are coded exactly as libsndfile codes them for a plain WAV.
TEST_F(SndfileWriteCases, FramesAreCodedByLibsndfile) {
    struct Coding {
        const char* name;
        int format;
        int channels;
    };
    const Coding codings[] = {
        {"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"pcm16_rifx", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1},
        {"pcm_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
        {"pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3},
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
        {"ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1},
        {"wavex_pcm16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4},
        {"wavex_float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 6},
    };
    for (const Coding& c : codings) {
        SCOPED_TRACE(c.name);
        // 25 frames, interleaved across all channels.
        std::vector<double> frames(size_t(25 * c.channels));
        // The scale of 1.2 puts some values outside ±1, so the comparison also covers how each
        // coding treats them.
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = std::sin(0.37 * double(i)) * 1.2;
        // Exact full-scale values sit at both ends of the range.
        frames[0] = 1.0;
        frames[1] = -1.0;
        SF_INFO info = wav_info(c.format, c.channels);
        KsfPtr f(ksf_open(path("ours.wav").c_str(), SFM_WRITE, &info));
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        SF_KIRVA_INFO station = sample_station_info();
        ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);
        ASSERT_EQ(ksf_writef_double(f.get(), frames.data(), 25), 25);
        ASSERT_EQ(ksf_close(f.release()), 0);

        SF_INFO plain_info = wav_info(c.format, c.channels);
        // The reference file is written by libsndfile alone, without station chunks.
        SNDFILE* out = sf_open(path("plain.wav").c_str(), SFM_WRITE, &plain_info);
        ASSERT_NE(out, nullptr);
        sf_writef_double(out, frames.data(), 25);
        sf_close(out);

        // Both read by libsndfile alone (KIR1 is even-sized, so it can), and by the layer.
        auto read_all = [&](const std::string& p, bool layer) {
            // Reads 25 frames either through the layer or through plain libsndfile, and checks the
            // reported format, channels and frame count; when the open fails, these checks run on
            // the zeroed SF_INFO and fail.
            SF_INFO in{};
            std::vector<double> got(frames.size());
            if (layer) {
                KsfPtr r(ksf_open(p.c_str(), SFM_READ, &in));
                EXPECT_TRUE(r);
                if (r) {
                    EXPECT_EQ(ksf_readf_double(r.get(), got.data(), 25), 25);
                }
            } else {
                SNDFILE* r = sf_open(p.c_str(), SFM_READ, &in);
                EXPECT_NE(r, nullptr) << sf_strerror(nullptr);
                if (r) {
                    EXPECT_EQ(sf_readf_double(r, got.data(), 25), 25);
                    sf_close(r);
                }
            }
            EXPECT_EQ(in.format, c.format);
            EXPECT_EQ(in.channels, c.channels);
            EXPECT_EQ(in.frames, 25);
            return got;
        };
        const std::vector<double> reference = read_all(path("plain.wav"), false);
        // Plain libsndfile must read the layer's file and get exactly the same doubles as from its
        // own file.
        EXPECT_EQ(read_all(path("ours.wav"), false), reference);
        EXPECT_EQ(read_all(path("ours.wav"), true), reference);
    }
}

TEST_F(SndfileWriteCases, AnExistingFileIsReplaced) {
    // The file starts out as 5000 bytes of 0xAB.
    write_file(path("a.wav"), Bytes(5000, 0xAB));
    write_station_recording(path("a.wav"), sample_station_info(), ramp(2), {});
    // The new file is 678 bytes plus 2 frames of 2 bytes, with nothing left of the old content.
    EXPECT_EQ(read_file(path("a.wav")).size(), 678u + 4u);
}

TEST_F(SndfileWriteCases, BadFormatsAreRefusedWithLibsndfileText) {
    SF_INFO info = wav_info();
    // A sample rate of 0 is refused.
    info.samplerate = 0;
    EXPECT_EQ(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info), nullptr);
    SF_INFO plain = info;
    // Plain libsndfile is given the same info, so its global error text can be compared with the
    // layer's.
    sf_open(path("b.wav").c_str(), SFM_WRITE, &plain);
    EXPECT_STREQ(ksf_strerror(nullptr), sf_strerror(nullptr));
    // 8-bit signed PCM in WAV is refused as well.
    info = wav_info(SF_FORMAT_WAV | SF_FORMAT_PCM_S8);
    EXPECT_EQ(ksf_open(path("a.wav").c_str(), SFM_WRITE, &info), nullptr);
    info = wav_info();
    // A missing folder yields the system error text.
    EXPECT_EQ(ksf_open(dir.file("no/such/folder.wav").c_str(), SFM_WRITE, &info), nullptr);
    EXPECT_STREQ(ksf_strerror(nullptr), "System error : No such file or directory.");
}

}  // namespace

namespace {

// The "fmt " chunk of each coding the layer writes, field by field: libsndfile ignores the byte
// rate and the block align when it reads, other readers do not.
TEST(SndfileWriteFmt, EveryFieldOfTheFormatChunk) {
    // The 16-byte sub-format GUID of the extensible chunk; in each case only its first byte is
    // replaced.
    const uint8_t pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
        uint16_t tag;  // as stored: 0xFFFE for WAVE_FORMAT_EXTENSIBLE
        uint32_t byte_rate;
        uint16_t block_align;
        uint16_t bits;
        uint32_t mask;    // extensible only
        uint8_t subtype;  // extensible only: first byte of the sub-format GUID
    };
    // byte_rate is rate × block_align, and block_align is channels × bytes per sample, for example
    // 5512 × 6 = 33072.
    const Case cases[] = {
        {"pcm16 mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 1, 16000, 2, 16, 0, 0},
        {"pcm16 stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1, 176400, 4, 16, 0, 0},
        {"pcm16 rifx", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 3, 5512, 1, 33072, 6, 16,
         0, 0},
        {"u8, 3 channels", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 3, 11025, 1, 33075, 3, 8, 0, 0},
        {"pcm24 stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, 1, 288000, 6, 24, 0, 0},
        {"pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 8000, 1, 32000, 4, 32, 0, 0},
        {"float stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 8000, 3, 64000, 8, 32, 0, 0},
        {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 8000, 3, 64000, 8, 64, 0, 0},
        {"mu-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000, 7, 8000, 1, 8, 0, 0},
        {"a-law stereo", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, 8000, 6, 16000, 2, 8, 0, 0},
        {"extensible pcm16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 8000, 0xFFFE, 32000, 4, 16, 0x3,
         1},
        {"extensible float, 6", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 6, 8000, 0xFFFE, 192000, 24, 32,
         0x3F, 3},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The big-endian bit also selects how ByteOrder reads the file.
        const bool big = (c.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG;
        const ByteOrder o(big);
        SF_INFO info = wav_info(c.format, c.channels);
        info.samplerate = c.rate;
        KsfPtr f(ksf_open(dir.file("a.wav").c_str(), SFM_WRITE, &info));
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        std::vector<double> frames(size_t(5 * c.channels), 0.25);
        ASSERT_EQ(ksf_writef_double(f.get(), frames.data(), 5), 5);
        ASSERT_EQ(ksf_close(f.release()), 0);

        Bytes expected;
        const bool extensible = c.tag == 0xFFFE;
        // The body is 16 bytes for PCM (tag 1), 18 for the other plain tags with a zero extension
        // size, and 40 for extensible with 22 extension bytes.
        const uint32_t size = extensible ? 40 : c.tag == 1 ? 16 : 18;
        o.put(expected, size, 4);
        o.put(expected, c.tag, 2);
        o.put(expected, uint64_t(c.channels), 2);
        o.put(expected, uint64_t(c.rate), 4);
        o.put(expected, c.byte_rate, 4);
        o.put(expected, c.block_align, 2);
        o.put(expected, c.bits, 2);
        // This is the extension size field, present only when the body is longer than 16.
        if (size > 16) o.put(expected, extensible ? 22 : 0, 2);
        if (extensible) {
            // Valid bits, then the channel mask: 0x3 for 2 channels and 0x3F for 6.
            o.put(expected, c.bits, 2);
            o.put(expected, c.mask, 4);
            expected.insert(expected.end(), pcm_guid, pcm_guid + 16);
            // The subtype takes the plain tag's value for its coding: 1 for PCM, 3 for float.
            expected[expected.size() - 16] = c.subtype;
        }
        const Bytes b = read_file(dir.file("a.wav"));
        ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "fmt ");
        ASSERT_GE(b.size(), 16 + expected.size());
        EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 16 + long(expected.size())), expected);
        // Every coding but PCM has its frame count in "fact".
        const long fact = find_chunk(b, "fact", big);
        // PCM, whether as a plain tag or as an extensible subtype, gets no "fact" chunk.
        if (c.tag == 1 || c.subtype == 1) {
            EXPECT_EQ(fact, -1);
        } else {
            // "fact" follows "fmt " at 12 + 8 + size, holds 4 bytes, and stores the 5 frames
            // written.
            ASSERT_EQ(fact, long(20 + size));
            EXPECT_EQ(o.u32(b, size_t(fact) + 4), 4u);
            EXPECT_EQ(o.u32(b, size_t(fact) + 8), 5u);
        }
    }
}

// A data chunk of odd length gets its pad byte, and the marks behind it are found again.
TEST(SndfileWriteOddData, PadByteBeforeTheMarks) {
    // Each case has an odd data size: 5 × 1, 7 × 1 and 3 × 3 = 9 bytes.
    const struct {
        const char* name;
        int format;
        int frames;
    } cases[] = {{"u8, 5 frames", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 5},
                 {"mu-law, 7 frames", SF_FORMAT_WAV | SF_FORMAT_ULAW, 7},
                 {"pcm24, 3 frames", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3},
                 {"pcm24 rifx, 3 frames", SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, 3}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool big = (c.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG;
        const ByteOrder o(big);
        SF_INFO info = wav_info(c.format);
        KsfPtr f(ksf_open(dir.file("a.wav").c_str(), SFM_WRITE, &info));
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        SF_KIRVA_INFO station = sample_station_info();
        ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);
        std::vector<double> frames(size_t(c.frames));
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = 0.5 - 0.2 * double(i);
        ASSERT_EQ(ksf_writef_double(f.get(), frames.data(), c.frames), c.frames);
        std::vector<SF_KIRVA_PULSE> marks = sample_marks(2);
        // The marks are set after the frames, so KIR2 comes after the data.
        ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 32), 1);
        ASSERT_EQ(ksf_close(f.release()), 0);

        const Bytes b = read_file(dir.file("a.wav"));
        const long data = find_chunk(b, "data", big);
        ASSERT_GT(data, 0);
        const uint32_t data_size = o.u32(b, size_t(data) + 4);
        ASSERT_EQ(data_size % 2, 1u);
        // The pad byte sits right after the odd-sized data.
        const size_t pad = size_t(data) + 8 + data_size;
        EXPECT_EQ(b[pad], 0) << "the pad byte";
        EXPECT_EQ(std::string(b.begin() + long(pad) + 1, b.begin() + long(pad) + 5), "KIR2");
        // The file ends after the pad, the KIR2 header and two 16-byte marks.
        EXPECT_EQ(b.size(), pad + 1 + 8 + 32);
        // The RIFF size includes the pad byte.
        EXPECT_EQ(o.u32(b, 4), b.size() - 8);

        SF_INFO in{};
        // The layer has to step over the pad byte to find the marks again.
        KsfPtr r(ksf_open(dir.file("a.wav").c_str(), SFM_READ, &in));
        ASSERT_TRUE(r) << ksf_strerror(nullptr);
        EXPECT_EQ(in.frames, c.frames);
        std::vector<SF_KIRVA_PULSE> got(2);
        ASSERT_EQ(ksf_command(r.get(), SFC_GET_KIRVA_PULSES, got.data(), 32), 1);
        EXPECT_EQ(got[1].pos, marks[1].pos);
        EXPECT_EQ(got[1].time, marks[1].time);
        SF_INFO plain{};
        // Plain libsndfile reads the same frame count.
        SNDFILE* sf = sf_open(dir.file("a.wav").c_str(), SFM_READ, &plain);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(plain.frames, c.frames);
        sf_close(sf);
    }
}

}  // namespace

// A WAV states its sizes in 32 bits.  The frames a recording may take stop where the marks of
// one a second still fit behind them, so a file filled to that limit reads back whole, and a
// table that would pass it is left out rather than written behind sizes that wrap.  The frames
// are a hole in a sparse file, so the test writes next to nothing.
TEST(SndfileWriteLimit, AFileFilledToTheFourGibLimitReadsBackWhole) {
    using namespace kirva::sndfile;
    TempDir dir;
    struct Case {
        const char* what;
        int64_t extra_marks;  // beyond one a second and one for each cut second
        bool marks_kept;
    };
    for (const Case& c :
         {Case{"a mark a second", 0, true}, Case{"a thousand marks more than fit", 1000, false}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("full.wav");
        // WavWriter works on a raw descriptor, so the file is opened directly.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        WavCoding coding;
        coding.samplerate = 48000;
        std::string log;
        ErrorState errors;
        // The writer reports into log and errors instead of through a handle.
        WavWriter writer(fd, coding, log, errors);
        StationItems items;
        SF_KIRVA_INFO station = sample_station_info();
        station.sample_rate = 48000.0;
        station.n_pulses = 0;
        items.kirva_info = station;
        // false means the header was written without a fault.
        ASSERT_FALSE(writer.write_header(items));
        // frames_left gives the number of frames that still fit once room is kept for one mark a
        // second.
        const sf_count_t offset = writer.data().offset;
        const sf_count_t frames = writer.frames_left();
        // That is more than 4 GiB minus 2,000,000 bytes at 2 bytes per frame.
        EXPECT_GT(frames * 2, int64_t{UINT32_MAX} - 2'000'000) << "most of 4 GiB is frames";
        // ftruncate extends the file with a hole, so the frames cost no disk writes.
        ASSERT_EQ(::ftruncate(fd, offset + frames * 2), 0);
        // resume treats those bytes as already written, which leaves no room for more frames.
        writer.resume(offset, frames * 2, items);
        EXPECT_EQ(writer.frames_left(), 0);

        // Rounding up the seconds: for 96001 frames, (96001 + 47999) / 48000 = 3, plus one, plus
        // the extra marks.
        const int64_t n = (frames + 47999) / 48000 + 1 + c.extra_marks;
        std::vector<SF_KIRVA_PULSE> marks(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            marks[static_cast<size_t>(i)] = {i * 48000, 1364042100000000 + i * 1000000};
        items.pulses = marks;
        items.kirva_info->n_pulses = n;
        // finish writes the tables and the final header and returns the outcome as a Fault.
        const Fault fault = writer.finish(items);
        ::close(fd);
        // A table too large to fit is refused with SFE_KIRVA_WAV_FULL and left out.
        EXPECT_EQ(fault.number, c.marks_kept ? SFE_NO_ERROR : SFE_KIRVA_WAV_FULL) << fault.text;
        // In either case the RIFF size still fits in 32 bits.
        EXPECT_LE(std::filesystem::file_size(path) - 8, uintmax_t{UINT32_MAX});

        SF_INFO info{};
        KsfPtr f(ksf_open(path.c_str(), SFM_READ, &info));
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        EXPECT_EQ(info.frames, frames);
        SF_KIRVA_INFO back{};
        ASSERT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_INFO, &back, sizeof back), 1);
        // When the table is left out, the count reads back as 0.
        EXPECT_EQ(back.n_pulses, c.marks_kept ? n : 0);
        if (c.marks_kept) {
            std::vector<SF_KIRVA_PULSE> got(static_cast<size_t>(n));
            // The buffer size is given in bytes, 16 per mark.
            ASSERT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, got.data(), int(n * 16)), 1);
            EXPECT_EQ(got.back().pos, marks.back().pos);
        }
    }
}
