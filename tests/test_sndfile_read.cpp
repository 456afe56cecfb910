// Reading station chunks: wherever they stand, in either byte order, damaged or hostile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"

using namespace kirva::test;

namespace {

// Eight samples including both 16-bit extremes: 8 frames in mono, 4 in stereo.
const std::vector<int16_t> kSamples = {0, 1000, -1000, 32767, -32768, 5, -5, 12345};

// A byte comparison, so padding and the reserved area must match too, not just the named fields.
bool same_info(const SF_KIRVA_INFO& a, const SF_KIRVA_INFO& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the layer gives for a file: SF_INFO, frames as shorts, station items and the log.
struct Opened {
    SF_INFO info{};
    std::vector<int16_t> samples;
    // Each has_ field holds the get command's return: 1 when the item was given, 0 otherwise.
    int has_info = 0;
    SF_KIRVA_INFO station{};
    int has_pulses = 0;
    std::vector<SF_KIRVA_PULSE> pulses;
    int has_sl = 0;
    SF_SL_INFO sl{};
    std::string log;
};

// Reads every frame, then asks for station info, the mark table and the text, in that order, and
// keeps the log. The table is asked for only when station info exists, with a size of n_pulses ×
// 16.
Opened open_with_layer(const std::string& path) {
    Opened o;
    KsfPtr f(ksf_open(path.c_str(), SFM_READ, &o.info));
    if (!f) {
        ADD_FAILURE() << "open failed: " << ksf_strerror(nullptr);
        return o;
    }
    o.samples.resize(size_t(o.info.frames * o.info.channels));
    EXPECT_EQ(ksf_readf_short(f.get(), o.samples.data(), o.info.frames), o.info.frames);
    o.has_info = ksf_command(f.get(), SFC_GET_KIRVA_INFO, &o.station, sizeof o.station);
    if (o.has_info) {
        // Clamping at 0 keeps a negative n_pulses from a damaged file from sizing the vector.
        o.pulses.resize(size_t(std::max<int64_t>(o.station.n_pulses, 0)));
        o.has_pulses = ksf_command(f.get(), SFC_GET_KIRVA_PULSES, o.pulses.data(),
                                   int(o.station.n_pulses * 16));
    }
    o.has_sl = ksf_command(f.get(), SFC_GET_SL_INFO, &o.sl, sizeof o.sl);
    o.log = ksf_log(f.get());
    return o;
}

// What libsndfile alone gives for the same file without station chunks.
std::pair<SF_INFO, std::vector<int16_t>> open_with_libsndfile(const std::string& path) {
    // The baseline the layer is compared with: libsndfile alone on the same file, or on a copy
    // without station chunks.
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> samples(size_t(info.frames * info.channels));
    if (sf) {
        sf_readf_short(sf, samples.data(), info.frames);
        sf_close(sf);
    }
    return {info, samples};
}

class SndfileRead : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const char* name) const { return dir.file(name); }
};

// ---------------------------------------------------------------------------------------------

struct Placement {
    const char* name;
    bool big_endian;
    // 0: before "fmt ", 1: between "fmt " and "data", 2: after "data"
    int kir1_at, kir2_at, inf1_at;
};

class ChunkPlacement : public ::testing::TestWithParam<Placement> {};

