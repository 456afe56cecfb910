/*
 * Formats NMEA sentences. split breaks a coordinate into whole degrees and minutes rounded to four
 * decimals, and angle_fields prints them as fixed-width fields. utc breaks the time into UTC
 * fields, and nmea_sentence wraps a body with its XOR checksum and CR LF. nmea_latitude repeats
 * the same rounding, so a test can predict what a decoder reads back.
 */
#include "nmea_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kirva_sim {

namespace {

struct Angle {
    int degrees;
    double minutes;  // rounded to the four decimals that the field carries
    bool negative;
};

Angle split(double value) {
    const double magnitude = std::fabs(value);
    int degrees = static_cast<int>(magnitude);
    // Rounding can reach 60: 1.9999999 gives 59.999994 minutes, which rounds to 60.0000 and
    // carries to 2 degrees 0 minutes.
    double minutes = std::round((magnitude - degrees) * 60.0 * 10000.0) / 10000.0;
    if (minutes >= 60.0) {
        minutes -= 60.0;
        ++degrees;
    }
    return {degrees, minutes, value < 0.0};
}

// "ddmm.mmmm,N" or "dddmm.mmmm,E".
std::string angle_fields(double value, int degree_digits, char positive, char negative) {
    const Angle a = split(value);
    char text[32];
    // Example: longitude -4.358333 gives 4 degrees and 21.5000 minutes, printed as "00421.5000,W".
    // %07.4f keeps a leading zero when the minutes are below ten.
    std::snprintf(text, sizeof text, "%0*d%07.4f,%c", degree_digits, a.degrees, a.minutes,
                  a.negative ? negative : positive);
    return text;
}

std::tm utc(KirvaTime t) {
    // Whole seconds only: the microseconds are dropped.
    const std::time_t seconds = static_cast<std::time_t>(t / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

}  // namespace

std::string nmea_checksum(std::string_view body) {
    unsigned sum = 0;
    // Covers the body only, the characters between "$" and "*".
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char text[3];
    std::snprintf(text, sizeof text, "%02X", sum & 0xFFu);
    return text;
}

std::string nmea_sentence(std::string_view body) {
    return "$" + std::string(body) + "*" + nmea_checksum(body) + "\r\n";
}

std::string gprmc(KirvaTime t, double latitude, double longitude, const char* talker) {
    const std::tm tm = utc(t);
    char body[128];
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and the % 100 for the ddmmyy date
    // field.
    std::snprintf(
        body, sizeof body, "%sRMC,%02d%02d%02d.00,A,%s,%s,0.02,31.66,%02d%02d%02d,,,A", talker,
        tm.tm_hour, tm.tm_min, tm.tm_sec, angle_fields(latitude, 2, 'N', 'S').c_str(),
        angle_fields(longitude, 3, 'E', 'W').c_str(), tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    return nmea_sentence(body);
}

std::string gpgga(KirvaTime t, double latitude, double longitude, double altitude,
                  const char* talker) {
    const std::tm tm = utc(t);
    char body[128];
    std::snprintf(body, sizeof body, "%sGGA,%02d%02d%02d.00,%s,%s,1,08,0.9,%.1f,M,46.9,M,,", talker,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, angle_fields(latitude, 2, 'N', 'S').c_str(),
                  angle_fields(longitude, 3, 'E', 'W').c_str(), altitude);
    return nmea_sentence(body);
}

double nmea_latitude(double latitude) {
    const Angle a = split(latitude);
    const double v = a.degrees + a.minutes / 60.0;
    return a.negative ? -v : v;
}

// The rounding depends neither on the hemisphere nor on the degree width, so the latitude routine
// serves both.
double nmea_longitude(double longitude) { return nmea_latitude(longitude); }

}  // namespace kirva_sim
