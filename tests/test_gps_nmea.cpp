// decode_nmea: the two sentences that follow a PPS pulse.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "kirva.h"
#include "kirva_nmea.h"
#include "nmea_sentences.h"

namespace {

using kirva_test::gpgga;
using kirva_test::gprmc;
using kirva_test::nmea_sentence;

// Checks decode_nmea on strings built from fixed sentences and from the generator. decode() copies
// the text into a buffer with a '$' after it, sets the position outputs to −99 and returns the
// decoded time; each test then compares that time, the position and sometimes the rewritten
// buffer. kNoTime is the failure value the tests expect, and k20130323 is the time that kRmc
// carries.
constexpr KirvaTime kNoTime = -1;

// Keeps the buffer so that a test can see what decode_nmea wrote into it.
struct Decoded {
    KirvaTime time;
    double lat, lng, alt;
    std::vector<char> buffer;
};

// Decodes the first n_chars characters of text (all by default) with a '$' behind the data,
// as the demodulator leaves it; the position starts at a marker value so that a write shows.
Decoded decode(const std::string& text, int n_chars = -1, bool any_talker = false) {
    if (n_chars < 0) n_chars = static_cast<int>(text.size());
    // Only the first n_chars characters are copied, so a test can cut the text short.
    Decoded d{0, -99.0, -99.0, -99.0, std::vector<char>(text.begin(), text.begin() + n_chars)};
    // The '$' lies past the n_chars given to decode_nmea, so it is not part of the data.
    d.buffer.push_back('$');
    d.time = decode_nmea(d.buffer.data(), n_chars, &d.lat, &d.lng, &d.alt, any_talker);
    return d;
}

// The time in kRmc: time field 123519, date 230313.
const KirvaTime k20130323 = kirva_mktime(2013, 3, 23, 12, 35, 19, 0);
const std::string kRmc =
    nmea_sentence("GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230313,003.1,W");
const std::string kGga =
    nmea_sentence("GPGGA,123519,5050.1234,N,00421.5000,W,1,08,0.9,545.4,M,46.9,M,,");
// Fields are degrees and minutes: 5050.1234 is 50° plus 50.1234′, divided by 60.
const double kLat = 50 + 50.1234 / 60;
// W negates: −(4 + 21.5 / 60) ≈ −4.3583.
const double kLng = -(4 + 21.5 / 60);

TEST(DecodeNmea, TimeAndPositionFromBothOrders) {
    for (const std::string& text : {kRmc + kGga, kGga + kRmc}) {
        SCOPED_TRACE(text);
        const Decoded d = decode(text);
        EXPECT_EQ(d.time, k20130323);
        EXPECT_DOUBLE_EQ(d.lat, kLat);
        EXPECT_DOUBLE_EQ(d.lng, kLng);
        EXPECT_DOUBLE_EQ(d.alt, 545.4);
    }
}

TEST(DecodeNmea, TwoDigitYears) {
    struct Case {
        const char* date;
        int year;
    } cases[] = {{"230312", 2012}, {"230399", 2099}, {"230311", 2111}, {"230300", 2100}};
    // The cases mark the two-digit year window: 12 gives 2012, 99 gives 2099, 00 gives 2100 and 11
    // gives 2111.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        const std::string rmc = nmea_sentence(
            std::string("GPRMC,123519.00,A,4807.038,N,01131.000,E,0,0,") + c.date + ",,");
        EXPECT_EQ(decode(rmc + kGga).time, kirva_mktime(c.year, 3, 23, 12, 35, 19, 0));
    }
}

TEST(DecodeNmea, NoiseBeforeAndBetweenSentencesIsSkipped) {
    // Control bytes, 0xff and junk holding '*' and ',' come before and between the sentences.
    EXPECT_EQ(decode("\x01garbage\xff" + kRmc + "\r\n#*,,noise" + kGga).time, k20130323);
}

TEST(DecodeNmea, SentencesFromTheGenerator) {
    const KirvaTime t = kirva_mktime(2021, 12, 31, 23, 59, 58, 0);
    // Southern latitude and eastern longitude, made by the generator rather than written by hand.
    const Decoded d = decode(gprmc(t, -33.5, 151.25) + gpgga(t, -33.5, 151.25, 12.5));
    EXPECT_EQ(d.time, t);
    EXPECT_NEAR(d.lat, -33.5, 1e-9);
    EXPECT_NEAR(d.lng, 151.25, 1e-9);
    EXPECT_DOUBLE_EQ(d.alt, 12.5);
}

