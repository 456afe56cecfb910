// Time of a frame and frame of a time on a recording's clock line.
//
// A clock line is the pair (start, sample_rate): a timing fit's, or a recording's own record
// when it has no marks.  Every caller that places samples in UTC (the toolbox's cut, the
// Python package's archive) goes through these two functions, so they all agree to the
// microsecond on where a frame lies.
//
// A day at 48 kHz holds 4.1e9 frames and 8.6e10 microseconds: frame * 1e6 stays below 2^53,
// so the product is exact and the one division rounds once; the difference of two times is
// taken in 64-bit integers (checked for overflow) before it becomes a double.
#include <cmath>
#include <cstdint>

#include "error.h"
#include "kirva.h"

namespace {

constexpr double kMicroseconds = 1e6;
// Largest magnitude a double may have and still convert to int64 without overflow.
constexpr double kInt64Limit = 9.2e18;

bool valid_rate(double sample_rate, KirvaError** error) {
    if (std::isfinite(sample_rate) && sample_rate > 0.0) return true;
    error_set(error, KIRVA_ERROR_INVALID_ARG,
              "The sample rate %g is not a positive number of frames per second", sample_rate);
    return false;
}

}  // namespace

extern "C" KIRVA_API int kirva_time_of_frame(KirvaTime start, double sample_rate, double frame,
                                             KirvaTime* time, KirvaError** error) {
    if (!valid_rate(sample_rate, error)) return -1;
    if (time == nullptr) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "time is NULL");
        return -1;
    }
    const double offset = std::round(frame * kMicroseconds / sample_rate);
    int64_t result = 0;
    if (!std::isfinite(offset) || std::fabs(offset) >= kInt64Limit ||
        __builtin_add_overflow(start, static_cast<int64_t>(offset), &result)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "The time of frame %g is out of range", frame);
        return -1;
    }
    *time = result;
    return 0;
}

extern "C" KIRVA_API int kirva_frame_at_time(KirvaTime start, double sample_rate, KirvaTime time,
                                             double* frame, KirvaError** error) {
    if (!valid_rate(sample_rate, error)) return -1;
    if (frame == nullptr) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "frame is NULL");
        return -1;
    }
    int64_t offset = 0;
    if (__builtin_sub_overflow(time, start, &offset)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "The time lies too far from the clock's start");
        return -1;
    }
    *frame = static_cast<double>(offset) * sample_rate / kMicroseconds;
    return 0;
}
