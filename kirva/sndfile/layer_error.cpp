/*
 * Maps error numbers to texts and keeps two kinds of error state: a per-thread record of the last
 * failed open, and an ErrorState per open file that decides whether the layer or libsndfile
 * answers. Each call on a file starts with begin(), which names the owner and clears the layer's
 * fault. fail() switches ownership to the layer and keeps only the first fault. number() and
 * text() then read whichever owner is current.
 */
#include "layer_error.h"

#include <cstring>

namespace kirva::sndfile {

namespace {

// Any number not listed here gets the generic text, including libsndfile numbers the layer does
// not name.
const char* layer_text(int number) {
    switch (number) {
        case SFE_NO_ERROR: return "No Error.";
        case SFE_MALLOC_FAILED: return "Internal malloc () failed.";
        case SFE_BAD_COMMAND_PARAM: return "Bad parameter passed to function sf_command.";
        case SFE_CMD_HAS_DATA: return "Error : Command fails because file already has audio data.";
        case SFE_KIRVA_NOT_A_FILE: return "Error : not a regular file.";
        case SFE_KIRVA_TOO_MANY_CHUNKS: return "Error : more than 4096 station chunks in the file.";
        case SFE_KIRVA_NOT_STATION_WAV:
            return "Error : not a 16-bit PCM WAV file with a station record before its frames.";
        case SFE_KIRVA_WAV_FULL:
            return "Error : a WAV file holds at most 4 GiB: no more frames fit in this one.";
        default: return "Unspecified internal error.";
    }
}

// libsndfile's text of a failed open lives in one process-wide slot; the layer keeps its own
// per thread, so an open on another thread cannot change the text a caller reads.
thread_local Fault g_last = Fault::none();

}  // namespace

Fault Fault::of(int number) { return Fault{number, layer_text(number)}; }

Fault Fault::system(int saved_errno) {
    return Fault{kSfeSystem, std::string("System error : ") + std::strerror(saved_errno) + "."};
}

void set_last_error(const Fault& fault) { g_last = fault; }
// Copies libsndfile's process-wide open error into this thread's slot, so the text outlives a
// later open on another thread.
void take_libsndfile_error() { g_last = Fault{sf_error(nullptr), sf_strerror(nullptr)}; }
int last_error_number() { return g_last.number; }
const char* last_error_text() {
    // A stored SFE_NO_ERROR always reads as the fixed text, whatever text the Fault carried.
    return g_last.number == SFE_NO_ERROR ? "No Error." : g_last.text.c_str();
}

void ErrorState::begin(Owner owner) {
    owner_ = owner;
    fault_ = Fault::none();
}

void ErrorState::fail(const Fault& fault) {
    // Example: owner Libsndfile, fail(A) makes the owner Layer with A; a later fail(B) keeps A. A
    // none fault is ignored, so passing a successful result changes nothing.
    if (!fault || (owner_ == Owner::Layer && fault_)) return;
    owner_ = Owner::Layer;
    fault_ = fault;
}

int ErrorState::number(SNDFILE* sf) const {
    return owner_ == Owner::Layer ? fault_.number : sf_error(sf);
}

const char* ErrorState::text(SNDFILE* sf) const {
    if (owner_ == Owner::Libsndfile) return sf_strerror(sf);
    return fault_ ? fault_.text.c_str() : "No Error.";
}

}  // namespace kirva::sndfile
