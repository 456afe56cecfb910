// A progress line on standard error for long work: shown only when standard error is a
// terminal, only once the work has run for a moment, and erased when it ends.
#pragma once

#include <chrono>
#include <string>

#include "kirva.h"

namespace kirva_cli {

class ProgressLine {
public:
    // `what` names the work ("decoding RAW.wav"); `total` is the frame count (0: unknown).
    ProgressLine(std::string what, KirvaCount total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Frames done so far; cheap to call once per block.
    void update(KirvaCount done);
    // Erases the line (also done by the destructor).
    void finish();

private:
    std::string what_;
    KirvaCount total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace kirva_cli
