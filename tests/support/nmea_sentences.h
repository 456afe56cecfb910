// NMEA sentences for the tests: the simulator's own (src/simulate).
#pragma once

#include "nmea_text.h"

namespace kirva_test {

using kirva_sim::gpgga;
using kirva_sim::gprmc;
using kirva_sim::nmea_checksum;
using kirva_sim::nmea_latitude;
using kirva_sim::nmea_longitude;
using kirva_sim::nmea_sentence;

}  // namespace kirva_test
