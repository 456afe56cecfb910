// The six station commands: results, error states, and the Spectrum Lab text both ways.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "riff_builder.h"
#include "sl_text.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"

using namespace kirva::test;
using kirva::sndfile::sl_text_decode;
using kirva::sndfile::sl_text_encode;

namespace {

// Each test gets its own temporary folder. create() writes w.wav and open_read() writes r.wav, so
// one test can hold a writing handle and a reading handle at once without them sharing a file.
class Commands : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const char* name) const { return dir.file(name); }

    // Opens w.wav for writing as 8 kHz mono. The default is 16-bit PCM WAV; a test passes another
    // container, such as AIFF, to see the station commands refused. The KsfPtr is empty when the
    // open fails, so callers assert on it before use.
    KsfPtr create(int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = format;
        return KsfPtr(ksf_open(path("w.wav").c_str(), SFM_WRITE, &info));
    }
    // Writes the given bytes to r.wav, then opens it with a zeroed SF_INFO. libsndfile fills that
    // structure in when reading rather than taking it as input.
    KsfPtr open_read(const Bytes& file) {
        write_file(path("r.wav"), file);
        SF_INFO info{};
        return KsfPtr(ksf_open(path("r.wav").c_str(), SFM_READ, &info));
    }
};

// Both the number and the text are checked. A command that returns 0 may have failed (a
// bad-parameter or has-data state) or may simply have nothing to give (state "No Error."), and
// only the error state tells the two apart.
void expect_state(KSNDFILE* f, int errnum, const char* text) {
    EXPECT_EQ(ksf_error(f), errnum);
    EXPECT_STREQ(ksf_strerror(f), text);
}

constexpr const char* kNoError = "No Error.";
constexpr const char* kBadParam = "Bad parameter passed to function sf_command.";
constexpr const char* kHasData = "Error : Command fails because file already has audio data.";

// Shows the order of the checks. With an inf1 chunk present, a short size or a null buffer is a
// bad parameter. Without the chunk, the same short size gives 0 and no error, because "no text" is
// decided before the size is looked at.
TEST_F(Commands, GetSlInfoChecksTextBeforeSize) {
    KsfPtr with =
        open_read(RiffBuilder().fmt(1, 1, 8000, 16).inf1("sr=8000").data16({1, 2}).bytes());
    ASSERT_TRUE(with);
    SF_SL_INFO sl;
    // 60 bytes is short of SF_SL_INFO, which holds eight doubles (64 bytes), so the call fails as
    // a bad parameter even though the text exists.
    EXPECT_EQ(ksf_command(with.get(), SFC_GET_SL_INFO, &sl, 60), 0);
    expect_state(with.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    EXPECT_EQ(ksf_command(with.get(), SFC_GET_SL_INFO, nullptr, 64), 0);
    expect_state(with.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    EXPECT_EQ(ksf_command(with.get(), SFC_GET_SL_INFO, &sl, 64), 1);
    expect_state(with.get(), SFE_NO_ERROR, kNoError);

    KsfPtr without = open_read(RiffBuilder().fmt(1, 1, 8000, 16).data16({1, 2}).bytes());
    ASSERT_TRUE(without);
    // The same 60-byte request on a file without text is not an error: the absence of text is
    // found first, and the size is never checked.
    EXPECT_EQ(ksf_command(without.get(), SFC_GET_SL_INFO, &sl, 60), 0);
    expect_state(without.get(), SFE_NO_ERROR, kNoError);
}

// Any write call, even one of zero frames, closes the window for setting the Spectrum Lab text.
// Station info and the mark table can still be set after frames are written.
TEST_F(Commands, SetSlInfoOnlyBeforeTheFirstWriteCall) {
    KsfPtr f = create();
    ASSERT_TRUE(f);
    SF_SL_INFO sl{};
    SF_KIRVA_INFO k = sample_station_info();
    std::vector<SF_KIRVA_PULSE> marks = sample_marks(2);
    // 63 bytes, one short of the structure, is refused before the file is touched.
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_SL_INFO, &sl, 63), 0);
    expect_state(f.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &k, sizeof k), 1);
    short frame = 5;
    EXPECT_EQ(ksf_writef_short(f.get(), &frame, 0), 0);  // a write call, even of no frames
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_SL_INFO, &sl, 64), 0);
    expect_state(f.get(), SFE_CMD_HAS_DATA, kHasData);
    // On the writing handle no text was ever set, so the get gives 0 with a clean error state
    // rather than the has-data error of the set just before.
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_SL_INFO, &sl, 64), 0);
    expect_state(f.get(), SFE_NO_ERROR, kNoError);
    EXPECT_EQ(ksf_writef_short(f.get(), &frame, 1), 1);
    // Unlike the text, station info and a two-mark table (32 bytes) are still accepted after a
    // frame has been written, and the close still succeeds with them.
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &k, sizeof k), 1);
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 32), 1);
    EXPECT_EQ(ksf_close(f.release()), 0);
}

