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

struct FitExt {
    int status;
    KirvaTimingFitExt fit;
    std::vector<double> residuals;
    std::vector<unsigned char> flags;
    std::string error;
};

FitExt fit_ext(const std::vector<KirvaPPS>& marks, double nominal) {
    FitExt f{};
    f.residuals.assign(marks.size(), -1.0);
    f.flags.assign(marks.size(), 99);
    KirvaError* error = nullptr;
    f.status = kirva_fit_pps_ext(marks.data(), static_cast<KirvaCount>(marks.size()), nominal,
                                 &f.fit, f.residuals.data(), f.flags.data(), &error);
    EXPECT_EQ(f.status == 0, error == nullptr);
    if (error != nullptr) {
        f.error = error->message;
        kirva_free_error(error);
    }
    return f;
}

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

// A pulse in its place is present whatever its label says: a wrong label, a stale one, a
// short capture.  Only seconds without any pulse are missing.
TEST(TimingFit, APresentPulseIsNeverMissing) {
    constexpr KirvaTime kSecond = 1000000, kHour = 3600 * kSecond;
    using Marks = std::vector<KirvaPPS>;
    struct Case {
        const char* name;
        Marks marks;
        KirvaCount used, outliers, out_of_order, missing;
    };
    auto changed = [](Marks m, const std::function<void(Marks&)>& change) {
        change(m);
        return m;
    };
    const Marks ten = exact_marks(48000.0, 10);
    const Case cases[] = {
        {"ten marks, the sixth an hour late", changed(ten, [](Marks& m) { m[5].time += kHour; }), 9,
         1, 0, 0},
        {"three marks, a stale label 10 frames late",
         {{0, kStart}, {48010, kStart}, {96000, kStart + 2 * kSecond}},
         2,
         0,
         1,
         0},
        {"a stale run whose pulses wander by 20 frames",
         changed(exact_marks(48000.0, 60),
                 [](Marks& m) {
                     for (int k = 20; k < 30; ++k) {
                         m[k].time = m[19].time;
                         m[k].position += k % 2 == 0 ? 20 : -20;
                     }
                 }),
         50, 0, 10, 0},
        {"garbage labels on a jittery capture",
         changed(exact_marks(48000.0, 40),
                 [](Marks& m) {
                     for (int k : {3, 11, 12, 30}) m[k].time = 977 * kSecond * k + 12345;
                     for (size_t k = 0; k < m.size(); k += 2) m[k].position += 3;
                 }),
         36, 4, 0, 0},
        {"a pulse 0.1 s off is none, the hour-late one is",
         changed(ten,
                 [](Marks& m) {
                     m[3].position += 4800;
                     m[6].time += kHour;
                 }),
         8, 2, 0, 1},
        // 20 marks, then 25 that repeat the 20th's time: the repeats are no votes against.
        {"45 marks of which 25 stale",
         changed(exact_marks(48000.0, 45),
                 [](Marks& m) {
                     for (size_t k = 20; k < m.size(); ++k) m[k].time = m[19].time;
                 }),
         20, 0, 25, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fit f = fit(c.marks, 48000.0);
        ASSERT_EQ(f.status, 0);
        EXPECT_EQ(f.fit.n_used, c.used);
        EXPECT_EQ(f.fit.n_outliers, c.outliers);
        EXPECT_EQ(f.fit.n_out_of_order, c.out_of_order);
        EXPECT_EQ(f.fit.n_missing, c.missing);
        EXPECT_NEAR(f.fit.sample_rate, 48000.0, 0.5);
    }
}

std::vector<KirvaPPS> shuffled(std::vector<KirvaPPS> marks, uint32_t seed) {
    std::mt19937 random(seed);
    std::shuffle(marks.begin(), marks.end(), random);
    return marks;
}

// A receiver whose labels jump by whole seconds for good: one rate, an offset per side, the
// start from the side that holds frame 0, and the same answer whatever the order of the table.
TEST(TimingFit, TimeStepsAreFoundAndFittedPerSide) {
    constexpr KirvaTime kSecond = 1000000;
    const double rate = 48000.0 * (1 + 23e-6);
    using Marks = std::vector<KirvaPPS>;
    auto stepped = [&](long n, long from, long to, KirvaTime seconds) {
        Marks m = exact_marks(rate, n, kStart, 4800.0);
        for (long k = from; k < to; ++k) m[static_cast<size_t>(k)].time += seconds * kSecond;
        return m;
    };
    struct Step {
        long mark;  // index of the first mark after the step
        int64_t seconds;
    };
    struct Case {
        const char* name;
        Marks marks;
        std::vector<Step> steps;
        KirvaTime start_offset;  // the fit's start minus that of the unstepped marks
    };
    const Case cases[] = {
        {"the last 90 of 300 one second ahead", stepped(300, 210, 300, 1), {{210, 1}}, 0},
        {"an exact tie, 150 and 150", stepped(300, 150, 300, 1), {{150, 1}}, 0},
        {"the wrong side holds the majority", stepped(100, 40, 100, 2), {{40, 2}}, 0},
        {"GPS time until the offset is learnt", stepped(120, 0, 30, 18), {{30, -18}}, 18 * kSecond},
        {"two seconds back, then forth", stepped(300, 100, 190, -2), {{100, -2}, {190, 2}}, 0},
        {"three marks after a step at the end", stepped(30, 27, 30, 1), {{27, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t seed : {0u, 1u, 2u}) {
            SCOPED_TRACE(seed);
            const Marks marks = seed == 0 ? c.marks : shuffled(c.marks, seed);
            const FitExt f = fit_ext(marks, 48000.0);
            ASSERT_EQ(f.status, 0) << f.error;
            const KirvaTimingFit& r = f.fit.fit;
            EXPECT_EQ(r.n_used, r.n_marks);
            EXPECT_EQ(r.n_outliers + r.n_out_of_order + r.n_missing, 0);
            EXPECT_NEAR(r.sample_rate, rate, 0.05);
            EXPECT_LT(r.residual_max, 0.5e6 / 48000 + 1.0);
            EXPECT_NEAR(static_cast<double>(r.start - (kStart - 100000 + c.start_offset)), 0.0,
                        50.0);
            ASSERT_EQ(f.fit.n_steps, static_cast<KirvaCount>(c.steps.size()));
            for (size_t k = 0; k < c.steps.size(); ++k) {
                const KirvaPPS& after = c.marks[static_cast<size_t>(c.steps[k].mark)];
                EXPECT_EQ(f.fit.steps[k].position, after.position);
                EXPECT_EQ(f.fit.steps[k].seconds, c.steps[k].seconds);
                // The step's time is that frame's on the side of frame 0.
                const KirvaTime expected = kStart + c.steps[k].mark * kSecond + c.start_offset;
                EXPECT_NEAR(static_cast<double>(f.fit.steps[k].time - expected), 0.0, 50.0);
            }
            // The plain call gives the same fit.
            KirvaTimingFit plain;
            ASSERT_EQ(kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()), 48000.0,
                                    &plain, nullptr, nullptr, nullptr),
                      0);
            EXPECT_EQ(plain.start, r.start);
            EXPECT_EQ(plain.sample_rate, r.sample_rate);
        }
    }
}

TEST(TimingFit, RefusesToChooseBetweenLinesThatAreNoStep) {
    // Every other label two seconds ahead: two lines of 50 marks, interleaved.
    std::vector<KirvaPPS> marks = exact_marks(48000.0, 100);
    for (size_t k = 1; k < marks.size(); k += 2) marks[k].time += 2000000;
    for (uint32_t seed : {0u, 5u}) {
        const FitExt f = fit_ext(seed == 0 ? marks : shuffled(marks, seed), 48000.0);
        EXPECT_EQ(f.status, -1);
        EXPECT_NE(f.error.find("Two lines of time against position hold 50 marks each"),
                  std::string::npos)
            << f.error;
        EXPECT_EQ(f.fit.n_rival, 50);
    }
    // Steps larger than a minute are wrong dates: set aside, however many.
    marks = exact_marks(48000.0, 100);
    for (size_t k = 70; k < marks.size(); ++k) marks[k].time += 3600 * 1000000LL;
    const FitExt f = fit_ext(marks, 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.fit.n_steps, 0);
    EXPECT_EQ(f.fit.fit.n_outliers, 30);
    EXPECT_EQ(f.fit.n_rival, 30);
}

// Random labels on 51 % of an hour's marks: no other line holds more than a few, so the line
// of the 49 % stands.  A third on one line with nothing against it still does not.
TEST(TimingFit, ALineFarAheadOfAnyOtherStandsWithoutAMajority) {
    const double rate = 48000.0 * (1 - 61e-6);
    std::vector<KirvaPPS> marks = exact_marks(rate, 3600);
    std::mt19937_64 random(3);
    std::uniform_int_distribution<KirvaTime> label(kStart - 86400000000LL, kStart + 86400000000LL);
    std::bernoulli_distribution wrong(0.51);
    KirvaCount n_wrong = 0;
    for (KirvaPPS& m : marks)
        if (wrong(random)) {
            m.time = label(random);
            ++n_wrong;
        }
    ASSERT_GT(n_wrong * 2, 3600);
    const FitExt f = fit_ext(marks, 48000.0);
    ASSERT_EQ(f.status, 0) << f.error;
    EXPECT_EQ(f.fit.fit.n_used, 3600 - n_wrong);
    EXPECT_NEAR(f.fit.fit.ppm, -61.0, 0.001);
    EXPECT_LT(f.fit.n_rival * 10, f.fit.fit.n_used);
    EXPECT_EQ(f.fit.fit.start, kStart);
}

// The standard errors follow the scatter and the span of the marks, and never claim that a
// few whole-frame marks know the rate better than whole frames can.
TEST(TimingFit, StandardErrorsOfRateAndStart) {
    // Two marks: no scatter can be measured.
    FitExt f = fit_ext(exact_marks(48000.0, 2), 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_TRUE(std::isinf(f.fit.ppm_stderr));
    EXPECT_TRUE(std::isinf(f.fit.sample_rate_stderr));
    EXPECT_TRUE(std::isinf(f.fit.start_stderr));
    // Three exact marks: whole frames alone leave some 4 ppm open.
    f = fit_ext(exact_marks(48000.0 * (1 + 2.2e-6), 3), 48000.0);
    ASSERT_EQ(f.status, 0);
    EXPECT_GT(f.fit.ppm_stderr, 1.0);
    EXPECT_NEAR(f.fit.ppm_stderr, 1e6 / 48000 / std::sqrt(12.0) / std::sqrt(2.0), 0.5);
    // An hour with 500 us of Gaussian jitter: sigma / sqrt(sum of squared seconds about the
    // mean) for the rate, sigma * sqrt(1/n + mean^2 / that sum) for the start.
    std::mt19937_64 random(11);
    std::normal_distribution<double> jitter(0.0, 500e-6 * 48000.0);
    std::vector<KirvaPPS> marks = exact_marks(48000.0, 3600, kStart, 48000.0);
    for (KirvaPPS& m : marks) m.position += std::llround(jitter(random));
    f = fit_ext(marks, 48000.0);
    ASSERT_EQ(f.status, 0);
    const double n = 3600, sxx = n * (n * n - 1) / 12, mean = 1 + (n - 1) / 2;
    EXPECT_NEAR(f.fit.ppm_stderr, 500.0 / std::sqrt(sxx), 0.1 * 500.0 / std::sqrt(sxx));
    EXPECT_NEAR(f.fit.sample_rate_stderr, f.fit.ppm_stderr * 0.048, 1e-9);
    const double start_se = 500.0 * std::sqrt(1 / n + mean * mean / sxx);
    EXPECT_NEAR(f.fit.start_stderr, start_se, 0.1 * start_se);
    EXPECT_LT(std::fabs(f.fit.fit.ppm), 4 * f.fit.ppm_stderr);
}

}  // namespace
