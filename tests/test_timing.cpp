// The timing fit over a PPS table: rate, start, residuals, outliers, gaps and order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kirva.h"

namespace {

constexpr KirvaTime kStart = 1704067200000000;  // 2024-01-01T00:00:00Z

// One mark a second from second `first`, at the frame a clock of `rate` puts it on.
std::vector<KirvaPPS> exact_marks(double rate, long n, KirvaTime start = kStart,
                                  double first_frame = 0.0) {
    std::vector<KirvaPPS> marks;
    for (long k = 0; k < n; ++k)
        marks.push_back({static_cast<KirvaCount>(std::llround(first_frame + k * rate)),
                         start + k * 1000000});
    return marks;
}

struct Fit {
    int status;
    KirvaTimingFit fit;
    std::vector<double> residuals;
    std::vector<unsigned char> flags;
};

Fit fit(const std::vector<KirvaPPS>& marks, double nominal) {
    Fit f{};
    f.residuals.assign(marks.size(), -1.0);
    f.flags.assign(marks.size(), 99);
    KirvaError* error = nullptr;
    f.status = kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()), nominal, &f.fit,
                             f.residuals.data(), f.flags.data(), &error);
    EXPECT_EQ(f.status == 0, error == nullptr);
    if (error != nullptr) kirva_free_error(error);
    return f;
}

TEST(TimingFit, ADayAt48kHzFitsToAMicrohertz) {
    // 24 hours at 48 kHz, 23 ppm fast: positions beyond 2^32 and times near 2^51 microseconds.
    const double rate = 48000.0 * (1 + 23e-6);
    const Fit f = fit(exact_marks(rate, 86401), 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_NEAR(f.fit.sample_rate, rate, 1e-6);
    EXPECT_NEAR(f.fit.ppm, 23.0, 1e-4);
    EXPECT_NEAR(static_cast<double>(f.fit.start - kStart), 0.0, 1.0);
    EXPECT_EQ(f.fit.n_used, 86401);
    EXPECT_EQ(f.fit.n_outliers + f.fit.n_out_of_order + f.fit.n_missing, 0);
    // Rounding positions to whole frames leaves at most half a period (10.4 us).
    EXPECT_LE(f.fit.residual_max, 0.5e6 / 48000 + 0.01);
    EXPECT_GT(f.fit.residual_rms, 0.0);
    EXPECT_LT(f.fit.residual_rms, f.fit.residual_max);
}

TEST(TimingFit, StartIsFrameZeroOfTheLine) {
    // The first mark 0.25 s into the recording: frame 0 lies a quarter second before it.
    // Marks fall on whole frames (a period is 181 us), which bounds what the line can know.
    const Fit f = fit(exact_marks(5512.5, 600, kStart, 0.25 * 5512.5), 5512.5);
    ASSERT_EQ(f.status, 0);
    EXPECT_NEAR(static_cast<double>(f.fit.start - (kStart - 250000)), 0.0, 0.5e6 / 5512.5);
    EXPECT_NEAR(f.fit.sample_rate, 5512.5, 1e-4);
    EXPECT_NEAR(f.fit.ppm, 0.0, 1e-3);
}

TEST(TimingFit, GapsOutliersAndDisorderAreCountedAndSetAside) {
    std::vector<KirvaPPS> marks = exact_marks(48000.0, 600);
    marks.erase(marks.begin() + 100);                      // second 100 missing
    marks[99].time += 1000000;                             // second 99 claims to be 100
    marks.erase(marks.begin() + 300, marks.begin() + 303);  // seconds 301 to 303 missing
    marks[51].position += 4800;                            // a mark a tenth of a second late
    marks.insert(marks.begin() + 400, marks[398]);         // a repeated mark
    const Fit f = fit(marks, 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.fit.n_marks, 597);
    EXPECT_EQ(f.fit.n_out_of_order, 1);
    EXPECT_EQ(f.flags[400], KIRVA_MARK_OUT_OF_ORDER);
    EXPECT_EQ(f.fit.n_outliers, 2);
    EXPECT_EQ(f.flags[99], KIRVA_MARK_OUTLIER);
    EXPECT_EQ(f.flags[51], KIRVA_MARK_OUTLIER);
    EXPECT_NEAR(f.residuals[99], 1e6, 1.0);
    EXPECT_NEAR(f.residuals[51], -1e5, 1.0);
    EXPECT_EQ(f.fit.n_used, 597 - 3);
    // Seconds 99 and 100, 51, and 301 to 303 have no used mark.
    EXPECT_EQ(f.fit.n_missing, 6);
    // The line itself is untouched by what was set aside.
    EXPECT_NEAR(f.fit.sample_rate, 48000.0, 1e-6);
    EXPECT_EQ(f.fit.start, kStart);
    EXPECT_LT(f.fit.residual_max, 1.0);
    EXPECT_EQ(f.flags[0], KIRVA_MARK_USED);
}

TEST(TimingFit, JitterWithinAFramePeriodIsNoOutlier) {
    std::vector<KirvaPPS> marks = exact_marks(8000.0, 200);
    for (size_t k = 0; k < marks.size(); k += 3) marks[k].position += 1;  // one frame = 125 us
    const Fit f = fit(marks, 8000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.fit.n_outliers, 0);
    EXPECT_EQ(f.fit.n_used, 200);
}

TEST(TimingFit, RefusesWhatCannotBeFitted) {
    const std::vector<KirvaPPS> two = exact_marks(48000.0, 2);
    const std::vector<KirvaPPS> same_time = {{0, kStart}, {48000, kStart}};
    struct Case {
        const char* name;
        std::vector<KirvaPPS> marks;
        double nominal;
    } cases[] = {
        {"no marks", {}, 48000.0},
        {"one mark", {two[0]}, 48000.0},
        {"second mark out of order", same_time, 48000.0},
        {"zero rate", two, 0.0},
        {"NaN rate", two, NAN},
        {"negative rate", two, -48000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KirvaTimingFit out;
        KirvaError* error = nullptr;
        EXPECT_EQ(kirva_fit_pps(c.marks.data(), static_cast<KirvaCount>(c.marks.size()), c.nominal,
                                &out, nullptr, nullptr, &error),
                  -1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_ARG);
        kirva_free_error(error);
    }
    KirvaError* error = nullptr;
    EXPECT_EQ(kirva_fit_pps(two.data(), 2, 48000.0, nullptr, nullptr, nullptr, &error), -1);
    ASSERT_NE(error, nullptr);
    kirva_free_error(error);
    // Two marks are enough, and a null error address is allowed.
    KirvaTimingFit out;
    EXPECT_EQ(kirva_fit_pps(two.data(), 2, 48000.0, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(out.sample_rate, 48000.0);
}

}  // namespace