// Builds two files with identical fmt and data chunks; one also has KIR1, KIR2 and inf1 at the
// positions given. The layer's view of the first must match libsndfile's view of the plain one in
// format, frames and samples, and all three station items must be found.
TEST_P(ChunkPlacement, StationChunksAreFoundAndLibsndfileSeesThePlainFile) {
    const Placement& p = GetParam();
    TempDir dir;
    SF_KIRVA_INFO station = sample_station_info();
    station.n_pulses = 3;
    const std::vector<SF_KIRVA_PULSE> marks = sample_marks(3);
    const std::string text = "sr=8000.5 rf=5000";  // odd length: no pad byte follows it

    RiffBuilder with(p.big_endian), plain(p.big_endian);
    // Slot 0 places chunks before fmt, slot 1 between fmt and data, and slot 2 after data, because
    // fmt is added at the end of slot 0 and data at the end of slot 1.
    for (int slot = 0; slot < 3; ++slot) {
        if (p.kir1_at == slot) with.kir1(station);
        if (p.kir2_at == slot) with.kir2(marks);
        if (p.inf1_at == slot) with.inf1(text);
        if (slot == 0) {
            with.fmt(1, 2, 8000, 16);
            plain.fmt(1, 2, 8000, 16);
        }
        if (slot == 1) {
            with.data16(kSamples);
            plain.data16(kSamples);
        }
    }
    write_file(dir.file("with.wav"), with.bytes());
    write_file(dir.file("plain.wav"), plain.bytes());

    Opened o = open_with_layer(dir.file("with.wav"));
    auto [info, samples] = open_with_libsndfile(dir.file("plain.wav"));
    EXPECT_EQ(o.info.format, info.format);
    EXPECT_EQ(o.info.format, (p.big_endian ? SF_ENDIAN_BIG : 0) | SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(o.info.frames, info.frames);
    EXPECT_EQ(o.info.channels, 2);
    EXPECT_EQ(o.info.samplerate, 8000);
    EXPECT_EQ(o.samples, samples);
    EXPECT_EQ(o.samples, kSamples);

    ASSERT_EQ(o.has_info, 1);
    // Reading clears the reserved area, as StationInfoFromFileZeroesWhatKir1DoesNotCarry shows, so
    // the expected copy clears reserved[0] before the byte comparison.
    station.reserved[0] = 0;
    EXPECT_TRUE(same_info(o.station, station));
    ASSERT_EQ(o.has_pulses, 1);
    for (size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(o.pulses[i].pos, marks[i].pos);
        EXPECT_EQ(o.pulses[i].time, marks[i].time);
    }
    EXPECT_EQ(o.has_sl, 1);
    EXPECT_EQ(o.sl.sample_rate, 8000.5);
    EXPECT_EQ(o.sl.radio_frequency, 5000);
    // Log lines give body sizes: 626 for KIR1, 48 for three 16-byte marks, and 17 for the length
    // of "sr=8000.5 rf=5000".
    EXPECT_NE(o.log.find("KIR1 : 626\n"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("KIR2 : 48\n"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Spectrum Lab : 17\n"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(EveryPosition, ChunkPlacement,
                         ::testing::Values(Placement{"AllBeforeFmt", false, 0, 0, 0},
                                           Placement{"AllBetween", false, 1, 1, 1},
                                           Placement{"AllAfterData", false, 2, 2, 2},
                                           Placement{"Mixed", false, 0, 2, 1},
                                           Placement{"MixedOther", false, 2, 0, 0},
                                           Placement{"RifxBeforeFmt", true, 0, 0, 0},
                                           Placement{"RifxAfterData", true, 2, 2, 1},
                                           Placement{"RifxMixed", true, 1, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST_F(SndfileRead, PlainWavHasNoStationItems) {
    // A WAV with no station chunks gives 0 from every get command, with no error set.
    write_file(path("a.wav"), RiffBuilder().fmt(1, 1, 8000, 16).data16(kSamples).bytes());
    SF_INFO info{};
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_READ, &info));
    ASSERT_TRUE(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SF_KIRVA_INFO k;
    SF_SL_INFO sl;
    SF_KIRVA_PULSE marks[1];
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_INFO, &k, sizeof k), 0);
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_SL_INFO, &sl, sizeof sl), 0);
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, marks, 16), 0);
    EXPECT_EQ(ksf_error(f.get()), SFE_NO_ERROR);
    EXPECT_STREQ(ksf_strerror(f.get()), "No Error.");
}

// Fields KIR1 does not carry (format, channel and frame counts, duration) come back zero. Text
// fields are cut one short of their array and NUL-terminated. The reserved area comes back all
// zero.
TEST_F(SndfileRead, StationInfoFromFileZeroesWhatKir1DoesNotCarry) {
    SF_KIRVA_INFO station = sample_station_info();
    station.format = 0x1234;
    station.n_channels = 9;
    station.n_frames = 99;
    station.duration = 77;
    std::memset(station.beacon_code, 'B', 7);
    std::memset(station.description, 'd', 235);
    std::memset(station.reserved, 'r', 256);  // the builder writes these into the reserved part
    write_file(path("a.wav"),
               RiffBuilder().fmt(1, 1, 8000, 16).kir1(station).data16(kSamples).bytes());
    Opened o = open_with_layer(path("a.wav"));
    ASSERT_EQ(o.has_info, 1);
    EXPECT_EQ(o.station.format, 0);
    EXPECT_EQ(o.station.n_channels, 0);
    EXPECT_EQ(o.station.n_frames, 0);
    EXPECT_EQ(o.station.duration, 0);
    // 'B' filled all 7 bytes of beacon_code, but reading keeps 6 and puts a NUL at index 6.
    EXPECT_EQ(std::string(o.station.beacon_code), "BBBBBB");
    EXPECT_EQ(o.station.beacon_code[6], '\0');
    EXPECT_EQ(o.station.observer_code[6], '\0');
    EXPECT_EQ(o.station.station_code[6], '\0');
    EXPECT_EQ(std::string(o.station.description), std::string(234, 'd'));
    EXPECT_EQ(o.station.description[234], '\0');
    for (char c : o.station.reserved) ASSERT_EQ(c, 0);
    EXPECT_EQ(o.station.lo_frequency, station.lo_frequency);
    EXPECT_EQ(o.station.antenna_elevation, station.antenna_elevation);
}

