// The timing fit over a PPS table: rate, start, residuals, outliers, gaps and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kirva.h"

namespace {

constexpr KirvaTime kStart = 1704067200000000;  // 2024-01-01T00:00:00Z

// One mark a second from second `first`, at the frame a clock of `rate` puts it on.
std::vector<KirvaPPS> exact_marks(double rate, long n, KirvaTime start = kStart,
                                  double first_frame = 0.0) {
    std::vector<KirvaPPS> marks;
    for (long k = 0; k < n; ++k)
        marks.push_back(
            {static_cast<KirvaCount>(std::llround(first_frame + k * rate)), start + k * 1000000});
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
    marks.erase(marks.begin() + 100);                       // second 100 missing
    marks[99].time += 1000000;                              // second 99 claims to be 100
    marks.erase(marks.begin() + 300, marks.begin() + 303);  // seconds 301 to 303 missing
    marks[51].position += 4800;                             // a mark a tenth of a second late
    marks.insert(marks.begin() + 400, marks[398]);          // a repeated mark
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
    // Seconds 100 and 301 to 303 have no pulse, and 51's pulse is a tenth of a second off;
    // second 99 has its pulse, only its label is wrong.
    EXPECT_EQ(f.fit.n_missing, 5);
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

// Glitches as GPS receivers make them, on a minute and on an hour of marks from a sound card
// 23 ppm fast: each must leave the rate as a clean table gives it, set aside exactly the
// marks that are wrong, and count as missing only the seconds that have no pulse.
TEST(TimingFit, ReceiverGlitchesNeitherMoveTheRateNorCountAsMissing) {
    constexpr KirvaTime kSecond = 1000000, kHour = 3600 * kSecond, kDay = 24 * kHour;
    constexpr KirvaTime kRollover = 1024 * 7 * kDay;
    const double rate = 48000.0 * (1 + 23e-6);
    using Marks = std::vector<KirvaPPS>;
    struct Case {
        const char* name;
        long n;
        std::function<void(Marks&)> glitch;
        KirvaCount outliers, out_of_order, missing;
    };
    const Case cases[] = {
        {"third mark an hour ahead", 60, [](Marks& m) { m[2].time += kHour; }, 1, 0, 0},
        {"one mark an hour behind", 60, [](Marks& m) { m[40].time -= kHour; }, 1, 0, 0},
        {"one mark a day ahead", 3600, [](Marks& m) { m[1800].time += kDay; }, 1, 0, 0},
        {"first mark a day ahead", 3600, [](Marks& m) { m[0].time += kDay; }, 1, 0, 0},
        {"last mark a day behind", 60, [](Marks& m) { m.back().time -= kDay; }, 1, 0, 0},
        {"first mark an hour behind", 60, [](Marks& m) { m[0].time -= kHour; }, 1, 0, 0},
        {"last mark an hour ahead", 60, [](Marks& m) { m.back().time += kHour; }, 1, 0, 0},
        {"a date 1024 weeks back", 60, [](Marks& m) { m[25].time -= kRollover; }, 1, 0, 0},
        {"every date 1024 weeks back after a run of good ones", 60,
         [](Marks& m) {
             for (size_t k = 45; k < m.size(); ++k) m[k].time -= kRollover;
         },
         15, 0, 0},
        {"a run of five stale times", 60,
         [](Marks& m) {
             for (int k = 20; k < 25; ++k) m[k].time = m[19].time;
         },
         0, 5, 0},
        {"two labels swapped", 60, [](Marks& m) { std::swap(m[30].time, m[31].time); }, 2, 0, 0},
        {"two bursts labelled 5 s ahead", 60,
         [](Marks& m) {
             m[10].time += 5 * kSecond;
             m[30].time += 5 * kSecond;
         },
         2, 0, 0},
        {"one position of 1e12", 60, [](Marks& m) { m[7].position = 1000000000000; }, 1, 0, 1},
        {"positions at both ends of 64 bits", 60,
         [](Marks& m) {
             m[3].position = INT64_MIN;
             m[50].position = INT64_MAX;
             m[51].time = INT64_MIN;
         },
         3, 0, 2},
        {"a mark stored twice and a second without a pulse", 60,
         [](Marks& m) {
             m.erase(m.begin() + 12);
             m.insert(m.begin() + 30, m[29]);
         },
         0, 1, 1},
        {"an hour-ahead label next to a second without a pulse", 60,
         [](Marks& m) {
             m.erase(m.begin() + 12);
             m[12].time += kHour;
         },
         1, 0, 1},
        {"the table out of position order", 60,
         [](Marks& m) {
             std::reverse(m.begin(), m.end());
             m[5].time += kDay;
         },
         1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Marks marks = exact_marks(rate, c.n, kStart, 4800.0);
        const Fit clean = fit(marks, 48000.0);
        ASSERT_EQ(clean.status, 0);
        c.glitch(marks);
        const Fit f = fit(marks, 48000.0);
        ASSERT_EQ(f.status, 0);
        // Whole-frame positions put a clean minute within some 0.005 Hz of the true rate.
        EXPECT_NEAR(f.fit.sample_rate, rate, 0.02);
        EXPECT_NEAR(f.fit.sample_rate, clean.fit.sample_rate, 0.02);
        EXPECT_NEAR(f.fit.ppm, 23.0, 0.4);
        EXPECT_NEAR(static_cast<double>(f.fit.start - (kStart - 100000)), 0.0, 50.0);
        EXPECT_EQ(f.fit.n_outliers, c.outliers);
        EXPECT_EQ(f.fit.n_out_of_order, c.out_of_order);
        EXPECT_EQ(f.fit.n_missing, c.missing);
        EXPECT_EQ(f.fit.n_used, f.fit.n_marks - c.outliers - c.out_of_order);
        EXPECT_LT(f.fit.residual_max, 0.5e6 / 48000 + 1.0);
    }
}

TEST(TimingFit, JitterAndSingleFrameMovesAreNoOutliers) {
    // 200 us of Gaussian jitter on 10,000 marks: the largest lies near 4 standard deviations,
    // inside the five that make an outlier.
    std::mt19937_64 random(17);
    std::normal_distribution<double> jitter(0.0, 200e-6 * 48000.0);
    std::vector<KirvaPPS> marks = exact_marks(48000.0, 10000);
    for (KirvaPPS& m : marks) m.position += std::llround(jitter(random));
    Fit f = fit(marks, 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.fit.n_outliers, 0);
    EXPECT_EQ(f.fit.n_missing, 0);
    EXPECT_NEAR(f.fit.residual_rms, 200.0, 10.0);
    EXPECT_NEAR(f.fit.sample_rate, 48000.0, 0.01);

    // Marks exactly a second apart, a few moved by one frame either way.
    marks = exact_marks(48000.0, 600);
    for (size_t k : {3, 77, 200, 201, 599}) marks[k].position += k % 2 == 0 ? 1 : -1;
    f = fit(marks, 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.fit.n_outliers, 0);
    EXPECT_EQ(f.fit.n_used, 600);
}

TEST(TimingFit, RefusesMarksThatGiveNoTrustworthyRate) {
    std::vector<KirvaPPS> good = exact_marks(48000.0, 30);
    std::vector<KirvaPPS> mostly_wrong = good;
    for (size_t k = 0; k < mostly_wrong.size(); ++k)
        if (k % 3 != 0) mostly_wrong[k].time += static_cast<KirvaTime>(k * k) * 7919000;
    struct Case {
        const char* name;
        std::vector<KirvaPPS> marks;
        double nominal;
        std::string reason;
    } cases[] = {
        {"another card's rate", good, 44100.0, "No two marks show a plausible rate"},
        {"a rate 0.15 % off", exact_marks(48000.0 * 1.0015, 30), 48000.0, "within 1000 ppm"},
        {"two of three marks wrong", mostly_wrong, 48000.0, "Only 10 of 30 marks agree"},
        {"two marks a second apart labelled two seconds apart",
         {good[0], {good[1].position, good[1].time + 1000000}},
         48000.0,
         "plausible rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KirvaTimingFit out;
        std::vector<unsigned char> flags(c.marks.size(), 99);
        KirvaError* error = nullptr;
        EXPECT_EQ(kirva_fit_pps(c.marks.data(), static_cast<KirvaCount>(c.marks.size()), c.nominal,
                                &out, nullptr, flags.data(), &error),
                  -1);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->message).find(c.reason), std::string::npos) << error->message;
        kirva_free_error(error);
    }
    // What the refused fit found is still described: a third of the marks on one line.
    std::vector<unsigned char> flags(mostly_wrong.size(), 99);
    KirvaTimingFit out;
    ASSERT_EQ(kirva_fit_pps(mostly_wrong.data(), 30, 48000.0, &out, nullptr, flags.data(), nullptr),
              -1);
    EXPECT_EQ(out.n_used, 10);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), KIRVA_MARK_USED), 10);
    EXPECT_NEAR(out.sample_rate, 48000.0, 1e-6);
}

TEST(TimingFit, NominalRateIsTheStandardRateNearTheStatedOne) {
    const struct {
        double stated, nominal;
    } cases[] = {
        {48001.104, 48000}, {47952.1, 48000},     {48048.0, 48000}, {48048.1, 48048.1},
        {44100.0, 44100},   {44120.0, 44100},     {8000.5, 8000},   {11025.0, 11025},
        {191900.0, 192000}, {176400.2, 176400},   {5512.5, 5512.5}, {12000.0, 12000},
        {0.0, 0.0},         {-48000.0, -48000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stated);
        EXPECT_EQ(kirva_nominal_rate(c.stated), c.nominal);
    }
    EXPECT_TRUE(std::isnan(kirva_nominal_rate(NAN)));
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
