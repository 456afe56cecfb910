// Channel removal and comparison in interleaved 16-bit frames; location codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kirva.h"

namespace {

// ---- kirva_remove_channel_short ---------------------------------------------------------

struct RemoveCase {
    std::vector<short> frames;
    int32_t n_frames;
    int ch;
    int n_chs;
    std::vector<short> expected;  // the whole buffer afterwards, stale tail included
};

class RemoveChannel : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveChannel, CompactsTheOtherChannels) {
    const RemoveCase& c = GetParam();
    std::vector<short> buffer = c.frames;
    kirva_remove_channel_short(buffer.data(), c.n_frames, c.ch, c.n_chs);
    EXPECT_EQ(buffer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveChannel,
    ::testing::Values(
        // Two channels: the first or the second removed.
        RemoveCase{{1, 2, 3, 4, 5, 6}, 3, 1, 2, {2, 4, 6, 4, 5, 6}},
        RemoveCase{{1, 2, 3, 4, 5, 6}, 3, 2, 2, {1, 3, 5, 4, 5, 6}},
        // Three channels: the middle one, and the last of a single frame.
        RemoveCase{{1, 2, 3, 4, 5, 6}, 2, 2, 3, {1, 3, 4, 6, 5, 6}},
        RemoveCase{{1, 2, 3}, 1, 3, 3, {1, 2, 3}}, RemoveCase{{1, 2, 3}, 1, 1, 3, {2, 3, 3}},
        // Four channels over four frames: every block crosses a frame boundary.
        RemoveCase{{10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33, 40, 41, 42, 43},
                   4,
                   3,
                   4,
                   {10, 11, 13, 20, 21, 23, 30, 31, 33, 40, 41, 43, 40, 41, 42, 43}},
        // A single channel leaves nothing useful but must not move anything out of bounds.
        RemoveCase{{7, 8, 9}, 3, 1, 1, {7, 8, 9}},
        // Zero frames change nothing.
        RemoveCase{{1, 2, 3, 4}, 0, 1, 2, {1, 2, 3, 4}},
        // Outside the contract: nothing is touched.
        RemoveCase{{1, 2, 3, 4}, 2, 0, 2, {1, 2, 3, 4}},
        RemoveCase{{1, 2, 3, 4}, 2, 3, 2, {1, 2, 3, 4}},
        RemoveCase{{1, 2, 3, 4}, -2, 1, 2, {1, 2, 3, 4}},
        RemoveCase{{1, 2, 3, 4}, 2, 1, 0, {1, 2, 3, 4}}));

TEST(RemoveChannelLarge, MatchesSampleBySampleCopy) {
    // A larger buffer against the obvious sample-by-sample result, for every channel.
    const int n_chs = 5;
    const int32_t n_frames = 1000;
    for (int ch = 1; ch <= n_chs; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        std::vector<short> buffer(n_frames * n_chs);
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<short>(i * 7 - 3000);
        std::vector<short> expected;
        for (int32_t k = 0; k < n_frames; ++k)
            for (int j = 1; j <= n_chs; ++j)
                if (j != ch) expected.push_back(buffer[k * n_chs + j - 1]);
        kirva_remove_channel_short(buffer.data(), n_frames, ch, n_chs);
        buffer.resize(expected.size());
        EXPECT_EQ(buffer, expected);
    }
}

// The removal as it was first written: one overlap-safe move per run of kept samples.  The
// strided pass must leave every buffer exactly as this did, stale tail included.
void remove_channel_by_moves(short* frames, int32_t n_frames, int ch, int n_chs) {
    if (n_frames <= 0 || n_chs < 1 || ch < 1 || ch > n_chs) return;
    const size_t width = static_cast<size_t>(n_chs);
    const size_t kept = width - 1;
    const size_t offset = static_cast<size_t>(ch - 1);
    const size_t last = static_cast<size_t>(n_frames) - 1;
    short* dest = frames + offset;
    for (size_t k = 0; k < last; ++k) {
        std::memmove(dest, frames + k * width + offset + 1, kept * sizeof(short));
        dest += kept;
    }
    std::memmove(dest, frames + last * width + offset + 1, (width - offset - 1) * sizeof(short));
}

struct Shape {
    int32_t n_frames;  // frames removed from
    int n_chs;
    size_t spare;  // samples beyond the frames, which must stay as they were
};

class RemoveChannelShape : public ::testing::TestWithParam<Shape> {};

TEST_P(RemoveChannelShape, SameAsMoves) {
    // Every channel of each shape: frame counts around the points where the pass changes from
    // single frames to blocks and where a block doubles, widths with and without loops of their
    // own, a buffer longer than its frames.
    const Shape& s = GetParam();
    const size_t size = static_cast<size_t>(std::max(s.n_frames, 0)) * s.n_chs + s.spare;
    for (int ch = 1; ch <= s.n_chs; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        std::vector<short> buffer(size);
        uint32_t noise = 0x9e3779b9u * static_cast<uint32_t>(ch);
        for (short& v : buffer) {
            noise = noise * 1664525u + 1013904223u;
            v = static_cast<short>(noise >> 16);
        }
        std::vector<short> expected = buffer;
        remove_channel_by_moves(expected.data(), s.n_frames, ch, s.n_chs);
        kirva_remove_channel_short(buffer.data(), s.n_frames, ch, s.n_chs);
        ASSERT_EQ(buffer, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RemoveChannelShape,
                         ::testing::Values(Shape{1, 2, 0}, Shape{15, 2, 3}, Shape{16, 2, 0},
                                           Shape{17, 2, 1}, Shape{33, 2, 0}, Shape{4096, 2, 0},
                                           Shape{4097, 2, 5}, Shape{100000, 2, 0}, Shape{2, 3, 0},
                                           Shape{47, 3, 2}, Shape{4096, 3, 0}, Shape{5003, 4, 7},
                                           Shape{31, 4, 0}, Shape{1000, 5, 0}, Shape{777, 8, 3},
                                           Shape{40, 33, 0}, Shape{300, 40, 1}, Shape{3, 1, 4},
                                           Shape{0, 3, 6}, Shape{-5, 2, 4}));

TEST(RemoveChannelDeathTest, NullFrames) {
    EXPECT_DEATH(kirva_remove_channel_short(nullptr, 1, 1, 2), "frames != NULL");
}

// ---- kirva_compare_channel_short --------------------------------------------------------

struct CompareCase {
    const char* name;
    std::vector<short> frames;
    int32_t n_frames;
    int delta;
    int ch1;
    int ch2;
    int n_chs;
    int expected;
};

class CompareChannel : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareChannel, Result) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(
        kirva_compare_channel_short(c.frames.data(), c.n_frames, c.delta, c.ch1, c.ch2, c.n_chs),
        c.expected);
    // The order of the two channels does not matter.
    EXPECT_EQ(
        kirva_compare_channel_short(c.frames.data(), c.n_frames, c.delta, c.ch2, c.ch1, c.n_chs),
        c.expected);
}

const std::vector<short> kTwoChannels = {100, 103, -5, -7, 0, 1};  // differences 3, 2, 1

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareChannel,
    ::testing::Values(CompareCase{"SelfDeltaOne", kTwoChannels, 3, 1, 1, 1, 2, 1},
                      CompareCase{"SelfDeltaZero", kTwoChannels, 3, 0, 2, 2, 2, 0},
                      CompareCase{"SelfDeltaZeroNoFrames", kTwoChannels, 0, 0, 2, 2, 2, 1},
                      CompareCase{"ExactlyDeltaFails", kTwoChannels, 3, 3, 1, 2, 2, 0},
                      CompareCase{"AboveLargestDifference", kTwoChannels, 3, 4, 1, 2, 2, 1},
                      // The first frame passes, the last one differs by exactly delta.
                      CompareCase{"LastFrameAtDelta", {0, 0, 0, 0, 0, 5}, 3, 5, 1, 2, 2, 0},
                      CompareCase{
                          "OnlyCountedFramesCompared", {0, 0, 0, 0, 0, 5}, 2, 5, 1, 2, 2, 1},
                      CompareCase{"NoFrames", kTwoChannels, 0, 0, 1, 2, 2, 1},
                      // 32767 against -32768 differ by 65535: no 16-bit wrap-around.
                      CompareCase{"ExtremesDifferBy65535", {32767, -32768}, 1, 65535, 1, 2, 2, 0},
                      CompareCase{"ExtremesBelowTolerance", {32767, -32768}, 1, 65536, 1, 2, 2, 1},
                      // Three channels; the untouched one differs wildly.
                      CompareCase{"ThreeChannels", {1, 9999, 2, 3, -9999, 3}, 2, 2, 1, 3, 3, 1},
                      // Outside the contract: not the same, nothing read.
                      CompareCase{"ChannelZero", kTwoChannels, 3, 10, 0, 1, 2, 0},
                      CompareCase{"NegativeChannel", kTwoChannels, 3, 10, -1, 2, 2, 0},
                      CompareCase{"NegativeCount", kTwoChannels, -1, 10, 1, 2, 2, 0}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

TEST(CompareChannelDeathTest, Assertions) {
    const short frames[4] = {};
    const char* kText = "frames != NULL && delta >= 0 && ch1 <= n_chs && ch2 <= n_chs";
    EXPECT_DEATH(kirva_compare_channel_short(nullptr, 1, 1, 1, 2, 2), kText);
    EXPECT_DEATH(kirva_compare_channel_short(frames, 1, -1, 1, 2, 2), kText);
    EXPECT_DEATH(kirva_compare_channel_short(frames, 1, 1, 3, 2, 2), kText);
    EXPECT_DEATH(kirva_compare_channel_short(frames, 1, 1, 1, 3, 2), kText);
}

// ---- kirva_is_vmo_location --------------------------------------------------------------

TEST(VmoLocation, Codes) {
    const struct {
        const char* code;
        int expected;
    } cases[] = {
        {"BEABCD", 1},
        {"frxyzw", 1},
        {"FRabcd", 1},
        {"beABcd", 1},
        {"Beabcd", 0},
        {"bEabcd", 0},
        {"BE1234", 0},
        {"BEABC1", 0},
        {"NLABCD", 0},
        {"BEABC", 0},
        {"BEABCDE", 0},
        {"", 0},
        {"BE AB ", 0},
        {"BE\xC4"
         "BCD",
         0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? c.code : "(null)");
        EXPECT_EQ(kirva_is_vmo_location(c.code), c.expected);
    }
}

}  // namespace