// n_pulses 5 is kept from KIR1, but with no KIR2 there is no table, so the pulse get returns 0.
TEST_F(SndfileRead, Kir1WithoutKir2HoldsInfoButNoTable) {
    SF_KIRVA_INFO station = sample_station_info();
    station.n_pulses = 5;
    write_file(path("a.wav"),
               RiffBuilder().fmt(1, 1, 8000, 16).kir1(station).data16(kSamples).bytes());
    Opened o = open_with_layer(path("a.wav"));
    EXPECT_EQ(o.has_info, 1);
    EXPECT_EQ(o.station.n_pulses, 5);
    EXPECT_EQ(o.has_pulses, 0);
}

// Chunks of the same kind appearing twice: the later KIR1 (version 9) and the later inf1 ("sr=2")
// are the ones kept.
TEST_F(SndfileRead, SecondChunkOfAKindReplacesTheFirst) {
    SF_KIRVA_INFO first = sample_station_info(), second = sample_station_info();
    second.version = 9;
    second.beacon_power = 99.5;
    write_file(path("a.wav"), RiffBuilder()
                                  .kir1(first)
                                  .inf1("sr=1")
                                  .fmt(1, 1, 8000, 16)
                                  .kir1(second)
                                  .inf1("sr=2")
                                  .data16(kSamples)
                                  .bytes());
    Opened o = open_with_layer(path("a.wav"));
    EXPECT_EQ(o.station.version, 9);
    EXPECT_EQ(o.station.beacon_power, 99.5);
    EXPECT_EQ(o.sl.sample_rate, 2);
    EXPECT_EQ(o.samples, kSamples);
}

struct WrongSize {
    const char* name;
    const char* id;
    uint32_t size;
    const char* log_line;
    int has_info, has_pulses;
};

class WrongSizes : public ::testing::TestWithParam<WrongSize> {};

// The broken chunk is logged and ignored; the chunk right after its body is still read.
TEST_P(WrongSizes, AreLoggedSkippedAndTheNextChunkIsRead) {
    // A chunk of the wrong size is logged with its stated size and then passed over. The walk goes
    // on from the end of its body.
    const WrongSize& w = GetParam();
    TempDir dir;
    SF_KIRVA_INFO station = sample_station_info();
    station.n_pulses = 0;
    RiffBuilder b;
    b.fmt(1, 1, 8000, 16);
    // A KIR2 case gets a good KIR1 before it, so station info exists (has_info 1) and only the
    // table is missing.
    if (std::string(w.id) == "KIR2") b.kir1(station);
    b.raw_chunk(w.id, w.size, Bytes(w.size, 0x55));
    // A KIR1 case gets a good KIR2 after it, to show the walk reaches the chunk behind the broken
    // body.
    if (std::string(w.id) == "KIR1") b.kir2(sample_marks(2));
    b.data16(kSamples);
    write_file(dir.file("a.wav"), b.bytes());
    Opened o = open_with_layer(dir.file("a.wav"));
    EXPECT_NE(o.log.find(w.log_line), std::string::npos) << o.log;
    EXPECT_EQ(o.has_info, w.has_info);
    EXPECT_EQ(o.has_pulses, w.has_pulses);
    EXPECT_EQ(o.samples, kSamples);
    if (std::string(w.id) == "KIR1") {
        // 32 is two marks, so this line proves the KIR2 after the broken KIR1 was read.
        EXPECT_NE(o.log.find("KIR2 : 32\n"), std::string::npos);
    }
}

