// Station recording names, RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_SYS00<antenna>.wav: one
// rule to write them and to read them, the library's parser.  A name is written only when
// the parser reads it back to the same station, so no program of ours writes a name that
// another refuses.
#pragma once

#include <optional>
#include <string>

#include "kirva.h"

namespace kirva_recording {

// The name of a recording of `station` that starts at `start`, or nothing with *error set to
// why the station settings cannot be expressed by a name ("the beacon code \"RAD\" is not a
// known beacon (Invalid beacon)").
std::optional<std::string> station_file_name(const KirvaFileInfo& station, KirvaTime start,
                                             std::string* error);

// Whether every recording of `station` can be named; *error says why not.
bool station_can_be_named(const KirvaFileInfo& station, std::string* error);

}  // namespace kirva_recording
