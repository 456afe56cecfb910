// Station metadata from a recording's file name:
// RAD_<beacon>_<yyyymmdd>_<hhmm>_<location>_<antenna>.wav
#pragma once

#include "error.h"
#include "kirva.h"

// Fills the fields of `info` that the name carries; 0, or -1 with a code-20002 error.
int parse_filename(const char* path, KirvaFileInfo* info, Error** error);