// KIR1 must be exactly 626 bytes, and KIR2 a multiple of 16. A KIR2 of 0 bytes is logged without
// complaint but still gives no table.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongSizes,
    ::testing::Values(WrongSize{"Kir1Of600", "KIR1", 600, "KIR1 : 600 (should be 626)\n", 0, 0},
                      WrongSize{"Kir1Of0", "KIR1", 0, "KIR1 : 0 (should be 626)\n", 0, 0},
                      WrongSize{"Kir2Of40", "KIR2", 40, "KIR2 : 40 (should be a multiple of 16)\n",
                                1, 0},
                      WrongSize{"Kir2Of0", "KIR2", 0, "KIR2 : 0\n", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SndfileRead, OddInf1HasNoPadByte) {
    // 9 bytes; the next identifier follows at once.  libsndfile alone would skip a pad byte.
    const std::string text = std::string("sr=8000\0x", 9);
    write_file(path("a.wav"),
               RiffBuilder().inf1(text).fmt(1, 1, 8000, 16).data16(kSamples).bytes());
    Opened o = open_with_layer(path("a.wav"));
    EXPECT_EQ(o.has_sl, 1);
    EXPECT_EQ(o.sl.sample_rate, 8000);
    EXPECT_EQ(o.samples, kSamples);
    EXPECT_NE(o.log.find("Spectrum Lab : 9\n"), std::string::npos);

    // libsndfile on its own steps over a pad byte here and so fails to open the file. This part
    // asserts that this remains so.
    SF_INFO info{};
    SNDFILE* alone = sf_open(path("a.wav").c_str(), SFM_READ, &info);
    EXPECT_EQ(alone, nullptr) << "libsndfile now reads odd chunks without pad bytes";
    if (alone) sf_close(alone);
}

// KIR2 follows the data, and n_pulses is 2. A 1-mark table gives 0 with nothing copied. A 4-mark
// table gives 1 and copies the first 2, since the request is 32 bytes.
TEST_F(SndfileRead, Kir2ShorterThanTheCountGivesNoTableAndLongerGivesTheCount) {
    for (int held : {1, 4}) {
        SCOPED_TRACE(held);
        SF_KIRVA_INFO station = sample_station_info();
        station.n_pulses = 2;
        write_file(path("a.wav"), RiffBuilder()
                                      .fmt(1, 1, 8000, 16)
                                      .kir1(station)
                                      .data16(kSamples)
                                      .kir2(sample_marks(size_t(held)))
                                      .bytes());
        SF_INFO info{};
        KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_READ, &info));
        ASSERT_TRUE(f);
        // -7 is a marker that shows whether anything was written into the buffer.
        SF_KIRVA_PULSE out[2] = {{-7, -7}, {-7, -7}};
        const int r = ksf_command(f.get(), SFC_GET_KIRVA_PULSES, out, 32);
        EXPECT_EQ(ksf_error(f.get()), SFE_NO_ERROR);
        if (held < 2) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out[0].pos, -7) << "nothing is copied from a short table";
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(out[1].time, sample_marks(2)[1].time);
        }
    }
}

// The layer's station lines come before libsndfile's own log, whose "fmt  : 16" line comes from
// the format chunk.
TEST_F(SndfileRead, LogHasStationLinesThenLibsndfileLog) {
    write_file(
        path("a.wav"),
        RiffBuilder().fmt(1, 1, 8000, 16).kir1(sample_station_info()).data16(kSamples).bytes());
    const std::string log = open_with_layer(path("a.wav")).log;
    const size_t station = log.find("KIR1 : 626\n"), own = log.find("fmt  : 16");
    ASSERT_NE(station, std::string::npos) << log;
    ASSERT_NE(own, std::string::npos) << log;
    EXPECT_LT(station, own);
}

TEST_F(SndfileRead, NonWavFilesGoToLibsndfileUnchanged) {
    SF_INFO w{};
    w.samplerate = 8000;
    w.channels = 1;
    w.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    KsfPtr out(ksf_open(path("a.aiff").c_str(), SFM_WRITE, &w));
    ASSERT_TRUE(out);
    SF_KIRVA_INFO k = sample_station_info();
    // For AIFF, setting station info gives 0 and no error: it is declined, not failed.
    EXPECT_EQ(ksf_command(out.get(), SFC_SET_KIRVA_INFO, &k, sizeof k), 0);
    EXPECT_STREQ(ksf_strerror(out.get()), "No Error.");
    EXPECT_EQ(ksf_writef_short(out.get(), kSamples.data(), 8), 8);
    // Resetting closes the AIFF file, so its header is complete before it is read back.
    out.reset();

    Opened o = open_with_layer(path("a.aiff"));
    auto [info, samples] = open_with_libsndfile(path("a.aiff"));
    EXPECT_EQ(o.info.format, info.format);
    EXPECT_EQ(o.info.frames, 8);
    EXPECT_EQ(o.samples, kSamples);
    EXPECT_EQ(o.has_info, 0);
}

