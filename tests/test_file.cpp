// Station file access: the three kinds of recording, creation, frames, PPS marks, failures.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kirva.h"
#include "sndfile_kirva.h"
#include "riff_builder.h"
#include "station_recording.h"
#include "temp_dir.h"

namespace {

using kirva::test::make_frames;
using kirva::test::make_marks;
using kirva::test::make_station_info;
using kirva::test::RiffBuilder;
using kirva::test::TempDir;
using kirva::test::to_layer;
using kirva::test::write_file;

// A name that follows the naming convention, for tests where the name must parse.
// expect_convention_fields checks the fields it yields.
constexpr const char* kConventionName = "RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav";
// The start, in microseconds, that this name gives to plain WAV and Spectrum Lab recordings that
// carry no usable time of their own.
constexpr KirvaTime kConventionStart = 1325376000000000;  // 2012-01-01T00:00

// The outcome of one kirva_open_file: handle (closed by the destructor), record, error.
struct Opened {
    // Null when the open failed; error then says why.
    KirvaFile* file = nullptr;
    KirvaFileInfo info;
    KirvaError* error = nullptr;

    // A given record is copied, so write mode gets its input and the caller's record stays
    // untouched. Without one, the 0xAB fill lets a test see that read mode overwrote every byte.
    Opened(const std::string& path, unsigned flags, const KirvaFileInfo* given = nullptr) {
        if (given) {
            info = *given;
        } else {
            std::memset(&info, 0xAB, sizeof info);  // read mode must clear it
        }
        file = kirva_open_file(path.c_str(), flags, &info, &error);
    }
    // Closes only a handle that is still open, which is why close() nulls file. It also frees any
    // error the open returned.
    ~Opened() {
        if (file) kirva_close_file(file);
        if (error) kirva_free_error(error);
    }
    // A copy would close the same handle and free the same error twice.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    // Only for a handle that is still open, since kirva_close_file asserts on null (see
    // NullArguments). The result lets a test check that the file was finished without error.
    int close() {
        const int result = kirva_close_file(file);
        file = nullptr;
        return result;
    }
    // For streaming after a failed ASSERT; gives the error text if there is one.
    std::string message() const { return error ? error->message : "(no error)"; }
};

// Checks byte by byte, so reserved and padding bytes count too; n = 0 gives true.
bool all_zero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Every field that the station-info chunk stores, compared one by one.
void expect_stored_fields(const KirvaFileInfo& got, const KirvaFileInfo& want) {
    // Leaves out format, n_channels, n_frames and duration, which callers check on their own
    // against what the header and the frames give.
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.sample_rate, want.sample_rate);
    EXPECT_EQ(got.lo_frequency, want.lo_frequency);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.n_pps, want.n_pps);
    EXPECT_EQ(got.beacon_latitude, want.beacon_latitude);
    EXPECT_EQ(got.beacon_longitude, want.beacon_longitude);
    EXPECT_EQ(got.beacon_altitude, want.beacon_altitude);
    EXPECT_EQ(got.beacon_frequency, want.beacon_frequency);
    EXPECT_EQ(got.beacon_power, want.beacon_power);
    EXPECT_EQ(got.beacon_polarisation, want.beacon_polarisation);
    EXPECT_EQ(got.antenna_id, want.antenna_id);
    EXPECT_EQ(got.antenna_latitude, want.antenna_latitude);
    EXPECT_EQ(got.antenna_longitude, want.antenna_longitude);
    EXPECT_EQ(got.antenna_altitude, want.antenna_altitude);
    EXPECT_EQ(got.antenna_azimuth, want.antenna_azimuth);
    EXPECT_EQ(got.antenna_elevation, want.antenna_elevation);
    EXPECT_STREQ(got.beacon_code, want.beacon_code);
    EXPECT_STREQ(got.observer_code, want.observer_code);
    EXPECT_STREQ(got.station_code, want.station_code);
    EXPECT_STREQ(got.description, want.description);
    // Reserved bytes must read back as zero. make_station_info leaves them zero, so any other
    // value came from the file.
    EXPECT_TRUE(all_zero(got.reserved, sizeof got.reserved));
}

// The fields a name by the convention gives (BEDOUR row, BEABCD, SYS001) and the zero ones.
void expect_convention_fields(const KirvaFileInfo& info) {
    // Several expected values differ from make_station_info's: lo_frequency 49969000.0 against
    // 49969000.25, beacon_altitude 231.0 against 231.5, antenna_id 1 against 5. A result that took
    // values from a station record instead of the name therefore fails here.
    EXPECT_EQ(info.version, 0);
    EXPECT_EQ(info.n_pps, 0);
    EXPECT_STREQ(info.beacon_code, "BEDOUR");
    EXPECT_EQ(info.beacon_polarisation, KIRVA_RHCP);
    EXPECT_EQ(info.beacon_frequency, 49970000.0);
    EXPECT_EQ(info.beacon_power, 150.0);
    EXPECT_EQ(info.lo_frequency, 49969000.0);
    EXPECT_EQ(info.beacon_latitude, 50.0972);
    EXPECT_EQ(info.beacon_longitude, 4.5847);
    EXPECT_EQ(info.beacon_altitude, 231.0);
    EXPECT_EQ(info.antenna_id, 1);
    EXPECT_STREQ(info.station_code, "BEABCD");
    EXPECT_EQ(info.antenna_latitude, 0.0);
    EXPECT_EQ(info.antenna_longitude, 0.0);
    EXPECT_EQ(info.antenna_altitude, 0.0);
    EXPECT_EQ(info.antenna_azimuth, 0.0);
    EXPECT_EQ(info.antenna_elevation, 0.0);
    EXPECT_STREQ(info.observer_code, "");
    EXPECT_STREQ(info.description, "");
    EXPECT_TRUE(all_zero(info.reserved, sizeof info.reserved));
}

// Each test gets its own temporary folder, removed with its files when the test ends, so reused
// names such as rate.wav never meet a file from another test.
class FileTest : public ::testing::Test {
protected:
    TempDir dir;
};

// ---- Station recordings: create, write, close, reopen ------------------------------------

