/*
 * Parses a recording's file name into station metadata. sscanf splits the base name into beacon,
 * date, time, location and antenna fields, and they are checked in that order. Beacon values come
 * from a fixed table, date and time become the start time, and the antenna becomes its 1-based
 * position in the list. A failed check returns -1 with an invalid-format error, but any fields
 * already written to info are kept.
 */
#include "kirva_filename.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "os.h"

namespace {

// One row of the beacon table. has_site decides whether apply_beacon also copies the last four
// fields.
struct Beacon {
    const char* code;
    int polarisation;
    double frequency;
    double power;
    // The fields below are set only for beacons whose site is known.
    bool has_site;
    double lo_frequency;
    double latitude;
    double longitude;
    double altitude;
};

constexpr Beacon kBeacons[] = {
    {"BEDOUR", KIRVA_RHCP, 49970000.0, 150.0, true, 49969000.0, 50.0972, 4.5847, 231.0},
    {"BEIEPE", KIRVA_RHCP, 49990000.0, 50.0, false, 0.0, 0.0, 0.0, 0.0},
};

constexpr const char* kAntennas[] = {"SYS001", "SYS002", "SYS003", "SYS004",
                                     "SYS005", "SYS006", "SYS007"};

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month must be 1..12, which parse_filename checks first. Example: 2024 with month 2 gives 29,
    // while 2100 gives 28.
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

const Beacon* find_beacon(std::string_view code) {
    for (const Beacon& beacon : kBeacons)
        if (code == beacon.code) return &beacon;
    return nullptr;
}

void apply_beacon(const Beacon& beacon, KirvaFileInfo* info) {
    std::strcpy(info->beacon_code, beacon.code);
    info->beacon_polarisation = beacon.polarisation;
    info->beacon_frequency = beacon.frequency;
    info->beacon_power = beacon.power;
    // A beacon without a site leaves info's LO frequency and position as they were.
    if (beacon.has_site) {
        info->lo_frequency = beacon.lo_frequency;
        info->beacon_latitude = beacon.latitude;
        info->beacon_longitude = beacon.longitude;
        info->beacon_altitude = beacon.altitude;
    }
}

int fail(Error** error, const char* message) {
    error_set(error, KIRVA_ERROR_INVALID_FORMAT, "%s", message);
    return -1;
}

}  // namespace

int parse_filename(const char* path, KirvaFileInfo* info, Error** error) {
    const char* name = os_filename(path);
    char beacon[7] = {}, date[9] = {}, time[5] = {}, location[7] = {}, antenna[7] = {};
    // Fewer than five filled fields means the name did not match up to the antenna; the trailing
    // ".wav" is not counted.
    if (std::sscanf(name, "RAD_%6[^_]_%8[^_]_%4[^_]_%6[^_]_%6[^.].wav", beacon, date, time,
                    location, antenna) < 5)
        return fail(error, "Invalid filename");

    const Beacon* row = find_beacon(beacon);
    if (row == nullptr) return fail(error, "Invalid beacon");
    apply_beacon(*row, info);

    short year = 0, month = 0, day = 0;
    // The length check refuses a short date that sscanf would still split. For example, "20240229"
    // is read as 2024, 2, 29 and accepted as a leap day.
    if (std::strlen(date) != 8 || std::sscanf(date, "%4hd%2hd%2hd", &year, &month, &day) != 3 ||
        year < 2000 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month))
        return fail(error, "Invalid date");

    short hour = 0, minute = 0;
    if (std::strlen(time) != 4 || std::sscanf(time, "%2hd%2hd", &hour, &minute) != 2 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59)
        return fail(error, "Invalid time");

    info->start = kirva_mktime(year, month, day, hour, minute, 0, 0);

    if (std::strlen(location) != 6) return fail(error, "Invalid location");
    // Copies the six characters and their terminating zero.
    std::memcpy(info->station_code, location, sizeof location);

    for (size_t i = 0; i < std::size(kAntennas); ++i) {
        if (std::strcmp(antenna, kAntennas[i]) == 0) {
            // Antenna ids are 1-based, so "SYS003" gives 3.
            info->antenna_id = static_cast<int32_t>(i + 1);
            return 0;
        }
    }
    return fail(error, "Invalid antenna");
}
