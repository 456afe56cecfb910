// Time of a frame and frame of a time on a clock line (kirva_time_of_frame, kirva_frame_at_time).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kirva.h"

namespace {

constexpr KirvaTime kStart = 1364083200000000;  // 2013-03-24T00:00:00Z

// The time of a frame in long double arithmetic, rounded half away from zero: a reference
// that does not share the library's double rounding.
KirvaTime reference(KirvaTime start, long double rate, long double frame) {
    // llroundl rounds halves away from zero, and the long double quotient carries more precision
    // than double, so this reference catches errors in the library's double arithmetic.
    return start + static_cast<KirvaTime>(std::llroundl(frame * 1000000.0L / rate));
}

struct Case {
    const char* name;
    double rate;
    double frame;
    KirvaTime expected;  // -1: the long double reference
};

// The expected time is start + round(frame × 10^6 / rate). At 2 MHz one frame is 0.5 µs, which
// rounds to +1 µs, and frame -1 rounds to -1 µs. Cases with an expected value of -1 use the long
// double reference.
TEST(TimeAxis, TimeOfAFrame) {
    const Case cases[] = {
        {"frame 0 is the start", 48000.0, 0.0, kStart},
        {"one nominal second", 48000.0, 48000.0, kStart + 1000000},
        {"before the first frame", 48000.0, -24000.0, kStart - 500000},
        {"half a frame", 1.0, 0.5, kStart + 500000},
        {"halves round away from zero", 2000000.0, 1.0, kStart + 1},
        {"negative halves too", 2000000.0, -1.0, kStart - 1},
        {"a fast card", 48000.0 * (1 + 480e-6), 48000.0 * 300, -1},
        {"the end of a day at 192 kHz", 192000.0 * (1 + 1e-5), 192000.0 * 86400 - 1, -1},
        {"a fraction late in a day", 48001.104, 4147295999.75, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KirvaTime t = 0;
        // Status 0 means success; the null error address is accepted.
        ASSERT_EQ(kirva_time_of_frame(kStart, c.rate, c.frame, &t, nullptr), 0);
        const KirvaTime want = c.expected >= 0 ? c.expected : reference(kStart, c.rate, c.frame);
        EXPECT_EQ(t, want);
        // And back: the frame at that time is the frame, to the microsecond's worth of frames.
        double f = 0;
        ASSERT_EQ(kirva_frame_at_time(kStart, c.rate, t, &f, nullptr), 0);
        // One microsecond spans rate × 10^-6 frames, so rounding the time can move the frame by
        // half of that; at 48 kHz that is 0.024 frames, plus 10^-6 of slack.
        EXPECT_LE(std::fabs(f - c.frame), 0.5e-6 * c.rate + 1e-6);
    }
}

TEST(TimeAxis, FrameAtATime) {
    double f = 0;
    ASSERT_EQ(kirva_frame_at_time(kStart, 48000.0, kStart + 1500000, &f, nullptr), 0);
    // 1.5 s × 48000 and -2 s × 5512.5 are both exact in double, so exact equality is expected.
    EXPECT_EQ(f, 72000.0);
    ASSERT_EQ(kirva_frame_at_time(kStart, 5512.5, kStart - 2000000, &f, nullptr), 0);
    EXPECT_EQ(f, -11025.0);
}

TEST(TimeAxis, RefusesWhatHasNoTime) {
    struct Refusal {
        const char* name;
        bool time_of;  // which function
        KirvaTime start;
        double rate;
        double frame;
        KirvaTime time;
        // When set, the output pointer is passed as null.
        bool null_out;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Refusal cases[] = {
        {"zero rate", true, kStart, 0.0, 1.0, 0, false, "sample rate"},
        {"negative rate", false, kStart, -48000.0, 0.0, kStart, false, "sample rate"},
        {"NaN rate", true, kStart, NAN, 1.0, 0, false, "sample rate"},
        {"infinite rate", false, kStart, inf, 0.0, kStart, false, "sample rate"},
        {"infinite frame", true, kStart, 48000.0, inf, 0, false, "out of range"},
        {"NaN frame", true, kStart, 48000.0, NAN, 0, false, "out of range"},
        {"beyond 64 bits", true, INT64_MAX - 10, 1.0, 1.0, 0, false, "out of range"},
        {"time too far from start", false, INT64_MIN, 48000.0, 0.0, INT64_MAX, false, "too far"},
        {"no place for the time", true, kStart, 48000.0, 1.0, 0, true, "time is NULL"},
        {"no place for the frame", false, kStart, 48000.0, 0.0, kStart, true, "frame is NULL"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        KirvaError* error = nullptr;
        // Both outputs start at 7, so the test can tell that a failing call stored nothing.
        KirvaTime t = 7;
        double f = 7;
        const int status =
            c.time_of
                ? kirva_time_of_frame(c.start, c.rate, c.frame, c.null_out ? nullptr : &t, &error)
                : kirva_frame_at_time(c.start, c.rate, c.time, c.null_out ? nullptr : &f, &error);
        EXPECT_EQ(status, -1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_ARG);
        EXPECT_NE(std::string(error->message).find(c.message), std::string::npos) << error->message;
        EXPECT_EQ(t, 7);  // nothing stored on failure
        EXPECT_EQ(f, 7);
        // The first error wins, and a null error address is allowed.
        KirvaError* first = error;
        // A second failure leaves the first record in place, and with a null error address it
        // still returns -1.
        EXPECT_EQ(kirva_time_of_frame(kStart, 0.0, 1.0, &t, &error), -1);
        EXPECT_EQ(error, first);
        EXPECT_EQ(kirva_time_of_frame(kStart, 0.0, 1.0, &t, nullptr), -1);
        // The record is freed on every pass, so each case starts again with a null error.
        kirva_free_error(error);
    }
}

}  // namespace