TEST_F(FileTest, StationRecordingRoundTrip) {
    // A name outside the convention: a station recording opens whatever it is called.
    const std::string path = dir.file("any name at all.wav");
    // A rate with a fraction, so the rounded header rate and the rate kept in the record differ.
    const double rate = 5512.5;
    const int32_t n_frames = 1654;
    KirvaFileInfo written = make_station_info(rate, 2);
    const std::vector<short> frames = make_frames(n_frames, 2);
    const std::vector<KirvaPPS> marks = make_marks(3, rate, written.start);
    {
        Opened created(path, KIRVA_FILE_WRITE, &written);
        ASSERT_NE(created.file, nullptr) << created.message();
        // created.info began as a copy of written, so equal bytes show the open did not write into
        // the record it was given.
        EXPECT_EQ(std::memcmp(&created.info, &written, sizeof written), 0) << "info modified";
        // Two writes, to check that the layer appends.
        EXPECT_EQ(kirva_write_short(created.file, frames.data(), 1000), 1000);
        // The second write starts 1000 frames in, which is 2000 samples with two channels, and
        // covers the remaining 654 frames.
        EXPECT_EQ(kirva_write_short(created.file, frames.data() + 2000, n_frames - 1000),
                  n_frames - 1000);
        // Marks go after all frames are written; the reopened record must count them.
        EXPECT_EQ(kirva_write_pps(created.file, marks.data(), 3), 3);
        // Closing must succeed. The scope then ends, so the Opened destructor has nothing left to
        // close before the reopen.
        EXPECT_EQ(created.close(), 0);
    }

    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    KirvaFileInfo expected = written;
    // make_station_info leaves n_pps at 0, yet the reopened record counts the 3 marks that were
    // written.
    expected.n_pps = 3;
    expect_stored_fields(opened.info, expected);
    EXPECT_EQ(opened.info.format, 1026);
    EXPECT_EQ(opened.info.n_channels, 2);
    EXPECT_EQ(opened.info.n_frames, n_frames);
    // 1654 / 5512.5 s is 300045.35 us, which rounds to 300045.
    EXPECT_EQ(opened.info.duration, 300045);  // 1654 frames at 5512.5 Hz, rounded half up

    // The call asks for 5 more frames than the file holds, and the buffer has 10 spare samples;
    // the read stops at the 1654 frames present.
    std::vector<short> read(frames.size() + 10);
    EXPECT_EQ(kirva_read_short(opened.file, read.data(), n_frames + 5), n_frames);
    read.resize(frames.size());
    EXPECT_EQ(read, frames);
    EXPECT_EQ(kirva_read_short(opened.file, read.data(), 10), 0);  // at the end

    std::vector<KirvaPPS> read_marks(3);
    // The count must equal the stored n_pps exactly (see ReadPpsNeedsTheExactCount).
    ASSERT_EQ(kirva_read_pps(opened.file, read_marks.data(), 3), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_marks[i].position, marks[i].position);
        EXPECT_EQ(read_marks[i].time, marks[i].time);
    }
    // Closing a file opened for reading returns 0 too.
    EXPECT_EQ(opened.close(), 0);
}

TEST_F(FileTest, CreatedHeaderCarriesTheRoundedRate) {
    // lrint: halves go to the even neighbour; the exact rate stays in the station record.
    const struct {
        double rate;
        int header;
    } cases[] = {{5512.5, 5512}, {5513.5, 5514}, {44100.4, 44100}, {8000.0, 8000}};
    // 5512.5 and 5513.5 both sit on a half and go to the even neighbours 5512 and 5514; 44100.4
    // rounds down to 44100.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string path = dir.file("rate.wav");
        KirvaFileInfo info = make_station_info(c.rate, 1);
        {
            Opened created(path, KIRVA_FILE_WRITE, &info);
            ASSERT_NE(created.file, nullptr) << created.message();
            const std::vector<short> frames = make_frames(100, 1);
            EXPECT_EQ(kirva_write_short(created.file, frames.data(), 100), 100);
        }
        SF_INFO sf{};
        SNDFILE* bare = sf_open(path.c_str(), SFM_READ, &sf);
        // If the bare open fails, sf_strerror(nullptr) shows libsndfile's last error.
        ASSERT_NE(bare, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(sf.samplerate, c.header);
        EXPECT_EQ(sf.frames, 100);
        sf_close(bare);

        Opened opened(path, KIRVA_FILE_READ);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        // The station record keeps the rate with its fraction, unlike the header checked above.
        EXPECT_EQ(opened.info.sample_rate, c.rate);
        EXPECT_EQ(opened.info.n_pps, 0);  // no marks written
    }
}

// What bare libsndfile makes of the same doubles: the layer must use its default scaling.
std::vector<short> sndfile_quantised(const std::string& path, const std::vector<double>& frames,
                                     int n_channels) {
    // Returns an empty vector when either open fails, which the caller's size check then reports.
    SF_INFO sf{};
    sf.samplerate = 8000;
    sf.channels = n_channels;
    sf.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &sf);
    if (out == nullptr) return {};
    // The frame count is the number of doubles divided by the channel count: 8 values over 2
    // channels give 4 frames.
    const sf_count_t n = static_cast<sf_count_t>(frames.size()) / n_channels;
    sf_writef_double(out, frames.data(), n);
    sf_close(out);
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &sf);
    if (in == nullptr) return {};
    std::vector<short> shorts(frames.size());
    sf_readf_short(in, shorts.data(), n);
    sf_close(in);
    return shorts;
}

TEST_F(FileTest, DoubleFramesUseFullScaleOne) {
    const std::string path = dir.file("doubles.wav");
    KirvaFileInfo info = make_station_info(8000.0, 2);
    // Four stereo frames, including both full-scale ends -1.0 and 1.0 and values just inside them.
    const std::vector<double> frames = {0.0, 0.5, -0.5, 0.25, -1.0, 0.999, 1.0, -0.001};
    const int32_t n_frames = 4;
    {
        Opened created(path, KIRVA_FILE_WRITE, &info);
        ASSERT_NE(created.file, nullptr) << created.message();
        EXPECT_EQ(kirva_write_double(created.file, frames.data(), n_frames), n_frames);
    }
    // The reference quantisation, written to a separate file so the station file is not touched.
    const std::vector<short> expected = sndfile_quantised(dir.file("bare.wav"), frames, 2);
    ASSERT_EQ(expected.size(), frames.size());
    {
        Opened opened(path, KIRVA_FILE_READ);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        EXPECT_EQ(opened.info.n_frames, n_frames);
        std::vector<short> shorts(frames.size());
        ASSERT_EQ(kirva_read_short(opened.file, shorts.data(), n_frames), n_frames);
        EXPECT_EQ(shorts, expected);
        // Besides matching libsndfile, each sample must lie within 1 of value × 32767. For
        // example, 0.5 gives 16383.5, so 16383 and 16384 both pass.
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_NEAR(shorts[i], frames[i] * 32767, 1.0) << i;
    }
    // A second open starts again at frame 0, this time reading doubles. The tolerance of 2/32768
    // allows two steps of the 16-bit quantisation.
    Opened again(path, KIRVA_FILE_READ);
    ASSERT_NE(again.file, nullptr);
    std::vector<double> read(frames.size());
    ASSERT_EQ(kirva_read_double(again.file, read.data(), n_frames), n_frames);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_NEAR(read[i], frames[i], 2.0 / 32768) << i;
}