TEST(DecodeNmea, Hemispheres) {
    struct Case {
        const char* lat_field;
        const char* ns;
        const char* lng_field;
        const char* ew;
        double lat, lng;
    } cases[] = {
        {"5050.1234", "N", "00421.5000", "E", 50 + 50.1234 / 60, 4 + 21.5 / 60},
        {"5050.1234", "S", "00421.5000", "W", -(50 + 50.1234 / 60), -(4 + 21.5 / 60)},
        {"0000.0000", "N", "17959.9999", "E", 0.0, 179 + 59.9999 / 60},
        // Only exactly "S" and "W" negate.
        {"1230.0000", "s", "01230.0000", "WW", 12.5, 12.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lat_field);
        // Altitude −12.25 checks that a negative altitude is parsed.
        const std::string gga =
            nmea_sentence(std::string("GPGGA,1,") + c.lat_field + "," + c.ns + "," + c.lng_field +
                          "," + c.ew + ",1,08,0.9,-12.25,M,,,,");
        const Decoded d = decode(kRmc + gga);
        EXPECT_EQ(d.time, k20130323);
        EXPECT_DOUBLE_EQ(d.lat, c.lat);
        EXPECT_DOUBLE_EQ(d.lng, c.lng);
        EXPECT_DOUBLE_EQ(d.alt, -12.25);
    }
}

TEST(DecodeNmea, TwoPositionSentencesGiveTheEpochAndTheSecondPosition) {
    const std::string first = nmea_sentence("GPGGA,1,1000.0000,N,02000.0000,E,1,08,0.9,1.0,M,,,,");
    const Decoded d = decode(first + kGga);
    // With no RMC the time is 0, not kNoTime, while the position comes from the second GGA.
    EXPECT_EQ(d.time, 0);
    EXPECT_DOUBLE_EQ(d.lat, kLat);
    EXPECT_DOUBLE_EQ(d.lng, kLng);
}

TEST(DecodeNmea, LaterTimeSentenceWins) {
    const std::string later = nmea_sentence("GPRMC,000001,A,,,,,,,010120,,");
    EXPECT_EQ(decode(kRmc + later).time, kirva_mktime(2020, 1, 1, 0, 0, 1, 0));
    // The position keeps the caller's values when no $GPGGA is read.
    EXPECT_DOUBLE_EQ(decode(kRmc + later).lat, -99.0);
}

TEST(DecodeNmea, DefectiveBurstsGiveNoTime) {
    // Only the checksum's letters go to lower case.
    std::string lower_sum = kRmc;
    const size_t star = lower_sum.find('*');
    // Guards the test itself: without a hex letter, lowering the case would change nothing.
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(lower_sum[star + 1])) ||
                std::isalpha(static_cast<unsigned char>(lower_sum[star + 2])));
    // Lowers only the two characters after '*'.
    for (size_t k = star + 1; k < star + 3; ++k)
        lower_sum[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_sum[k])));
    std::string bad_sum = kRmc;
    // The sentence ends in "*hh\r\n", so size − 3 is the second checksum digit.
    bad_sum[bad_sum.size() - 3] ^= 1;
    std::string no_cr = kRmc;
    // Replaces the CR with a space.
    no_cr[no_cr.size() - 2] = ' ';
    std::string no_lf = kRmc;
    // Replaces the LF with a second CR.
    no_lf[no_lf.size() - 1] = '\r';
    // One character with its high bit set: the signed exclusive-or cannot match two hex digits.
    const std::string high_bit =
        nmea_sentence("GPGGA,1,1000.0000,N,02000.0000,E,1,08,0.9,1.0,M,\xb0,,,");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no dollar", "GPRMC,123519,A*00\r\n"},
        {"only one sentence", kRmc},
        {"other second type",
         kRmc + nmea_sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00")},
        {"other first type", nmea_sentence("GPGSA,A,3,,,,,,,,,,,,,,,,,") + kGga},
        {"lower-case checksum", lower_sum + kGga},
        {"wrong checksum", bad_sum + kGga},
        {"second checksum wrong", kGga + bad_sum},
        {"no CR", no_cr + kGga},
        {"no LF", no_lf + kGga},
        {"nine fields", nmea_sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,230313") + kGga},
        {"gga nine fields", kRmc + nmea_sentence("GPGGA,123519,5050.1234,N,00421.5000,W,1,08,0.9")},
        {"high bit", kRmc + high_bit},
        {"no star", kRmc + "$GPGGA,1,2,3,4,5,6,7,8,9,10"},
        {"prefix of type", nmea_sentence("GPRMCX,123519,A,,,,,,,230313,,") + kGga},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.text).time, kNoTime);
    }
}

