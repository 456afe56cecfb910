// Errors of the sound-file layer: numbers and texts, the error of the last failed open, and
// the error state of one open file.
#pragma once

#include <sndfile.h>

#include <string>

#include "sndfile_kirva.h"

namespace kirva::sndfile {

inline constexpr int kSfeSystem = 2;  // libsndfile's number for an operating-system error

// A failure of the layer: its number and text.  No failure when `number` is SFE_NO_ERROR.
struct Fault {
    int number = SFE_NO_ERROR;
    std::string text;

    static Fault none() { return {}; }
    static Fault of(int number);           // with the layer's text for the number
    static Fault system(int saved_errno);  // "System error : <strerror>."
    explicit operator bool() const { return number != SFE_NO_ERROR; }
};

// The error of the last failed open (or of a call on an invalid handle), per thread.
void set_last_error(const Fault& fault);
void take_libsndfile_error();  // after libsndfile refused an open or a handle
int last_error_number();
const char* last_error_text();

// Whose error an open file reports.  Every call on the file begins by naming who answers it:
// the layer (its state is cleared to "No Error.") or libsndfile (whose own state then applies).
// A failure of the layer during the call makes the layer's state current; the first one wins.
class ErrorState {
public:
    enum class Owner { Layer, Libsndfile };

    void begin(Owner owner);
    void fail(const Fault& fault);
    int number(SNDFILE* sf) const;
    const char* text(SNDFILE* sf) const;

private:
    Owner owner_ = Owner::Layer;
    Fault fault_;
};

}  // namespace kirva::sndfile
