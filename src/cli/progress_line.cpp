#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace kirva_cli {

ProgressLine::ProgressLine(std::string label, int64_t total)
    : label_(std::move(label)),
      total_(total),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      last_(start_) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(int64_t done) {
    if (!terminal_ || total_ <= 0) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200))
        return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r%s %3d%%", label_.c_str(),
                 static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_)));
    std::fflush(stderr);
}

void ProgressLine::finish() {
    if (!shown_) return;
    shown_ = false;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 5, "");
    std::fflush(stderr);
}

}  // namespace kirva_cli
