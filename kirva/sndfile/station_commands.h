// The command entry of an open file: the six station commands, libsndfile's commands about the
// container of a WAV that the layer writes, and every other command passed to libsndfile.
#pragma once

#include "ksndfile.h"

namespace kirva::sndfile {

// Who answers a command, and so whose error state applies after it.
ErrorState::Owner command_owner(const KSNDFILE& f, int command, const void* data, int datasize);

// Runs a command.  The station commands give 1 on success and 0 otherwise; a refusal or
// failure goes to the file's error state.
int run_command(KSNDFILE& f, int command, void* data, int datasize);

}  // namespace kirva::sndfile