// On a file opened for reading, and on an AIFF file being written, all three set commands return 0
// and leave no error. They are declined quietly, not refused as faults.
TEST_F(Commands, SetCommandsDoNotApplyToReadFilesOrOtherContainers) {
    KsfPtr read = open_read(
        RiffBuilder().fmt(1, 1, 8000, 16).kir1(sample_station_info()).data16({1}).bytes());
    KsfPtr aiff = create(SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    ASSERT_TRUE(read);
    ASSERT_TRUE(aiff);
    SF_KIRVA_INFO k = sample_station_info();
    // 42 differs from the sample's version, so reading the version back afterwards shows the set
    // left the read file's info unchanged.
    k.version = 42;
    SF_SL_INFO sl{};
    std::vector<SF_KIRVA_PULSE> marks = sample_marks(1);
    for (KSNDFILE* f : {read.get(), aiff.get()}) {
        EXPECT_EQ(ksf_command(f, SFC_SET_KIRVA_INFO, &k, sizeof k), 0);
        expect_state(f, SFE_NO_ERROR, kNoError);
        EXPECT_EQ(ksf_command(f, SFC_SET_SL_INFO, &sl, sizeof sl), 0);
        expect_state(f, SFE_NO_ERROR, kNoError);
        EXPECT_EQ(ksf_command(f, SFC_SET_KIRVA_PULSES, marks.data(), 16), 0);
        expect_state(f, SFE_NO_ERROR, kNoError);
    }
    SF_KIRVA_INFO held;
    ASSERT_EQ(ksf_command(read.get(), SFC_GET_KIRVA_INFO, &held, sizeof held), 1);
    EXPECT_EQ(held.version, sample_station_info().version);
}

// On one writing handle, every get returns exactly what was set, byte for byte. Fields such as
// n_frames, format and reserved are not cleared here, unlike station info read from a file.
TEST_F(Commands, SetAndGetOnOneFileGiveBackWhatWasSet) {
    KsfPtr f = create();
    ASSERT_TRUE(f);
    SF_KIRVA_INFO k = sample_station_info();
    k.n_frames = 123;
    k.format = 77;
    std::memset(k.reserved, 0x5A, sizeof k.reserved);
    k.n_pulses = 3;
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &k, sizeof k), 1);
    SF_KIRVA_INFO back;
    // One byte short of the structure is a bad parameter, and nothing is returned.
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_INFO, &back, sizeof back - 1), 0);
    expect_state(f.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    ASSERT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_INFO, &back, sizeof back), 1);
    // 664 is the size of the in-memory structure. The KIR1 chunk body in a file is 626 bytes, as
    // the read tests' log lines show.
    EXPECT_EQ(std::memcmp(&back, &k, sizeof k), 0) << "all 664 bytes as set";

    // n_pulses 3 but no table yet: nothing to give.
    std::vector<SF_KIRVA_PULSE> out(3);
    // 48 bytes is 3 marks of 16 bytes, matching n_pulses 3. But no table has been set, so the
    // result is 0 with no error, not a bad parameter.
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, out.data(), 48), 0);
    expect_state(f.get(), SFE_NO_ERROR, kNoError);

    std::vector<SF_KIRVA_PULSE> marks = sample_marks(3);
    // A null buffer is a bad parameter even when the size is a whole number of marks.
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, nullptr, 48), 0);
    expect_state(f.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 48), 1);
    // 32 bytes holds only 2 of the 3 marks now stored, so the request is refused and nothing is
    // copied.
    EXPECT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, out.data(), 32), 0);
    expect_state(f.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    ASSERT_EQ(ksf_command(f.get(), SFC_GET_KIRVA_PULSES, out.data(), 48), 1);
    EXPECT_EQ(std::memcmp(out.data(), marks.data(), 48), 0);

    // The fields in order are sample rate, radio frequency, unix time, seconds of day, latitude,
    // longitude, masl and velocity. This order can be checked against the decode table and the
    // huge-value loop below.
    SF_SL_INFO sl{5512.5, 49970000, 1339200000.25, 0, 45.5, -73.25, 100, 0};
    SF_SL_INFO got;
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_SL_INFO, &sl, sizeof sl), 1);
    ASSERT_EQ(ksf_command(f.get(), SFC_GET_SL_INFO, &got, sizeof got), 1);
    EXPECT_EQ(std::memcmp(&got, &sl, sizeof sl), 0);
}