TEST_F(FileTest, StationFileWrittenByHandOpens) {
    // A "KIR1" chunk before "fmt ", built byte by byte: the chunk, not the name, decides.
    KirvaFileInfo stored = make_station_info(22050.0, 1);
    // No KIR2 chunk is built, so the stored count must be zero.
    stored.n_pps = 0;
    const std::string path = dir.file("x.wav");
    write_file(path, RiffBuilder()
                         .kir1(to_layer(stored))
                         .fmt(1, 1, 22050, 16)
                         .data16(make_frames(441, 1))
                         .bytes());
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    expect_stored_fields(opened.info, stored);
    EXPECT_EQ(opened.info.format, 1026);
    EXPECT_EQ(opened.info.n_frames, 441);
    // 441 frames at 22050 Hz last 0.02 s, which is 20000 us.
    EXPECT_EQ(opened.info.duration, 20000);
}

// Each rate here cannot give a duration, so the duration stays 0. The header's 8000 Hz would give
// 12500 us for these 100 frames, so it is not used.
TEST_F(FileTest, StationRecordWithoutUsableRateHasZeroDuration) {
    const double rates[] = {0.0, -8000.0, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), 1e-300};
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        KirvaFileInfo stored = make_station_info(rate, 1);
        const std::string path = dir.file("norate.wav");
        // Here KIR1 follows fmt, the opposite order to StationFileWrittenByHandOpens; both orders
        // must open.
        write_file(path, RiffBuilder()
                             .fmt(1, 1, 8000, 16)
                             .kir1(to_layer(stored))
                             .data16(make_frames(100, 1))
                             .bytes());
        Opened opened(path, KIRVA_FILE_READ);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        EXPECT_EQ(opened.info.format, 1026);
        EXPECT_EQ(opened.info.duration, 0);
        EXPECT_EQ(opened.info.n_frames, 100);
    }
}

// ---- Spectrum Lab recordings --------------------------------------------------------------

struct SpectrumLabCase {
    // Suffix of the generated test name.
    const char* name;
    // Body of the inf1 chunk.
    const char* text;
    // Rate in the fmt header, which can differ from the one the text states.
    int header_rate;
    // The rate the opened record must show; 0 makes the expected duration 0.
    double sample_rate;
    KirvaTime start;
};

// FileTest supplies the temporary folder, and each parameter is one SpectrumLabCase.
class SpectrumLab : public FileTest, public ::testing::WithParamInterface<SpectrumLabCase> {};

TEST_P(SpectrumLab, RateTimeAndNameFields) {
    const SpectrumLabCase& c = GetParam();
    // This kind of recording needs the convention name (see
    // SpectrumLabRecordingNeedsTheConventionName).
    const std::string path = dir.file(kConventionName);
    write_file(path, RiffBuilder()
                         .fmt(1, 1, c.header_rate, 16)
                         .inf1(c.text)
                         .data16(make_frames(1000, 1))
                         .bytes());
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    EXPECT_EQ(opened.info.format, 514);
    EXPECT_DOUBLE_EQ(opened.info.sample_rate, c.sample_rate);
    EXPECT_EQ(opened.info.start, c.start);
    EXPECT_EQ(opened.info.n_channels, 1);
    EXPECT_EQ(opened.info.n_frames, 1000);
    // The expected duration is frames / rate in microseconds, plus 0.5, truncated. For example,
    // 1000 frames at 8000 Hz give 125000 us, and at 5512.5925 Hz, 181403.56 us becomes 181404.
    const KirvaTime duration =
        c.sample_rate > 0 ? static_cast<KirvaTime>(1000 / c.sample_rate * 1e6 + 0.5) : 0;
    EXPECT_EQ(opened.info.duration, duration);
    expect_convention_fields(opened.info);
}

// Decimated: 22050.37 / 5512 is 4.0004, so the factor is 4 and the rate becomes 22050.37 / 4 =
// 5512.5925. NotDecimated: 22050.37 / 22050 gives factor 1, so the stated rate stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpectrumLab,
    ::testing::Values(
        // Decimated by 4: the stated rate is divided by the nearest whole factor.
        SpectrumLabCase{"Decimated", "sr=22050.37", 5512, 5512.5925, kConventionStart},
        SpectrumLabCase{"NotDecimated", "sr=22050.37", 22050, 22050.37, kConventionStart},
        // Just below a whole multiple: 22049.5 / 5513 is 3.9996, which rounds to 4.
        SpectrumLabCase{"DecimatedJustBelowTheMultiple", "sr=22049.5", 5513, 22049.5 / 4,
                        kConventionStart},
        // A header rate above twice the stated one gives factor 0: the rate stays.
        SpectrumLabCase{"FactorZero", "sr=8000", 22050, 8000.0, kConventionStart},
        // A non-zero time replaces the name's start, rounded to the microsecond.
        SpectrumLabCase{"TimeFromRecord", "sr=8000 ut=1339200000.25", 8000, 8000.0,
                        1339200000250000},
        SpectrumLabCase{"ZeroTimeFromName", "sr=8000 ut=0", 8000, 8000.0, kConventionStart},
        // A time no KirvaTime can hold is not converted: the name's start stays.
        SpectrumLabCase{"HugeTimeIgnored", "sr=8000 ut=1e300", 8000, 8000.0, kConventionStart},
        // No rate in the record: rate 0, duration 0.
        SpectrumLabCase{"NoRate", "rf=49970000", 8000, 0.0, kConventionStart}),
    [](const ::testing::TestParamInfo<SpectrumLabCase>& info) { return info.param.name; });

TEST_F(FileTest, SpectrumLabRecordingNeedsTheConventionName) {
    const std::string path = dir.file("recording.wav");
    write_file(
        path, RiffBuilder().fmt(1, 1, 8000, 16).inf1("sr=8000").data16(make_frames(10, 1)).bytes());
    Opened opened(path, KIRVA_FILE_READ);
    // The inf1 text decodes, but without the convention name the open is refused.
    EXPECT_EQ(opened.file, nullptr);
    ASSERT_NE(opened.error, nullptr);
    EXPECT_EQ(opened.error->code, KIRVA_ERROR_INVALID_FORMAT);
    EXPECT_STREQ(opened.error->message, "Invalid filename");
}

TEST_F(FileTest, SpectrumLabRecordingMadeThroughTheLayer) {
    // The layer's own "inf1" writer, read back through the library.
    const std::string path = dir.file(kConventionName);
    // The header rate is 5512 and the record states 22050.37, so the reader finds factor 4, as in
    // the Decimated case.
    SF_INFO sf{};
    sf.samplerate = 5512;
    sf.channels = 2;
    sf.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    KSNDFILE* out = ksf_open(path.c_str(), SFM_WRITE, &sf);
    ASSERT_NE(out, nullptr) << ksf_strerror(nullptr);
    SF_SL_INFO sl{};
    sl.sample_rate = 22050.37;
    // 1339200000.5 s must come back as 1339200000500000 us.
    sl.unix_date_time = 1339200000.5;
    // Expected to return 1, taking the record.
    EXPECT_EQ(ksf_command(out, SFC_SET_SL_INFO, &sl, sizeof sl), 1);
    const std::vector<short> frames = make_frames(500, 2);
    EXPECT_EQ(ksf_writef_short(out, frames.data(), 500), 500);
    EXPECT_EQ(ksf_close(out), 0);

    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    EXPECT_EQ(opened.info.format, 514);
    EXPECT_DOUBLE_EQ(opened.info.sample_rate, 5512.5925);
    EXPECT_EQ(opened.info.start, 1339200000500000);
    EXPECT_EQ(opened.info.n_channels, 2);
    EXPECT_EQ(opened.info.n_frames, 500);
    // The convention name still supplies the beacon, location and antenna fields.
    expect_convention_fields(opened.info);
}