// A missing file gives libsndfile's system text. An empty file gives exactly the text libsndfile
// gives for it. Read-write mode is refused by the layer with its own error.
TEST_F(SndfileRead, FailedOpensReportLibsndfileTexts) {
    SF_INFO info{};
    EXPECT_EQ(ksf_open(path("missing.wav").c_str(), SFM_READ, &info), nullptr);
    EXPECT_STREQ(ksf_strerror(nullptr), "System error : No such file or directory.");
    write_file(path("empty.wav"), {});
    EXPECT_EQ(ksf_open(path("empty.wav").c_str(), SFM_READ, &info), nullptr);
    SF_INFO plain{};
    // The result is dropped; this open is made only so that sf_strerror(nullptr) holds
    // libsndfile's text for the empty file.
    sf_open(path("empty.wav").c_str(), SFM_READ, &plain);
    EXPECT_STREQ(ksf_strerror(nullptr), sf_strerror(nullptr));
    EXPECT_EQ(ksf_open(path("empty.wav").c_str(), SFM_RDWR, &info), nullptr);
    EXPECT_EQ(ksf_error(nullptr), SFE_KIRVA_BAD_OPEN);
    EXPECT_STREQ(ksf_strerror(nullptr),
                 "Error : files are opened for reading or for writing, not both.");
}

TEST_F(SndfileRead, FramesReadInSmallPiecesEqualOneBulkRead) {
    // Two channels of a ramp, long enough to cross many read-ahead blocks, with station chunks
    // before and after the data so the view has several file segments.
    std::vector<int16_t> samples(2 * 5000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 7 - 30000);
    SF_KIRVA_INFO station = sample_station_info();
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "RIFX" : "RIFF");
        write_file(path("ramp.wav"), RiffBuilder(big)
                                         .kir1(station)
                                         .fmt(1, 2, 8000, 16)
                                         .inf1("sr=8000")
                                         .data16(samples)
                                         .kir2({{1, 2}, {3, 4}})
                                         .bytes());
        // Piece sizes of 1, 3, 1000 and 4096 frames cross segment and buffer edges at different
        // points. Each must give the same samples as the whole.
        for (sf_count_t piece : {1, 3, 1000, 4096}) {
            SCOPED_TRACE(piece);
            SF_INFO info{};
            KsfPtr f(ksf_open(path("ramp.wav").c_str(), SFM_READ, &info));
            ASSERT_TRUE(f) << ksf_strerror(nullptr);
            ASSERT_EQ(info.frames, 5000);
            std::vector<int16_t> got(samples.size());
            sf_count_t frames = 0;
            while (frames < info.frames) {
                sf_count_t n = ksf_readf_short(f.get(), got.data() + 2 * frames,
                                               std::min(piece, info.frames - frames));
                ASSERT_GT(n, 0);
                frames += n;
            }
            EXPECT_EQ(got, samples);
        }
    }
}