// The mark table needs station info first. A table that is set replaces n_pulses with the number
// of whole 16-byte marks given, whatever count the station info carried.
TEST_F(Commands, SetPulsesCountsWholeMarksAndNeedsStationInfo) {
    KsfPtr f = create();
    ASSERT_TRUE(f);
    std::vector<SF_KIRVA_PULSE> marks = sample_marks(3);
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 48), 0);
    expect_state(f.get(), SFE_BAD_COMMAND_PARAM, kBadParam);
    SF_KIRVA_INFO k = sample_station_info();
    k.n_pulses = 9;
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &k, sizeof k), 1);
    for (int size : {40, 0}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), size), 1);
        SF_KIRVA_INFO held;
        ksf_command(f.get(), SFC_GET_KIRVA_INFO, &held, sizeof held);
        EXPECT_EQ(held.n_pulses, size / 16);
    }
    ASSERT_EQ(ksf_close(f.release()), 0);
    // The last set had 0 marks, so the closed file carries no KIR2 chunk at all.
    EXPECT_EQ(find_chunk(read_file(path("w.wav")), "KIR2", false), -1);
}

// A null handle fails the command, and libsndfile's own text for an invalid handle is what
// ksf_strerror(nullptr) then reports.
TEST_F(Commands, InvalidHandleGivesLibsndfileHandleError) {
    SF_KIRVA_INFO k;
    EXPECT_EQ(ksf_command(nullptr, SFC_GET_KIRVA_INFO, &k, sizeof k), 0);
    EXPECT_STREQ(ksf_strerror(nullptr), "Not a valid SNDFILE* pointer.");
}

