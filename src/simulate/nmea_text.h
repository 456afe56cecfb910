// Real NMEA 0183 sentences with their checksums, as a GPS receiver sends them: for the
// simulator and the GPS decoder's tests.
#pragma once

#include <string>
#include <string_view>

#include "kirva.h"

namespace kirva_sim {

// "$" body "*" checksum (two upper-case hex digits) CR LF.
std::string nmea_sentence(std::string_view body);

// The two-character checksum of a body: exclusive-or of its characters.
std::string nmea_checksum(std::string_view body);

// $GPRMC with time t (whole seconds; fraction field ".00") and the position, status A.
// Another talker ("GN" for a multi-constellation receiver) replaces "GP".
std::string gprmc(KirvaTime t, double latitude, double longitude, const char* talker = "GP");

// $GPGGA with time t, the position and the altitude in metres, fix quality 1.
std::string gpgga(KirvaTime t, double latitude, double longitude, double altitude,
                  const char* talker = "GP");

// Latitude and longitude as the sentences carry them after a round trip through their
// ddmm.mmmm and dddmm.mmmm fields.
double nmea_latitude(double latitude);
double nmea_longitude(double longitude);

}  // namespace kirva_sim