// Two threads open the good file and two open the junk file 300 times each. A junk opener that
// sees a text other than the lone open's records it in texts[t / 2], so t = 1 uses slot 0 and t =
// 3 uses slot 1. Both slots must stay empty.
TEST_F(SndfileRead, FailedOpenKeepsItsOwnTextWhileOtherThreadsOpenFiles) {
    // Not a WAV at all, and a WAV whose coding libsndfile refuses (reading opens of WAV files
    // run side by side, and a failed one is repeated alone for its text).
    for (const Bytes& junk :
         {Bytes(64, 'x'), RiffBuilder().fmt(0x7777, 1, 8000, 16).data16(kSamples).bytes()}) {
        write_file(path("junk.wav"), junk);
        write_file(path("good.wav"), RiffBuilder().fmt(1, 1, 8000, 16).data16(kSamples).bytes());
        SF_INFO info{};
        ASSERT_EQ(ksf_open(path("junk.wav").c_str(), SFM_READ, &info), nullptr);
        // The text from a lone failed open is the reference the threads compare against.
        const std::string expected = ksf_strerror(nullptr);
        SCOPED_TRACE(expected);

        std::vector<std::string> texts(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    SF_INFO local{};
                    if (t % 2 == 0) {
                        KsfPtr f(ksf_open(path("good.wav").c_str(), SFM_READ, &local));
                    } else if (ksf_open(path("junk.wav").c_str(), SFM_READ, &local) == nullptr &&
                               ksf_strerror(nullptr) != expected) {
                        texts[t / 2] = ksf_strerror(nullptr);
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(texts[0], "");
        EXPECT_EQ(texts[1], "");
    }
}

// An ordinary chunk of odd size has a pad byte; the station chunk after it is found behind it.
TEST_F(SndfileRead, OddSizedOrdinaryChunkBeforeStationChunksIsPadded) {
    SF_KIRVA_INFO station = sample_station_info();
    station.n_pulses = 2;
    // A 13-byte LIST body: "INFO", then "INAM" with size 1 and one 'x'. The odd size means a pad
    // byte comes before KIR1.
    Bytes list = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 1, 0, 0, 0, 'x'};  // 13 bytes
    write_file(path("a.wav"), RiffBuilder()
                                  .fmt(1, 1, 8000, 16)
                                  .chunk("LIST", list)
                                  .kir1(station)
                                  .data16(kSamples)
                                  .kir2(sample_marks(2))
                                  .bytes());
    Opened o = open_with_layer(path("a.wav"));
    ASSERT_EQ(o.has_info, 1) << o.log;
    EXPECT_TRUE(same_info(o.station, station));
    EXPECT_EQ(o.has_pulses, 1);
    EXPECT_EQ(o.samples, kSamples);
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile files: a clean failure or a clean partial result.

struct Damage {
    const char* name;
    Bytes file;
    bool opens;
};

// Layout: the 12-byte RIFF header, fmt (8 + 16 bytes), inf1 (8 + 7 bytes, odd, unpadded), KIR1 (8
// + 626), data, then KIR2 (8 + 32). The truncation offsets below are counted from this.
Bytes station_file(bool big_endian) {
    SF_KIRVA_INFO station = sample_station_info();
    station.n_pulses = 2;
    return RiffBuilder(big_endian)
        .fmt(1, 1, 8000, 16)
        .inf1("sr=8000")
        .kir1(station)
        .data16(kSamples)
        .kir2(sample_marks(2))
        .bytes();
}

Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// The stated size is far beyond the 3 body bytes that follow and reach the end of the file.
Bytes hostile_sizes(const char* id, uint32_t size) {
    return RiffBuilder()
        .fmt(1, 1, 8000, 16)
        .data16(kSamples)
        .raw_chunk(id, size, {1, 2, 3})
        .bytes();
}

std::vector<Damage> damages() {
    const Bytes good = station_file(false);
    // Traced offsets: 10 ends inside the 12-byte RIFF header, and 20 inside fmt. 12 + 24 + 8 + 3 =
    // 47 is 3 bytes into the inf1 text. 12 + 24 + 15 + 8 + 100 = 159 is 100 bytes into the KIR1
    // body. Cuts before data fail to open; a cut inside KIR2 still opens.
    return {
        {"Empty", {}, false},
        {"NotRiff", Bytes(64, 'x'), false},
        {"EndsInRiffHeader", truncated(good, 10), false},
        {"EndsInFmt", truncated(good, 20), false},
        {"EndsInInf1", truncated(good, 12 + 24 + 8 + 3), false},
        {"EndsInKir1Body", truncated(good, 12 + 24 + 15 + 8 + 100), false},
        {"EndsInKir2", truncated(good, good.size() - 20), true},
        {"Kir2Of0xFFFFFFF0", hostile_sizes("KIR2", 0xFFFFFFF0u), true},
        {"Inf1Of0xFFFFFFFF", hostile_sizes("inf1", 0xFFFFFFFFu), true},
        {"Kir1Of0xFFFFFFFF", hostile_sizes("KIR1", 0xFFFFFFFFu), true},
        {"UnknownChunkOf0xFFFFFFFF",
         RiffBuilder()
             .fmt(1, 1, 8000, 16)
             .data16(kSamples)
             .raw_chunk("junk", 0xFFFFFFFFu, {})
             .bytes(),
         true},
        {"RiffSizeZero",
         RiffBuilder()
             .fmt(1, 1, 8000, 16)
             .kir1(sample_station_info())
             .data16(kSamples)
             .bytes_with_riff_size(0),
         true},
    };
}

class DamagedFiles : public ::testing::TestWithParam<Damage> {};

// A damaged file either fails to open with a non-empty text, or opens and survives every read and
// get command with a non-empty log.
TEST_P(DamagedFiles, FailCleanlyOrGivePartialResults) {
    const Damage& d = GetParam();
    TempDir dir;
    write_file(dir.file("a.wav"), d.file);
    SF_INFO info{};
    KsfPtr f(ksf_open(dir.file("a.wav").c_str(), SFM_READ, &info));
    if (!d.opens) {
        EXPECT_FALSE(f);
        EXPECT_STRNE(ksf_strerror(nullptr), "");
        return;
    }
    ASSERT_TRUE(f) << ksf_strerror(nullptr);
    // One extra element keeps data() pointing at storage even when the file reports 0 frames.
    std::vector<int16_t> samples(size_t(info.frames * info.channels) + 1);
    ksf_readf_short(f.get(), samples.data(), info.frames);
    SF_KIRVA_INFO k;
    // Capping n_pulses below 1000 keeps a damaged count from sizing a large vector here.
    if (ksf_command(f.get(), SFC_GET_KIRVA_INFO, &k, sizeof k) == 1 && k.n_pulses > 0 &&
        k.n_pulses < 1000) {
        std::vector<SF_KIRVA_PULSE> marks(size_t(k.n_pulses));
        ksf_command(f.get(), SFC_GET_KIRVA_PULSES, marks.data(), int(k.n_pulses * 16));
    }
    SF_SL_INFO sl;
    ksf_command(f.get(), SFC_GET_SL_INFO, &sl, sizeof sl);
    EXPECT_NE(std::string(ksf_log(f.get())), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFiles, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// A body cut short by the end of the file: only what the file holds is kept.
TEST_F(SndfileRead, ShortBodiesKeepOnlyTheFilesBytes) {
    RiffBuilder b;
    b.fmt(1, 1, 8000, 16).data16(kSamples);
    SF_KIRVA_INFO station = sample_station_info();
    station.n_pulses = 1000;
    b.kir1(station);
    // The KIR2 claims 0xFFFFFFF0 bytes but the file holds only 626 after its header: 39 whole
    // marks, since 39 × 16 = 624. A request for the 1000 marks n_pulses names gives 0 with no
    // error.
    b.raw_chunk("KIR2", 0xFFFFFFF0u, RiffBuilder().kir1_body(station));  // 626 bytes: 39 marks
    write_file(path("a.wav"), b.bytes());
    SF_INFO info{};
    KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_READ, &info));
    ASSERT_TRUE(f);
    EXPECT_NE(std::string(ksf_log(f.get())).find("KIR2 : 4294967280\n"), std::string::npos);
    std::vector<SF_KIRVA_PULSE> marks(1000);
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, marks.data(), 16000), 0);
    EXPECT_EQ(ksf_error(f.get()), SFE_NO_ERROR);
    EXPECT_EQ(info.frames, 8);
}