// Commands that are not station commands go on to libsndfile. Turning off double normalisation
// makes 1000.0 mean sample value 1000 rather than a value far past full scale.
TEST_F(Commands, OtherCommandsReachLibsndfile) {
    KsfPtr f = create();
    ASSERT_TRUE(f);
    EXPECT_EQ(ksf_command(f.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE), SF_TRUE);
    const double big = 1000.0;
    EXPECT_EQ(ksf_writef_double(f.get(), &big, 1), 1);
    SF_INFO current{};
    // libsndfile's current info counts the one written frame and keeps the format the file was
    // opened with.
    ksf_command(f.get(), SFC_GET_CURRENT_SF_INFO, &current, sizeof current);
    EXPECT_EQ(current.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(current.frames, 1);
    ASSERT_EQ(ksf_close(f.release()), 0);
    SF_INFO info{};
    KsfPtr r(ksf_open(path("w.wav").c_str(), SFM_READ, &info));
    short s = 0;
    ASSERT_EQ(ksf_readf_short(r.get(), &s, 1), 1);
    EXPECT_EQ(s, 1000) << "unnormalised doubles, as libsndfile was told";
}

// ---------------------------------------------------------------------------------------------
// The Spectrum Lab text

struct Decoding {
    const char* text;
    // The return expected from sl_text_decode: 1 when the whole text was taken in, 0 when decoding
    // stopped early. Fields read before the stop are kept either way.
    int result;
    SF_SL_INFO expected;
};

// Traced from the table: keys are case-sensitive, and unknown keys with a number are skipped. A
// key holding a digit ("x1") stops the decode. No separator is needed after a number
// ("sr=8000rf=1"), and a later key wins over an earlier one. Numbers follow strtod, so "0x10"
// gives 16, "1e3" gives 1000, and a space after "=" is allowed. A trailing space or word with no
// "=" ends the decode with 0.
TEST(SlText, DecodesByTheStrtodRulesAndStopConditions) {
    const Decoding cases[] = {
        {"sr=8000 ut=1339200000.5", 1, {8000, 0, 1339200000.5, 0, 0, 0, 0, 0}},
        {"foo=1.5 sr=8000", 1, {8000, 0, 0, 0, 0, 0, 0, 0}},
        {"=5 sr=1", 1, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"SR=8000", 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"sr=8000 ", 0, {8000, 0, 0, 0, 0, 0, 0, 0}},
        {"sr=abc", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"x1=5", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"sr=8000rf=1", 1, {8000, 1, 0, 0, 0, 0, 0, 0}},
        {"", 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"sr=1 sr=2 kmh=-3e2 masl= 4 glat=+1.5glon=-2", 1, {2, 0, 0, 0, 1.5, -2, 4, -300}},
        {"\t sd=0x10 rf=1e3 junk", 0, {0, 1000, 0, 16, 0, 0, 0, 0}},
        // Malformed texts stop where they go wrong, keeping what came before.
        {"sr=8000 word rf=1", 0, {8000, 0, 0, 0, 0, 0, 0, 0}},  // a word and no "="
        {"word", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"sr=", 0, {0, 0, 0, 0, 0, 0, 0, 0}},         // a key and no number
        {"sr=1 junk=", 0, {1, 0, 0, 0, 0, 0, 0, 0}},  // an unknown key and no number
        {"sr=1 =", 0, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"sr=1 ==2", 0, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"glat=1.5e", 0, {0, 0, 0, 0, 1.5, 0, 0, 0}},  // "e" is a word without "="
        {"sr=1,5", 0, {1, 0, 0, 0, 0, 0, 0, 0}},       // a decimal comma is no number
        {"rf=1 sr 8000", 0, {0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Decoding& c : cases) {
        SCOPED_TRACE(c.text);
        SF_SL_INFO got;
        // Filling every byte with 0x7F first makes the memcmp show that decode writes every field,
        // zeroing those the text does not name, even when it returns 0.
        std::memset(&got, 0x7F, sizeof got);
        EXPECT_EQ(sl_text_decode(std::span<const char>(c.text, std::strlen(c.text)), &got),
                  c.result);
        EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0);
    }
    // The text ends at its first NUL, and never runs past its size.
    const char with_nul[] = {'s', 'r', '=', '1', '\0', 'x', 'x'};
    SF_SL_INFO got;
    // Decoding stops at the NUL, so the two 'x' bytes after it are never read.
    EXPECT_EQ(sl_text_decode(with_nul, &got), 1);
    EXPECT_EQ(got.sample_rate, 1);
    const char first_nul[] = {'\0', 'x'};
    EXPECT_EQ(sl_text_decode(first_nul, &got), 1);
    const char no_nul[] = {'s', 'r', '=', '2', '5'};
    // A span of 4 bytes covers only "sr=2". The '5' beyond the size is not read, so the rate is 2,
    // not 25.
    EXPECT_EQ(sl_text_decode(std::span<const char>(no_nul, 4), &got), 1);
    EXPECT_EQ(got.sample_rate, 2);
}

struct Encoding {
    SF_SL_INFO in;
    const char* text;
};

// Traced from the table: sr is always printed. rf, ut and sd are left out when zero (rf with 12
// decimals, ut 7, sd 9), and a NaN rf prints as "nan". glat, glon, masl and kmh appear together
// only when latitude is within -90..90 and longitude within -180..180. Latitude 91, longitude
// 180.5 or a NaN latitude drops the whole group.
TEST(SlText, EncodesWithThePrintfFormats) {
    const Encoding cases[] = {
        {{5512.5, 49970000, 1339200000.25, 0, 45.5, -73.25, 100, 0},
         "sr=5512.5 rf=49970000.000000000000 ut=1339200000.2500000 glat=45.50000 glon=-73.25000 "
         "masl=100.0 kmh=0.0"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "sr=0 glat=0.00000 glon=0.00000 masl=0.0 kmh=0.0"},
        {{44100, 0, 0, 3600.5, 91, 0, 0, 0}, "sr=44100 sd=3600.500000000"},
        {{1, NAN, 0, 0, NAN, 0, 0, 0}, "sr=1 rf=nan"},
        {{8000, 0, 0, 0, -90, 180, 0, 0}, "sr=8000 glat=-90.00000 glon=180.00000 masl=0.0 kmh=0.0"},
        {{8000, 0, 0, 0, 0, 180.5, 0, 0}, "sr=8000"},
    };
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = sl_text_encode(c.in);
        ASSERT_TRUE(text);
        // The returned buffer holds the text and its terminating NUL, so its size is one more than
        // strlen.
        EXPECT_EQ(text->size(), std::strlen(c.text) + 1);
        EXPECT_STREQ(text->data(), c.text);
    }
    // Every field at 1e308 gives the longest text the printf formats can make here. The latitude
    // is out of range, so the position group is left out, and the buffer must still end in a NUL
    // and stay within the bound checked.
    SF_SL_INFO huge;
    for (double* d :
         {&huge.sample_rate, &huge.radio_frequency, &huge.unix_date_time, &huge.seconds_of_day,
          &huge.latitude, &huge.longitude, &huge.masl, &huge.velocity})
        *d = 1e308;
    auto text = sl_text_encode(huge);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), 2255u);
    EXPECT_EQ(text->back(), '\0');
}

