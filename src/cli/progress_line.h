// A progress line on standard error for long work: shown only on a terminal and only once the
// work has taken more than a second, refreshed a few times a second, erased at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kirva_cli {

class ProgressLine {
public:
    ProgressLine(std::string label, int64_t total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(int64_t done);
    // Erases the line, if one was shown.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    int64_t total_;
    bool terminal_;
    bool shown_ = false;
    Clock::time_point start_, last_;
};

}  // namespace kirva_cli