TEST_F(SndfileRead, Kir1CutByTheEndOfTheFileKeepsTheFieldsItHolds) {
    SF_KIRVA_INFO station = sample_station_info();
    Bytes file = RiffBuilder().fmt(1, 1, 8000, 16).data16(kSamples).kir1(station).bytes();
    // Removes all but 26 bytes of the KIR1 body, keeping its 8-byte header. Fields within those 26
    // bytes are kept; those after, starting with n_pulses, read as zero.
    file.resize(file.size() - 626 + 26);  // up to, not including, n_pulses
    write_file(path("a.wav"), file);
    Opened o = open_with_layer(path("a.wav"));
    ASSERT_EQ(o.has_info, 1);
    EXPECT_EQ(o.station.version, station.version);
    EXPECT_EQ(o.station.start, station.start);
    EXPECT_EQ(o.station.n_pulses, 0);
    EXPECT_EQ(o.station.beacon_latitude, 0.0);
    EXPECT_EQ(o.samples, kSamples);
}

// ---------------------------------------------------------------------------------------------
// Hostile files: refused at once, or opened at a cost bounded by what is kept.

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one byte after each match, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A FIFO, a device and a folder are each refused with the layer's not-a-file error before any data
// is read. Opening a FIFO for reading would otherwise wait for a writer.
TEST_F(SndfileRead, AnythingButARegularFileIsRefusedWithoutBlocking) {
    ASSERT_EQ(mkfifo(path("fifo.wav").c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string path;
        int mode;
        int format;
    } cases[] = {
        {"fifo, read", path("fifo.wav"), SFM_READ, 0},
        {"fifo, WAV written by the layer", path("fifo.wav"), SFM_WRITE,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"fifo, AIFF written by libsndfile", path("fifo.wav"), SFM_WRITE,
         SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"device, read", "/dev/null", SFM_READ, 0},
        {"device, written", "/dev/null", SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"folder, read", dir.path().string(), SFM_READ, 0},
    };
    alarm(20);  // an open that blocks ends this program rather than hanging the suite
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = c.format;
        EXPECT_EQ(ksf_open(c.path.c_str(), c.mode, &info), nullptr);
        EXPECT_EQ(ksf_error(nullptr), SFE_KIRVA_NOT_A_FILE);
        EXPECT_STREQ(ksf_strerror(nullptr), "Error : not a regular file.");
    }
    alarm(0);
    // After the write attempt, /dev/null must still be a character device, not replaced by a
    // regular file.
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is left alone";
}