TEST(DecodeNmea, OtherTalkersOnlyWhenAsked) {
    const KirvaTime t = kirva_mktime(2024, 6, 1, 8, 0, 7, 0);
    // As multi-constellation receivers send them: "GN" for combined fixes, or one system's
    // talker, mixed with "GP" in one burst.
    struct Case {
        const char* name;
        std::string text;
        KirvaTime any_talker;
    } cases[] = {
        {"GN both", gprmc(t, 47.5, 8.25, "GN") + gpgga(t, 47.5, 8.25, 410.0, "GN"), t},
        {"GP time, GN position", gprmc(t, 47.5, 8.25) + gpgga(t, 47.5, 8.25, 410.0, "GN"), t},
        {"GL and GA", gpgga(t, 47.5, 8.25, 410.0, "GL") + gprmc(t, 47.5, 8.25, "GA"), t},
        {"GB time", gprmc(t, 47.5, 8.25, "GB") + gpgga(t, 47.5, 8.25, 410.0), t},
        {"GN other type",
         nmea_sentence("GNGSA,A,3,01,02,03,,,,,,,,,,1.8,1.0,1.5,1") + gprmc(t, 47.5, 8.25, "GN"),
         kNoTime},
        {"lower-case talker", nmea_sentence("gnRMC,080007.00,A,,,,,,,010624,,") + kGga, kNoTime},
        {"three-letter talker", nmea_sentence("GNXRMC,080007.00,A,,,,,,,010624,,") + kGga, kNoTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded any = decode(c.text, -1, true);
        // With any_talker set, each valid two-letter upper-case talker decodes; GSA, lower-case
        // and three-letter talkers still fail.
        EXPECT_EQ(any.time, c.any_talker);
        if (c.any_talker != kNoTime) {
            EXPECT_NEAR(any.lat, 47.5, 1e-9);
            EXPECT_DOUBLE_EQ(any.alt, 410.0);
        }
        // The default keeps to "$GPRMC" and "$GPGGA".
        EXPECT_EQ(decode(c.text).time, kNoTime);
    }
    // "$GP" sentences decode the same either way.
    EXPECT_EQ(decode(kRmc + kGga, -1, true).time, k20130323);
}

TEST(DecodeNmea, StarNeedsFourCharactersWithinTheData) {
    // GGA first, so the sentence that reaches the end of the data is the RMC.
    const std::string text = kGga + kRmc;
    const int n = static_cast<int>(text.size());
    EXPECT_EQ(decode(text, n).time, k20130323);
    // The demodulator's '$' behind the data is not a checksum character.
    EXPECT_EQ(decode(text, n - 1).time, kNoTime);  // '*', two digits, CR
    // Dropping two characters also loses the CR.
    EXPECT_EQ(decode(text, n - 2).time, kNoTime);
}

TEST(DecodeNmea, TimeSentenceWithoutFixGivesNoTime) {
    // A receiver without a fix leaves the time or the date empty or short.
    const char* bodies[] = {
        "GPRMC,,V,,,,,,,,,,N",           "GPRMC,123519.00,V,,,,,,,,,,N",
        "GPRMC,,V,,,,,,,230313,,,N",     "GPRMC,1235,V,,,,,,,230313,,,N",
        "GPRMC,123519,V,,,,,,,2303,,,N", "GPRMC,12:35:19,V,,,,,,,230313,,,N",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        // Each defective RMC is tried both before and after the GGA.
        EXPECT_EQ(decode(nmea_sentence(body) + kGga).time, kNoTime);
        EXPECT_EQ(decode(kGga + nmea_sentence(body)).time, kNoTime);
    }
}

TEST(DecodeNmea, PositionFieldsThatDoNotConvertGiveZero) {
    // All position fields empty: the outputs are written as 0 and not left at −99.
    const Decoded d = decode(kRmc + nmea_sentence("GPGGA,,,,,,0,00,99.9,,M,,M,,"));
    EXPECT_EQ(d.time, k20130323);
    EXPECT_EQ(d.lat, 0.0);
    EXPECT_EQ(d.lng, 0.0);
    EXPECT_EQ(d.alt, 0.0);
    // Short or non-numeric position and altitude fields also give 0.
    const Decoded partial = decode(kRmc + nmea_sentence("GPGGA,1,50,N,004,W,1,08,0.9,x,M,,,,"));
    EXPECT_EQ(partial.lat, 0.0);
    EXPECT_EQ(partial.lng, 0.0);
    EXPECT_EQ(partial.alt, 0.0);
}

TEST(DecodeNmea, SentenceWithMoreFieldsThanTheTableIsRefused) {
    // Nine commas up to the date plus 54 make 63: accepted, while a 64th comma is refused.
    const std::string commas63 = "GPRMC,123519,A,,,,,,,230313" + std::string(54, ',');
    const std::string commas64 = commas63 + ",";
    EXPECT_EQ(decode(nmea_sentence(commas63) + kGga).time, k20130323);
    EXPECT_EQ(decode(nmea_sentence(commas64) + kGga).time, kNoTime);
    // The oversized sentence comes first, so the rejection does not depend on the order.
    EXPECT_EQ(decode(nmea_sentence("GPGGA" + std::string(500, ',')) + kRmc).time, kNoTime);
}

TEST(DecodeNmea, CommasOfReadSentencesBecomeNulAndAThirdIsNotRead) {
    // A third sentence with no checksum, which must be left as it is.
    const std::string third = "$GPXXX,never,read";
    const Decoded d = decode(kRmc + kGga + third);
    EXPECT_EQ(d.time, k20130323);
    // Drops the sentinel '$' before comparing.
    const std::string cut(d.buffer.begin(), d.buffer.end() - 1);
    std::string expected = kRmc + kGga;
    for (char& c : expected)
        if (c == ',') c = '\0';
    // Only the two sentences that were read have their commas turned into NUL; the third is
    // unchanged.
    EXPECT_EQ(cut, expected + third);
}

}  // namespace
