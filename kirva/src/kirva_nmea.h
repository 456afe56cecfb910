// NMEA 0183 sentences of one serial burst of the GPS channel: $GPRMC gives the UTC time,
// $GPGGA the receiver's position.  Internal to the GPS decoder.
#pragma once

#include "kirva.h"

// Reads the first two sentences of the n_chars characters at nmea (not NUL-terminated) and
// returns the $GPRMC time of the later one (0 when neither is $GPRMC), or -1 when the burst
// does not start with two acceptable sentences.  A $GPGGA sentence writes lat, lng and alt
// (degrees north and east, altitude in the receiver's unit); otherwise they keep their values.
// Commas of the sentences read are replaced by NUL bytes.  With any_talker, RMC and GGA
// sentences of every talker count as $GPRMC and $GPGGA.
KirvaTime decode_nmea(char* nmea, int n_chars, double* lat, double* lng, double* alt,
                      bool any_talker = false);