TEST_F(FileTest, UndecodableSpectrumLabTextCountsAsPlainWav) {
    // The decoding stops at the trailing space with the rate already read; a partly decoded
    // record is not used: the header's rate and the plain WAV kind apply.
    const std::string path = dir.file(kConventionName);
    write_file(path, RiffBuilder()
                         .fmt(1, 1, 8000, 16)
                         .inf1("sr=22050.37 ut=1339200000 ")
                         .data16(make_frames(80, 1))
                         .bytes());
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    // The same format value as a plain WAV (see PlainWavTakesMetadataFromItsName), with the
    // header's 8000 Hz and the name's start. 80 frames at 8000 Hz give 10000 us.
    EXPECT_EQ(opened.info.format, 258);
    EXPECT_EQ(opened.info.sample_rate, 8000.0);
    EXPECT_EQ(opened.info.start, kConventionStart);
    EXPECT_EQ(opened.info.duration, 10000);
}

// ---- Plain WAV recordings ----------------------------------------------------------------

TEST_F(FileTest, PlainWavTakesMetadataFromItsName) {
    const std::string path = dir.file(kConventionName);
    // Three channels of 11025 frames at 11025 Hz: one second, so 1000000 us.
    ASSERT_TRUE(kirva::test::write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 11025, 3,
                                           make_frames(11025, 3)));
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    EXPECT_EQ(opened.info.format, 258);
    EXPECT_EQ(opened.info.sample_rate, 11025.0);
    EXPECT_EQ(opened.info.n_channels, 3);
    EXPECT_EQ(opened.info.n_frames, 11025);
    EXPECT_EQ(opened.info.duration, 1000000);
    EXPECT_EQ(opened.info.start, kConventionStart);
    expect_convention_fields(opened.info);

    // No station record here: kirva_read_info reports that and leaves the record alone.
    KirvaFileInfo untouched;
    // The 0x5A fill and the copy in before show that the failing kirva_read_info writes no byte,
    // and no error object comes back either.
    std::memset(&untouched, 0x5A, sizeof untouched);
    KirvaFileInfo before = untouched;
    KirvaError* error = nullptr;
    EXPECT_EQ(kirva_read_info(opened.file, &untouched, &error), -1);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
    EXPECT_EQ(error, nullptr);

    // Nor marks.
    KirvaPPS mark{};
    EXPECT_EQ(kirva_read_pps(opened.file, &mark, 1), -1);
    // Even a count of 0 is refused when the file has no marks.
    EXPECT_EQ(kirva_read_pps(opened.file, &mark, 0), -1);
}

// Every file has the same content and only the name changes, so each message comes from one bad
// field of the name. 20130229 names no real day, hour 24 is out of range, and BEABC has five
// characters.
TEST_F(FileTest, NameFailuresOfPlainWav) {
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"recording.wav", "Invalid filename"},
        {"RAD_BEXXXX_20120101_0000_BEABCD_SYS001.wav", "Invalid beacon"},
        {"RAD_BEDOUR_20130229_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_20120101_2400_BEABCD_SYS001.wav", "Invalid time"},
        {"RAD_BEDOUR_20120101_0000_BEABC_SYS001.wav", "Invalid location"},
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS008.wav", "Invalid antenna"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Same rate, channels and frames each time, so nothing but the name can be refused.
        ASSERT_TRUE(kirva::test::write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                               make_frames(10, 1)));
        Opened opened(path, KIRVA_FILE_READ);
        EXPECT_EQ(opened.file, nullptr);
        ASSERT_NE(opened.error, nullptr);
        EXPECT_EQ(opened.error->code, KIRVA_ERROR_INVALID_FORMAT);
        EXPECT_STREQ(opened.error->message, c.message);
    }
}

// ---- Any name, and why a file fails ---------------------------------------------------------

