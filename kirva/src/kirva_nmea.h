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
// Why a burst gave no time, for the decoder's counters.
enum class NmeaFault {
    kNone,
    kNoSentence,     // no '$' among the characters
    kGarbled,        // cut short, wrong checksum or no CR LF
    kOtherTalker,    // RMC or GGA of another talker than GP, which was not asked for
    kOtherSentence,  // another sentence, or too few fields, among the first two
    kNoRmc,          // two sentences read, none of them RMC
    kNoFix,          // the RMC's time or date fields do not convert (no fix yet)
};

KirvaTime decode_nmea(char* nmea, int n_chars, double* lat, double* lng, double* alt,
                      bool any_talker = false, NmeaFault* fault = nullptr);
