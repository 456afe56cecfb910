/*
 * Draws a one-line progress report on standard error, only when it is a terminal: update stays
 * silent for the first 700 ms, then redraws at most every 200 ms, as a percentage when total is
 * above zero and as a frame count otherwise; finish, also run by the destructor, erases a shown
 * line.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace kirva_cli {

namespace {

// Work shorter than this shows no line at all; the line is redrawn at most this often.
constexpr auto kQuiet = std::chrono::milliseconds(700);
constexpr auto kRedraw = std::chrono::milliseconds(200);

}  // namespace

ProgressLine::ProgressLine(std::string what, KirvaCount total)
    : what_(std::move(what)),
      total_(total),
      enabled_(isatty(STDERR_FILENO) == 1),
      started_(std::chrono::steady_clock::now()),
      last_(started_) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(KirvaCount done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // shown_ keeps the redraw limit off the first draw, which waits only for kQuiet.
    if (now - started_ < kQuiet || (shown_ && now - last_ < kRedraw)) return;
    last_ = now;
    if (total_ > 0)
        std::fprintf(
            stderr, "\r\033[Kkirva: %s: %3d%%", what_.c_str(),
            static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_)));
    else
        std::fprintf(stderr, "\r\033[Kkirva: %s: %lld frames", what_.c_str(),
                     static_cast<long long>(done));
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::finish() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace kirva_cli