// With KIRVA_FILE_ANY_NAME a plain WAV opens whatever its name: a convention name still gives
// its metadata, any other none (not even what the parser wrote before it gave up).  Station
// recordings and Spectrum Lab times are not affected.
TEST_F(FileTest, AnyNameOpensPlainWavWithoutNameMetadata) {
    // from_name is true only for a name the convention accepts; the other names fail at different
    // points of the parse.
    const struct {
        const char* name;
        bool from_name;
    } cases[] = {
        {"capture.wav", false},
        {"RAD_BEDOUR_20130229_0000_BEABCD_SYS001.wav",
         false},  // beacon parsed, then the date fails
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS008.wav", false},
        {kConventionName, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(kirva::test::write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 11025, 2,
                                               make_frames(11025, 2)));
        // With the flag every name opens; the header still gives format, rate, frames and
        // duration.
        Opened opened(path, KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        EXPECT_EQ(opened.info.format, 258);
        EXPECT_EQ(opened.info.sample_rate, 11025.0);
        EXPECT_EQ(opened.info.n_frames, 11025);
        EXPECT_EQ(opened.info.duration, 1000000);
        if (c.from_name) {
            EXPECT_EQ(opened.info.start, kConventionStart);
            expect_convention_fields(opened.info);
        } else {
            // Everything but the header's fields must be zero, compared byte for byte. A beacon
            // parsed before the date failed would therefore show up here.
            KirvaFileInfo expected{};
            expected.format = 258;
            expected.n_channels = 2;
            expected.n_frames = 11025;
            expected.sample_rate = 11025.0;
            expected.duration = 1000000;
            EXPECT_EQ(std::memcmp(&opened.info, &expected, sizeof expected), 0);
        }
        // Frames read back as written, whichever way the metadata came.
        std::vector<short> frames(2 * 11025);
        EXPECT_EQ(kirva_read_short(opened.file, frames.data(), 11025), 11025);
        EXPECT_EQ(frames, make_frames(11025, 2));
        // Without the flag the specified failure stays.
        Opened strict(path, KIRVA_FILE_READ);
        // Without the flag, a file opens exactly when its name passes.
        EXPECT_EQ(strict.file == nullptr, !c.from_name);
    }
    // A Spectrum Lab file of any name keeps its own time and rate.
    const std::string sl = dir.file("sl.wav");
    write_file(sl, RiffBuilder()
                       .fmt(1, 1, 5512, 16)
                       .inf1("sr=22050.37 ut=1339200000.25")
                       .data16(make_frames(100, 1))
                       .bytes());
    Opened spectrum_lab(sl, KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME);
    ASSERT_NE(spectrum_lab.file, nullptr) << spectrum_lab.message();
    EXPECT_EQ(spectrum_lab.info.format, 514);
    EXPECT_EQ(spectrum_lab.info.start, 1339200000250000);
    // An empty station_code shows that sl.wav gave no name metadata.
    EXPECT_EQ(spectrum_lab.info.station_code[0], '\0');
}

// kirva_explain_file returns a string to be released with std::free, or null when it has nothing
// to add; a null result is compared as an empty string.
TEST_F(FileTest, ExplainSaysWhatAFileIsAndWhereItEnds) {
    const std::string deep = dir.file("deep.wav"), flac = dir.file("flac.wav"),
                      aiff = dir.file("a.aiff");
    ASSERT_TRUE(kirva::test::write_sndfile(deep, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8000, 1,
                                           make_frames(10, 1)));
    ASSERT_TRUE(kirva::test::write_sndfile(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                                           make_frames(10, 1)));
    ASSERT_TRUE(kirva::test::write_sndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1,
                                           make_frames(10, 1)));
    const std::string plain = dir.file("RAD_BEDOUR_20120101_2400_BEABCD_SYS001.wav");
    ASSERT_TRUE(kirva::test::write_sndfile(plain, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                           make_frames(10, 1)));
    // Station files: whole, cut inside the data (4 marks announced), cut after the data, a
    // short table; and a plain WAV whose header states more data than the file holds.
    KirvaFileInfo stored = make_station_info(8000, 1);
    stored.n_pps = 4;
    // Builds a station file whose record counts 4 marks and whose KIR2 chunk, after 1000 frames of
    // data, holds `marks` of them.
    const auto station = [&](size_t marks) {
        return RiffBuilder()
            .fmt(1, 1, 8000, 16)
            .kir1(to_layer(stored))
            .data16(make_frames(1000, 1))
            .kir2(to_layer(make_marks(static_cast<int>(marks), 8000, stored.start)))
            .bytes();
    };
    const kirva::test::Bytes whole = station(4);
    const std::string data_id = "data";
    // Offset of the data chunk's body: the first "data" plus 8 bytes for its id and size field.
    const size_t data_body = static_cast<size_t>(
        std::search(whole.begin(), whole.end(), data_id.begin(), data_id.end()) - whole.begin() +
        8);
    write_file(dir.file("whole.wav"), whole);
    // Keeps 250 whole frames of 2 bytes and one stray byte, so the file ends inside frame 251 and
    // loses the mark table.
    write_file(dir.file("cut.wav"),
               kirva::test::Bytes(whole.begin(), whole.begin() + data_body + 2 * 250 + 1));
    // All 2000 data bytes are kept, and the KIR2 chunk is cut off.
    write_file(dir.file("no_table.wav"),
               kirva::test::Bytes(whole.begin(), whole.begin() + data_body + 2000));
    // Three marks against a record that counts 4.
    write_file(dir.file("short_table.wav"), station(3));
    // 400 stereo frames are 1600 data bytes. Dropping the last 400 bytes leaves 1200, so 300
    // frames remain while the header still states 400.
    const kirva::test::Bytes plain_whole =
        RiffBuilder().fmt(1, 2, 8000, 16).data16(make_frames(400, 2)).bytes();
    write_file(dir.file("cut_plain.wav"),
               kirva::test::Bytes(plain_whole.begin(), plain_whole.end() - 400));
    // Follows the failure message whenever the name is what stops the open.
    const std::string pattern =
        " in the name; names follow RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_<antenna>.wav, "
        "for example RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";
    const struct {
        std::string path;
        unsigned flags;
        const char* expected;  // nullptr: nothing to add
    } cases[] = {
        {deep, KIRVA_FILE_READ, "24-bit PCM; only 16-bit PCM is read"},
        {flac, KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME,
         "FLAC, not WAV; only WAV files of 16-bit PCM are read"},
        {aiff, KIRVA_FILE_READ, "AIFF, not WAV; only WAV files of 16-bit PCM are read"},
        {dir.file("whole.wav"), KIRVA_FILE_READ, nullptr},
        {dir.file("cut.wav"), KIRVA_FILE_READ,
         "truncated: the data chunk ends at frame 250 of 1000; the PPS table is missing"},
        {dir.file("no_table.wav"), KIRVA_FILE_READ, "truncated: the PPS table is missing"},
        {dir.file("short_table.wav"), KIRVA_FILE_READ,
         "the PPS table holds 3 of the 4 marks its record counts"},
        {dir.file("cut_plain.wav"), KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME,
         "truncated: the data chunk ends at frame 300 of 400"},
        {plain, KIRVA_FILE_READ, nullptr},
        {plain, KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME, nullptr},
        {dir.file("missing.wav"), KIRVA_FILE_READ, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
        char* text = kirva_explain_file(c.path.c_str(), c.flags);
        std::string expected = c.expected != nullptr ? c.expected : "";
        // plain fails only on its hour 2400, and only without KIRVA_FILE_ANY_NAME; with the flag
        // it opens and nothing is added.
        if (c.path == plain && c.flags == KIRVA_FILE_READ) expected = "Invalid time" + pattern;
        EXPECT_EQ(text != nullptr ? std::string(text) : "", expected);
        std::free(text);
    }
    // A null path gives null, not a message.
    EXPECT_EQ(kirva_explain_file(nullptr, KIRVA_FILE_READ), nullptr);
    // The cut station file still opens, with the frames it holds.
    Opened cut(dir.file("cut.wav"), KIRVA_FILE_READ);
    ASSERT_NE(cut.file, nullptr) << cut.message();
    // Frames are counted up to the cut: 250, not the 1000 the data chunk's size field states.
    EXPECT_EQ(cut.info.n_frames, 250);
}

TEST_F(FileTest, ParseFilenameGivesTheNamesMetadataOnly) {
    KirvaFileInfo info;
    std::memset(&info, 0xAB, sizeof info);
    KirvaError* error = nullptr;
    // Only the last path component is parsed, so the folders need not exist.
    ASSERT_EQ(kirva_parse_filename((std::string("/no/such/folder/") + kConventionName).c_str(),
                                   &info, &error),
              0);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(info.start, kConventionStart);
    expect_convention_fields(info);
    // No file is read, so the fields a header would give stay zero.
    EXPECT_EQ(info.n_frames, 0);
    EXPECT_EQ(info.format, 0);

    // Refilled with 0xAB so the failure's effect shows: the whole record is zeroed, not left as it
    // was.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(kirva_parse_filename("RAD_BEDOUR_20120101_0000_BEABCD_SYS009.wav", &info, &error),
              -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_FORMAT);
    EXPECT_STREQ(error->message, "Invalid antenna");
    EXPECT_TRUE(all_zero(&info, sizeof info));
    kirva_free_error(error);
    // Reset because an error already set is kept (see FirstErrorWins).
    error = nullptr;
    // A null name is an argument error, not a format error.
    EXPECT_EQ(kirva_parse_filename(nullptr, &info, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_ARG);
    kirva_free_error(error);
}

// ---- Failures of kirva_open_file ---------------------------------------------------------

TEST_F(FileTest, OtherSoundFormatsAreRefused) {
    // Each file is written by bare libsndfile, which accepts the format, so the refusal comes from
    // the library alone.
    const struct {
        const char* what;
        int format;
    } cases[] = {
        {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"24-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"16-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"16-bit AU", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        // 16-bit PCM in WAVEX, RIFX and RF64 is read (test_file_peer_wavs); other encodings
        // in them are not.
        {"24-bit WAVEX", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"float RF64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
        {"8-bit RIFX", SF_FORMAT_WAV | SF_FORMAT_PCM_U8 | SF_ENDIAN_BIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A name by the convention: only the format may be what is refused.
        const std::string path = dir.file(kConventionName);
        ASSERT_TRUE(kirva::test::write_sndfile(path, c.format, 8000, 1, make_frames(10, 1)));
        Opened opened(path, KIRVA_FILE_READ);
        EXPECT_EQ(opened.file, nullptr);
        ASSERT_NE(opened.error, nullptr);
        EXPECT_EQ(opened.error->code, KIRVA_ERROR_INVALID_FORMAT);
        EXPECT_STREQ(opened.error->message, "Invalid format");
        // A refused open clears the whole record, overwriting the 0xAB fill.
        EXPECT_TRUE(all_zero(&opened.info, sizeof opened.info));
    }
}

TEST_F(FileTest, InvalidFlags) {
    // KIRVA_FILE_ANY_NAME goes with KIRVA_FILE_READ only.
    for (unsigned flags : {0u, 48u, 64u, 17u, 96u, 112u}) {
        SCOPED_TRACE(flags);
        // A record is given so write-mode flags have their input and only the flags themselves can
        // be refused.
        KirvaFileInfo info = make_station_info(8000, 1);
        Opened opened(dir.file("flags.wav"), flags, &info);
        EXPECT_EQ(opened.file, nullptr);
        ASSERT_NE(opened.error, nullptr);
        EXPECT_EQ(opened.error->code, KIRVA_ERROR_INVALID_ARG);
        // The message quotes the flags in decimal.
        EXPECT_EQ(opened.message(), "Flags " + std::to_string(flags) + " are invalid");
    }
}

TEST_F(FileTest, LayerFailuresCarryItsText) {
    {
        // A missing file is a system error that carries the layer's own text, the same text
        // ksf_strerror(nullptr) returns right after.
        Opened missing(dir.file("missing.wav"), KIRVA_FILE_READ);
        EXPECT_EQ(missing.file, nullptr);
        ASSERT_NE(missing.error, nullptr);
        EXPECT_EQ(missing.error->code, KIRVA_ERROR_SYSTEM);
        EXPECT_STREQ(missing.error->message, ksf_strerror(nullptr));
        EXPECT_STRNE(missing.error->message, "");
    }
    {
        KirvaFileInfo info = make_station_info(8000, 1);
        // The folder in this path does not exist, so creation fails inside the layer.
        Opened nowhere(dir.file("no/such/folder.wav"), KIRVA_FILE_WRITE, &info);
        EXPECT_EQ(nowhere.file, nullptr);
        ASSERT_NE(nowhere.error, nullptr);
        EXPECT_EQ(nowhere.error->code, KIRVA_ERROR_SYSTEM);
        EXPECT_STREQ(nowhere.error->message, ksf_strerror(nullptr));
    }
    {
        // A FIFO named like a recording would block an open for ever: it is refused at once.
        ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
        alarm(20);  // a blocking open ends this program rather than hanging the suite
        Opened fifo(dir.file("fifo.wav"), KIRVA_FILE_READ);
        // Cancelled at once so the alarm cannot end a later test.
        alarm(0);
        EXPECT_EQ(fifo.file, nullptr);
        ASSERT_NE(fifo.error, nullptr);
        EXPECT_EQ(fifo.error->code, KIRVA_ERROR_SYSTEM);
        // The text given for a path that is not a regular file.
        EXPECT_STREQ(fifo.error->message, "Error : not a regular file.");
    }
    // Descriptions no WAV header can hold are refused by the layer, not converted blindly.
    const struct {
        double rate;
        int n_channels;
    } impossible[] = {{std::numeric_limits<double>::quiet_NaN(), 1},
                      {1e12, 1},
                      {2147483647.6, 1},
                      {0.2, 1},
                      {8000, 0}};
    // None of these fits a WAV header: NaN; 1e12, above the int range; 2147483647.6, which rounds
    // to 2147483648, one past the largest int; 0.2, which rounds to 0 Hz; and a record with no
    // channels.
    for (const auto& c : impossible) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.n_channels));
        KirvaFileInfo info = make_station_info(c.rate, c.n_channels);
        Opened refused(dir.file("impossible.wav"), KIRVA_FILE_WRITE, &info);
        EXPECT_EQ(refused.file, nullptr);
        ASSERT_NE(refused.error, nullptr);
        EXPECT_EQ(refused.error->code, KIRVA_ERROR_SYSTEM);
        EXPECT_STREQ(refused.error->message, ksf_strerror(nullptr));
    }
}

TEST_F(FileTest, FirstErrorWins) {
    // A KirvaError on the stack stands for one reported earlier. The const_cast only fits the
    // literal to the message field's type, and this struct must never reach kirva_free_error.
    KirvaError earlier = {42, const_cast<char*>("earlier")};
    KirvaError* error = &earlier;
    KirvaFileInfo info;
    EXPECT_EQ(kirva_open_file(dir.file("missing.wav").c_str(), KIRVA_FILE_READ, &info, &error),
              nullptr);
    // The failed open keeps the first error and leaves the pointer as it was. The next call passes
    // flags 48, which InvalidFlags shows are refused, with no error address at all.
    EXPECT_EQ(error, &earlier);
    // And a null error address is allowed.
    EXPECT_EQ(kirva_open_file(dir.file("missing.wav").c_str(), 48, &info, nullptr), nullptr);
}

// ---- Frames, info and marks on an open file ----------------------------------------------

TEST_F(FileTest, FrameCounts) {
    const std::string path = dir.file("counts.wav");
    KirvaFileInfo info = make_station_info(8000, 2);
    // Room for two stereo frames in either sample type.
    short s[4] = {};
    double d[4] = {};
    {
        Opened created(path, KIRVA_FILE_WRITE, &info);
        ASSERT_NE(created.file, nullptr) << created.message();
        // Negative counts give -1 and zero counts give 0, for writing and for reading.
        EXPECT_EQ(kirva_write_short(created.file, s, -1), -1);
        EXPECT_EQ(kirva_write_double(created.file, d, -1), -1);
        EXPECT_EQ(kirva_write_short(created.file, s, 0), 0);
        EXPECT_EQ(kirva_write_double(created.file, d, 0), 0);
        // Only these 2 frames are stored, so the reader gets 2 and then 0.
        EXPECT_EQ(kirva_write_short(created.file, s, 2), 2);
        EXPECT_EQ(created.close(), 0);
    }
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    EXPECT_EQ(kirva_read_short(opened.file, s, -1), -1);
    EXPECT_EQ(kirva_read_double(opened.file, d, -1), -1);
    EXPECT_EQ(kirva_read_short(opened.file, s, 0), 0);
    EXPECT_EQ(kirva_read_double(opened.file, d, 0), 0);
    EXPECT_EQ(kirva_read_double(opened.file, d, 2), 2);
    // Reading at the end returns 0, not -1.
    EXPECT_EQ(kirva_read_double(opened.file, d, 2), 0);
}

// Seeking forward and back gives the same frames as reading from the start; a refused seek
// leaves the position where it was; the stored marks are untouched.
TEST_F(FileTest, SeekFrameRepositionsReading) {
    const std::string path = dir.file("seek.wav");
    const double rate = 5512.5;
    const int32_t n_frames = 1654;
    KirvaFileInfo written = make_station_info(rate, 2);
    const std::vector<short> frames = make_frames(n_frames, 2);
    const std::vector<KirvaPPS> marks = make_marks(3, rate, written.start);
    {
        Opened created(path, KIRVA_FILE_WRITE, &written);
        ASSERT_NE(created.file, nullptr) << created.message();
        EXPECT_EQ(kirva_seek_frame(created.file, 0), -1) << "a file being created";
        EXPECT_EQ(kirva_write_short(created.file, frames.data(), n_frames), n_frames);
        EXPECT_EQ(kirva_write_pps(created.file, marks.data(), 3), 3);
        EXPECT_EQ(created.close(), 0);
    }
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    std::vector<short> read(20);
    // Each case seeks, then reads up to 10 frames and checks where reading resumed. A refused seek
    // leaves the position where the previous read ended: after seeking to 0 and reading 10,
    // seek(-1) fails and reading resumes at 10. That read moves to 20, which is where reading
    // resumes after the refused seek past the end.
    const struct {
        KirvaCount to;
        KirvaCount result;  // -1: refused, reading continues from `expected_next`
        KirvaCount expected_next;
    } cases[] = {
        {1000, 1000, 1000},
        {7, 7, 7},
        {n_frames - 3, n_frames - 3, n_frames - 3},
        {0, 0, 0},
        {-1, -1, 10},
        {n_frames + 1, -1, 20},
        {n_frames, n_frames, n_frames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("seek to " + std::to_string(c.to));
        EXPECT_EQ(kirva_seek_frame(opened.file, c.to), c.result);
        // At most 10 frames, fewer near the end: after seeking to n_frames - 3 only 3 remain, and
        // at n_frames none.
        const int32_t expected_n =
            static_cast<int32_t>(std::min<KirvaCount>(10, n_frames - c.expected_next));
        ASSERT_EQ(kirva_read_short(opened.file, read.data(), 10), expected_n);
        for (int32_t i = 0; i < expected_n * 2; ++i)
            ASSERT_EQ(read[i], frames[c.expected_next * 2 + i]) << "sample " << i;
    }
    // Seeking leaves the mark table readable.
    std::vector<KirvaPPS> read_marks(3);
    ASSERT_EQ(kirva_read_pps(opened.file, read_marks.data(), 3), 3);
    EXPECT_EQ(read_marks[2].position, marks[2].position);
}

TEST_F(FileTest, ReadInfoDeliversTheStationRecord) {
    const std::string path = dir.file("info.wav");
    KirvaFileInfo written = make_station_info(5512.5, 2);
    const std::vector<short> frames = make_frames(1654, 2);
    const std::vector<KirvaPPS> marks = make_marks(2, 5512.5, written.start);
    {
        Opened created(path, KIRVA_FILE_WRITE, &written);
        ASSERT_NE(created.file, nullptr) << created.message();
        EXPECT_EQ(kirva_write_short(created.file, frames.data(), 1654), 1654);
        EXPECT_EQ(kirva_write_pps(created.file, marks.data(), 2), 2);
        // While creating: the record as set, with the marks and frames so far.
        KirvaFileInfo now{};
        ASSERT_EQ(kirva_read_info(created.file, &now, nullptr), 0);
        KirvaFileInfo expected = written;
        expected.n_pps = 2;
        expect_stored_fields(now, expected);
        EXPECT_EQ(now.format, 1026);
        EXPECT_EQ(now.n_channels, 2);
        EXPECT_EQ(now.n_frames, 1654);
        EXPECT_EQ(now.duration, 300045);
    }
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    KirvaFileInfo again;
    // Filled with 0x77 so every byte kirva_read_info writes is seen, then compared byte for byte
    // with the record the open returned.
    std::memset(&again, 0x77, sizeof again);
    ASSERT_EQ(kirva_read_info(opened.file, &again, nullptr), 0);
    EXPECT_EQ(std::memcmp(&again, &opened.info, sizeof again), 0)
        << "kirva_read_info and kirva_open_file disagree";
}

TEST_F(FileTest, WriteInfoReplacesTheRecord) {
    const std::string path = dir.file("replace.wav");
    KirvaFileInfo first = make_station_info(8000, 1);
    KirvaFileInfo second = make_station_info(8000.25, 1);
    // The second record differs in station code, version, rate and azimuth, so each replaced field
    // is checked.
    std::strcpy(second.station_code, "FRXYZW");
    second.version = 4;
    second.antenna_azimuth = -12.5;
    const std::vector<KirvaPPS> marks = make_marks(4, 8000, first.start);
    {
        Opened created(path, KIRVA_FILE_WRITE, &first);
        ASSERT_NE(created.file, nullptr) << created.message();
        // The record is replaced before any frames are written; its rate of 8000.25 then sets the
        // duration.
        EXPECT_EQ(kirva_write_info(created.file, &second, nullptr), 0);
        const std::vector<short> frames = make_frames(80, 1);
        EXPECT_EQ(kirva_write_short(created.file, frames.data(), 80), 80);
        EXPECT_EQ(kirva_write_pps(created.file, marks.data(), 4), 4);
    }
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    KirvaFileInfo expected = second;
    expected.n_pps = 4;
    expect_stored_fields(opened.info, expected);
    EXPECT_EQ(opened.info.duration, 10000);  // 80 frames at 8000.25 Hz: 9999.69 us, rounded

    // A file open for reading takes no record.
    EXPECT_EQ(kirva_write_info(opened.file, &first, nullptr), -1);
    EXPECT_EQ(kirva_write_pps(opened.file, marks.data(), 4), -1);
}

TEST_F(FileTest, StoredCountNeverExceedsTheMarksHeld) {
    // A record whose n_pps claims more marks than were written: the count stored is the
    // number of marks the file holds, so the table is never read or written past its end.
    const struct {
        const char* what;
        int written;
        KirvaCount claimed;
        KirvaCount stored;
    } cases[] = {
        {"claim before any marks", 0, 10, 0},
        {"larger claim after marks", 3, 10, 3},
        {"negative claim", 3, -1, 3},
        {"smaller claim keeps the first marks", 3, 2, 2},
    };
    // The cases trace the rule: a claim of 0 or more is cut to the marks held (10 becomes 3, 2
    // stays 2), a negative claim gives all the marks held (3), and with no marks the count is 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("claims.wav");
        KirvaFileInfo info = make_station_info(8000, 1);
        info.n_pps = c.claimed;
        const std::vector<KirvaPPS> marks = make_marks(3, 8000, info.start);
        {
            Opened created(path, KIRVA_FILE_WRITE, &info);
            ASSERT_NE(created.file, nullptr) << created.message();
            // Three seconds at 8000 Hz, so the marks at frames 7, 8007 and 16007 all fall inside
            // the data.
            const std::vector<short> frames = make_frames(8000 * 3, 1);
            EXPECT_EQ(kirva_write_short(created.file, frames.data(), 8000 * 3), 8000 * 3);
            if (c.written > 0) {
                EXPECT_EQ(kirva_write_pps(created.file, marks.data(), c.written), c.written);
                // The record is written again after the marks, still carrying the claim.
                EXPECT_EQ(kirva_write_info(created.file, &info, nullptr), 0);
            }
            // The record read back while creating counts only the marks held.
            KirvaFileInfo now{};
            ASSERT_EQ(kirva_read_info(created.file, &now, nullptr), 0);
            EXPECT_EQ(now.n_pps, c.stored);
        }
        Opened opened(path, KIRVA_FILE_READ);
        ASSERT_NE(opened.file, nullptr) << opened.message();
        EXPECT_EQ(opened.info.n_pps, c.stored);
        if (c.stored > 0) {
            std::vector<KirvaPPS> read(c.stored);
            ASSERT_EQ(kirva_read_pps(opened.file, read.data(), static_cast<int32_t>(c.stored)),
                      c.stored);
            // Only the first `stored` marks are compared, so a smaller claim must keep the
            // earliest ones.
            for (KirvaCount i = 0; i < c.stored; ++i) EXPECT_EQ(read[i].time, marks[i].time);
        }
    }
}

TEST_F(FileTest, ReadPpsNeedsTheExactCount) {
    const std::string path = dir.file("marks.wav");
    KirvaFileInfo info = make_station_info(8000, 1);
    const std::vector<KirvaPPS> marks = make_marks(5, 8000, info.start);
    {
        Opened created(path, KIRVA_FILE_WRITE, &info);
        ASSERT_NE(created.file, nullptr) << created.message();
        const std::vector<short> frames = make_frames(100, 1);
        EXPECT_EQ(kirva_write_short(created.file, frames.data(), 100), 100);
        EXPECT_EQ(kirva_write_pps(created.file, marks.data(), 5), 5);
        // A negative count is refused and leaves the 5 stored marks as they were.
        EXPECT_EQ(kirva_write_pps(created.file, marks.data(), -1), -1);
    }
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    ASSERT_EQ(opened.info.n_pps, 5);
    std::vector<KirvaPPS> read(8);
    // Every count other than the stored 5 returns -1, from 0 up to the largest int32_t; the
    // correct count still works afterwards.
    for (int32_t wrong : {0, 4, 6, -1, std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(kirva_read_pps(opened.file, read.data(), wrong), -1);
    }
    EXPECT_EQ(kirva_read_pps(opened.file, read.data(), 5), 5);
}

TEST_F(FileTest, ShortMarkTableInTheFile) {
    // "KIR1" counts 4 marks, "KIR2" holds 2: the stated count cannot be delivered, and the
    // table is not read past its end.
    KirvaFileInfo stored = make_station_info(8000, 1);
    stored.n_pps = 4;
    const std::string path = dir.file("short.wav");
    write_file(path, RiffBuilder()
                         .fmt(1, 1, 8000, 16)
                         .kir1(to_layer(stored))
                         .data16(make_frames(100, 1))
                         .kir2(to_layer(make_marks(2, 8000, stored.start)))
                         .bytes());
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    // The record's count is reported as stored, though the table holds only 2 marks.
    EXPECT_EQ(opened.info.n_pps, 4);
    std::vector<KirvaPPS> read(4);
    EXPECT_EQ(kirva_read_pps(opened.file, read.data(), 4), -1);
    // Even the count the table does hold is refused, since it differs from the record's.
    EXPECT_EQ(kirva_read_pps(opened.file, read.data(), 2), -1);
}

// ---- Assertions ------------------------------------------------------------------------------

using FileDeathTest = FileTest;

// EXPECT_DEATH runs each call in a child process, so f stays open in this process for every call
// that follows.
TEST_F(FileDeathTest, NullArguments) {
    const std::string path = dir.file(kConventionName);
    ASSERT_TRUE(kirva::test::write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                           make_frames(10, 1)));
    Opened opened(path, KIRVA_FILE_READ);
    ASSERT_NE(opened.file, nullptr) << opened.message();
    KirvaFile* f = opened.file;
    short s[2];
    double d[2];
    KirvaFileInfo info{};
    KirvaPPS pps[1];

    EXPECT_DEATH(kirva_close_file(nullptr), "file != NULL");
    EXPECT_DEATH(kirva_read_short(nullptr, s, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_read_short(f, nullptr, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_read_double(f, nullptr, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_read_double(nullptr, d, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_write_short(f, nullptr, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_write_short(nullptr, s, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_write_double(f, nullptr, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_write_double(nullptr, d, 1), "file != NULL && frames != NULL");
    EXPECT_DEATH(kirva_read_info(f, nullptr, nullptr), "file != NULL && info != NULL");
    EXPECT_DEATH(kirva_read_info(nullptr, &info, nullptr), "file != NULL && info != NULL");
    EXPECT_DEATH(kirva_write_info(f, nullptr, nullptr), "file != NULL && info != NULL");
    EXPECT_DEATH(kirva_write_info(nullptr, &info, nullptr), "file != NULL && info != NULL");
    EXPECT_DEATH(kirva_read_pps(f, nullptr, 1), "file != NULL && pps != NULL");
    EXPECT_DEATH(kirva_read_pps(nullptr, pps, 1), "file != NULL && pps != NULL");
    EXPECT_DEATH(kirva_write_pps(f, nullptr, 1), "file != NULL && pps != NULL");
    EXPECT_DEATH(kirva_write_pps(nullptr, pps, 1), "file != NULL && pps != NULL");
}

// A null path, or a null record in write mode, comes back as an argument error rather than the
// assertion that null handles meet.
TEST_F(FileTest, NullPathOrRecordIsAnArgumentError) {
    KirvaError* error = nullptr;
    KirvaFileInfo info{};
    EXPECT_EQ(kirva_open_file(nullptr, KIRVA_FILE_READ, &info, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_ARG);
    kirva_free_error(error);
    error = nullptr;
    EXPECT_EQ(kirva_open_file(dir.file("a.wav").c_str(), KIRVA_FILE_WRITE, nullptr, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_ARG);
    kirva_free_error(error);
}

}  // namespace
