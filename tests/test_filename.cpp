// Station metadata from the file-name convention.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error.h"
#include "kirva_filename.h"

namespace {

// Holds what one parse_filename call left behind: its return value (0 on success, -1 on failure),
// the info as far as it was written, and the error's message and code copied out before the error
// is freed. The code stays 0 when no error was set.
struct Parsed {
    int result;
    KirvaFileInfo info;
    std::string message;
    int code = 0;
};

Parsed parse(const std::string& path) {
    Parsed p{};
    // Starts from an all-zero info so that a test can tell which fields the parser wrote. The
    // error is freed here, so no test has to free one.
    std::memset(&p.info, 0, sizeof p.info);
    Error* error = nullptr;
    p.result = parse_filename(path.c_str(), &p.info, &error);
    if (error) {
        p.message = error->message;
        p.code = error->code;
        error_free(error);
    }
    return p;
}

// Checks one fully known beacon. Every beacon field and the start come from the name, and the
// station and antenna number come from its last two fields. Observer, description and antenna
// position stay zero.
TEST(Filename, BedourFillsWholeRow) {
    Parsed p = parse("RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav");
    ASSERT_EQ(p.result, 0) << p.message;
    EXPECT_STREQ(p.info.beacon_code, "BEDOUR");
    EXPECT_EQ(p.info.beacon_polarisation, KIRVA_RHCP);
    EXPECT_EQ(p.info.beacon_frequency, 49970000.0);
    EXPECT_EQ(p.info.beacon_power, 150.0);
    EXPECT_EQ(p.info.lo_frequency, 49969000.0);
    EXPECT_EQ(p.info.beacon_latitude, 50.0972);
    EXPECT_EQ(p.info.beacon_longitude, 4.5847);
    EXPECT_EQ(p.info.beacon_altitude, 231.0);
    EXPECT_EQ(p.info.start, 1325376000000000);
    EXPECT_STREQ(p.info.station_code, "BEABCD");
    EXPECT_EQ(p.info.antenna_id, 1);
    EXPECT_STREQ(p.info.observer_code, "");
    EXPECT_STREQ(p.info.description, "");
    EXPECT_EQ(p.info.antenna_latitude, 0.0);
}

// A second known beacon fills its code, frequency, power and polarisation but leaves position,
// altitude and the LO frequency at zero. Its SYS007 field gives antenna 7.
TEST(Filename, BeiepeLeavesSiteFieldsAlone) {
    Parsed p = parse("RAD_BEIEPE_20120101_0000_BEABCD_SYS007.wav");
    ASSERT_EQ(p.result, 0);
    EXPECT_STREQ(p.info.beacon_code, "BEIEPE");
    EXPECT_EQ(p.info.beacon_frequency, 49990000.0);
    EXPECT_EQ(p.info.beacon_power, 50.0);
    EXPECT_EQ(p.info.beacon_polarisation, 3);
    EXPECT_EQ(p.info.beacon_latitude, 0.0);
    EXPECT_EQ(p.info.beacon_longitude, 0.0);
    EXPECT_EQ(p.info.beacon_altitude, 0.0);
    EXPECT_EQ(p.info.lo_frequency, 0.0);
    EXPECT_EQ(p.info.antenna_id, 7);
}

// Anything after the three antenna digits is not checked, including the extension or its absence.
// A directory part is dropped whichever separator it uses, even with a dot in it. A field one
// character short gets its own message, while one too long reads as Invalid filename. February 29
// passes in 2012 and 2000 but not in 2013 or 2100. Hours stop at 23 and minutes at 59, and
// antennas run from 001 to 007.
TEST(Filename, MessagesTable) {
    struct Case {
        const char* name;
        const char* message;  // empty: accepted
    } cases[] = {
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS001.txt", ""},
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS001", ""},
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS0012.wav", ""},
        {"C:\\rec\\RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav", ""},
        {"/data/v1.2/RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav", ""},
        {"rad_BEDOUR_20120101_0000_BEABCD_SYS001.wav", "Invalid filename"},
        {"RAD_BEDOURX_20120101_0000_BEABCD_SYS001.wav", "Invalid filename"},
        {"RAD_BEDOU_20120101_0000_BEABCD_SYS001.wav", "Invalid beacon"},
        {"RAD_NLABCD_20120101_0000_BEABCD_SYS001.wav", "Invalid beacon"},
        {"RAD_BEDOUR_2012010_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_201201011_0000_BEABCD_SYS001.wav", "Invalid filename"},
        {"RAD_BEDOUR_20120229_0000_BEABCD_SYS001.wav", ""},
        {"RAD_BEDOUR_20130229_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_21000229_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_20121301_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_20000229_0000_BEABCD_SYS001.wav", ""},
        {"RAD_BEDOUR_19991231_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_2012ab01_0000_BEABCD_SYS001.wav", "Invalid date"},
        {"RAD_BEDOUR_20120101_2360_BEABCD_SYS001.wav", "Invalid time"},
        {"RAD_BEDOUR_20120101_2400_BEABCD_SYS001.wav", "Invalid time"},
        {"RAD_BEDOUR_20120101_2359_BEABCD_SYS001.wav", ""},
        {"RAD_BEDOUR_20120101_000_BEABCD_SYS001.wav", "Invalid time"},
        {"RAD_BEDOUR_20120101_0000_BEABC_SYS001.wav", "Invalid location"},
        {"RAD_BEDOUR_20120101_0000_BEABCDE_SYS001.wav", "Invalid filename"},
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS008.wav", "Invalid antenna"},
        {"RAD_BEDOUR_20120101_0000_BEABCD_SYS000.wav", "Invalid antenna"},
        {"RAD_BEDOUR_20120101_0000_BEABCD_.wav", "Invalid filename"},
        {"", "Invalid filename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.name);
        // An empty expected message marks a name that must parse. Every refusal must return -1
        // with the invalid-format code as well as its message.
        if (*c.message == '\0') {
            EXPECT_EQ(p.result, 0) << p.message;
        } else {
            EXPECT_EQ(p.result, -1);
            EXPECT_EQ(p.message, c.message);
            EXPECT_EQ(p.code, KIRVA_ERROR_INVALID_FORMAT);
        }
    }
}

// The date's subfields are read as numbers that may carry a sign, so +1 for month and day gives
// the same start as 01.
TEST(Filename, SignInsideNumericField) {
    Parsed p = parse("RAD_BEDOUR_2012+1+1_0000_BEABCD_SYS001.wav");
    ASSERT_EQ(p.result, 0) << p.message;
    EXPECT_EQ(p.info.start, 1325376000000000);
}

// Parsing writes fields as it goes and leaves them in place on failure. A bad antenna keeps the
// beacon, start and station already filled, while a bad month fails before the start is written,
// so the start stays zero.
TEST(Filename, FieldsWrittenBeforeFailureStay) {
    Parsed antenna = parse("RAD_BEDOUR_20120101_0000_BEABCD_SYS009.wav");
    EXPECT_EQ(antenna.result, -1);
    EXPECT_STREQ(antenna.info.beacon_code, "BEDOUR");
    EXPECT_EQ(antenna.info.start, 1325376000000000);
    EXPECT_STREQ(antenna.info.station_code, "BEABCD");

    Parsed date = parse("RAD_BEDOUR_20121301_0000_BEABCD_SYS001.wav");
    EXPECT_STREQ(date.info.beacon_code, "BEDOUR");
    EXPECT_EQ(date.info.start, 0);
}

TEST(Filename, FirstErrorWins) {
    KirvaFileInfo info{};
    Error* error = nullptr;
    // An error already present is kept rather than replaced, and the call still fails with -1 for
    // the malformed name.
    error_set(&error, 1, "earlier");
    EXPECT_EQ(parse_filename("bad.wav", &info, &error), -1);
    EXPECT_STREQ(error->message, "earlier");
    error_free(error);
}

}  // namespace