// A Spectrum Lab text is kept up to its first NUL; without one, only when it is no longer than
// 64 KiB.
TEST_F(SndfileRead, SpectrumLabTextIsKeptToItsNulAndWithinTheLimit) {
    // Builds a text of exactly 65536 bytes with no NUL that still decodes: " a=1" pairs while they
    // fit under 65531, then " b=1" followed by enough '1' digits to reach 65536.
    std::string exact = "sr=8000";
    while (exact.size() + 4 <= 65536 - 5) exact += " a=1";
    exact += std::string(" b=1", 4) + std::string(65536 - exact.size() - 4, '1');
    ASSERT_EQ(exact.size(), 65536u);
    // Text up to its NUL is kept whatever follows. Text without a NUL is kept up to 65536 bytes
    // and dropped at 65537 with its own log line. The stated size is always logged.
    const struct {
        const char* what;
        std::string text;
        int has_sl;
        bool dropped_line;
    } cases[] = {
        {"NUL, then 200 KiB", std::string("sr=8000\0", 8) + std::string(200 * 1024, 'x'), 1, false},
        {"64 KiB without NUL", exact, 1, false},
        {"one byte more", exact + "1", 0, true},
        {"200 KiB without NUL", "sr=8000 " + std::string(200 * 1024, 'x'), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("a.wav"),
                   RiffBuilder().fmt(1, 1, 8000, 16).inf1(c.text).data16(kSamples).bytes());
        Opened o = open_with_layer(path("a.wav"));
        EXPECT_EQ(o.has_sl, c.has_sl);
        if (c.has_sl) {
            EXPECT_EQ(o.sl.sample_rate, 8000);
        }
        EXPECT_EQ(o.samples, kSamples);
        EXPECT_NE(o.log.find("Spectrum Lab : " + std::to_string(c.text.size()) + "\n"),
                  std::string::npos);
        EXPECT_EQ(
            o.log.find("Spectrum Lab : longer than 65536 bytes, not kept\n") != std::string::npos,
            c.dropped_line);
    }
}

// Station chunks are bounded per file (4096), and so are their log lines (64, then one line
// that says the rest was left out).
TEST_F(SndfileRead, StationChunksAndTheirLogLinesAreBounded) {
    // 4096 station chunks open, while 4097 are refused with the too-many-chunks error. Of the 4096
    // zero-size KIR1 lines, 64 are logged, then one line saying the rest were left out.
    for (int n : {4096, 4097}) {
        SCOPED_TRACE(n);
        RiffBuilder b;
        b.fmt(1, 1, 8000, 16);
        // Each zero-size KIR1 is of the wrong size, so each would add a log line if the 64-line
        // limit were not there.
        for (int i = 0; i < n; ++i) b.raw_chunk("KIR1", 0, {});
        b.data16(kSamples);
        write_file(path("a.wav"), b.bytes());
        SF_INFO info{};
        KsfPtr f(ksf_open(path("a.wav").c_str(), SFM_READ, &info));
        if (n > 4096) {
            EXPECT_FALSE(f);
            EXPECT_EQ(ksf_error(nullptr), SFE_KIRVA_TOO_MANY_CHUNKS);
            EXPECT_STREQ(ksf_strerror(nullptr),
                         "Error : more than 4096 station chunks in the file.");
            continue;
        }
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        const std::string log = ksf_log(f.get());
        EXPECT_EQ(count(log, "KIR1 : 0 (should be 626)\n"), 64u);
        EXPECT_EQ(count(log, "(further station chunk lines left out)\n"), 1u);
        std::vector<int16_t> samples(kSamples.size());
        EXPECT_EQ(ksf_readf_short(f.get(), samples.data(), 8), 8);
        EXPECT_EQ(samples, kSamples);
    }
}

// The walk ends where libsndfile's ends, at an identifier that is not text (a run of zeros in a
// sparse file), rather than stepping through it eight bytes at a time.
TEST_F(SndfileRead, WalkEndsAtAnIdentifierThatIsNotText) {
    // 64 zero bytes stand where the next chunk identifier is expected after data. The walk stops
    // there, so the KIR2 behind them never appears in the log.
    RiffBuilder b;
    b.fmt(1, 1, 8000, 16).kir1(sample_station_info()).data16(kSamples).raw(Bytes(64, 0));
    // A KIR2 stating 32 bytes with 32 bytes of body, which would be logged if the walk reached it.
    b.raw_chunk("KIR2", 32, {}).raw(Bytes(32, 1));
    write_file(path("a.wav"), b.bytes());
    Opened o = open_with_layer(path("a.wav"));
    EXPECT_EQ(o.has_info, 1);
    EXPECT_EQ(o.samples, kSamples);
    EXPECT_EQ(o.log.find("KIR2"), std::string::npos) << "nothing behind the zeros is read";
}

}  // namespace