// A locale whose decimal separator is a comma, compiled into a temporary folder; empty when
// localedef is not available.
std::string make_comma_locale(const TempDir& dir) {
    // The locale copies POSIX character classes and sets the decimal point to U+002C, a comma, so
    // strtod and printf in that locale use ',' instead of '.'.
    std::ofstream(dir.file("comma.def")) << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                                            "LC_NUMERIC\ndecimal_point \"<U002C>\"\n"
                                            "thousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
    // Compiles the definition into the temporary folder, in plain ASCII, with its output
    // discarded.
    const std::string command = "localedef -i '" + dir.file("comma.def") + "' -f ANSI_X3.4-1968 '" +
                                dir.file("xx_COMMA") + "' >/dev/null 2>&1";
    // localedef reports the categories left undefined with a non-zero status; the locale is
    // usable all the same, which setlocale tells.
    if (std::system(command.c_str()) == -1) return {};
    // LOCPATH makes setlocale look for locales in the temporary folder, where xx_COMMA was just
    // compiled.
    setenv("LOCPATH", dir.path().c_str(), 1);
    const char* name = std::setlocale(LC_NUMERIC, "xx_COMMA");
    // LOCPATH is removed again on failure, so the process environment is left as it was found.
    if (name == nullptr) unsetenv("LOCPATH");
    return name != nullptr ? name : "";
}

// Station tools that set their users' locale still read and write the file's own format.
TEST(SlText, IsTheSameUnderACommaDecimalLocale) {
    // Decoding and encoding both run while the comma locale is active. The locale and LOCPATH are
    // restored before any EXPECT or ASSERT, so a failing check cannot leave later tests in the
    // comma locale.
    TempDir dir;
    if (make_comma_locale(dir).empty()) GTEST_SKIP() << "no comma locale can be made here";
    SF_SL_INFO got;
    // 28 is the length of the literal without its NUL: 11 bytes for "sr=22050.37", 1 space, and 16
    // for "ut=1339200000.25".
    const int decoded =
        sl_text_decode(std::span<const char>("sr=22050.37 ut=1339200000.25", 28), &got);
    // Latitude 91 is out of range, so the expected text has only sr and ut.
    const SF_SL_INFO in{5512.5, 0, 1339200000.25, 0, 91, 0, 0, 0};
    const auto text = sl_text_encode(in);
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");

    EXPECT_EQ(decoded, 1);
    EXPECT_EQ(got.sample_rate, 22050.37);
    EXPECT_EQ(got.unix_date_time, 1339200000.25);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text->data(), "sr=5512.5 ut=1339200000.2500000");
}

// A decode of an encode gives back the values as printed, not as given. For example, 9.96 printed
// with one decimal reads back as 10.0, and the sample rate comes back as 48000.1234568, twelve
// significant digits. EXPECT_EQ here compares exact doubles.
TEST(SlText, DecodingWhatWasEncodedGivesTheValuesAsPrinted) {
    const SF_SL_INFO in{48000.123456789012,
                        7050000.123456789012,
                        1339200000.123456789,
                        86399.999999999,
                        45.123456,
                        -73.654321,
                        123.45,
                        9.96};
    auto text = sl_text_encode(in);
    ASSERT_TRUE(text);
    SF_SL_INFO out;
    ASSERT_EQ(sl_text_decode(*text, &out), 1);
    EXPECT_EQ(out.sample_rate, 48000.1234568);
    EXPECT_NEAR(out.radio_frequency, in.radio_frequency, 1e-6);
    EXPECT_EQ(out.unix_date_time, 1339200000.1234567);
    EXPECT_EQ(out.seconds_of_day, 86399.999999999);
    EXPECT_EQ(out.latitude, 45.12346);
    EXPECT_EQ(out.longitude, -73.65432);
    EXPECT_EQ(out.masl, 123.5);  // 123.45 is stored as a little over, printed as 123.5
    EXPECT_EQ(out.velocity, 10.0);
}

}  // namespace
