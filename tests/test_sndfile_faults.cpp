// Failures that a real file system cannot be made to give on demand, injected into the layer's
// system calls (this program is linked with --wrap=ftruncate).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"

using namespace kirva::test;

namespace {
// Set only around the close in the test below, so the open and the writes truncate normally.
bool g_fail_truncate = false;
}

// With --wrap=ftruncate, the linker sends every ftruncate call to __wrap_ftruncate, and
// __real_ftruncate reaches the C library's own function.
extern "C" int __real_ftruncate(int fd, off_t length);
extern "C" int __wrap_ftruncate(int fd, off_t length) {
    if (g_fail_truncate) {
        // EIO is what gives the "Input/output error" text expected after the close.
        errno = EIO;
        return -1;
    }
    return __real_ftruncate(fd, length);
}

namespace {

// Truncation fails at close, yet the header and the tail written before it stand. The close
// reports error 2 with the system text, while a reopen still finds all 101 frames and 3 marks.
TEST(Faults, FailedTruncateAtCloseStillGivesTheFinalHeader) {
    TempDir dir;
    const std::string path = dir.file("a.wav");
    SF_INFO format{};
    format.samplerate = 8000;
    format.channels = 1;
    format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    KsfPtr f(ksf_open(path.c_str(), SFM_WRITE, &format));
    ASSERT_TRUE(f) << ksf_strerror(nullptr);
    SF_KIRVA_INFO station = sample_station_info();
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);
    std::vector<int16_t> frames(101);
    // Samples run from -15000 (i = 0) to 15000 (i = 100) in steps of 300, so each frame can be
    // told apart on reading back.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int16_t>(i * 300 - 15000);
    ASSERT_EQ(ksf_writef_short(f.get(), frames.data(), 101), 101);
    std::vector<SF_KIRVA_PULSE> marks = sample_marks(3);
    ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_PULSES, marks.data(), 48), 1);

    g_fail_truncate = true;
    // The flag is cleared straight after the close, so the reopen below truncates nothing and is
    // not affected.
    const int closed = ksf_close(f.release());
    g_fail_truncate = false;
    EXPECT_EQ(closed, 2) << "the failure is reported";
    EXPECT_STREQ(ksf_strerror(nullptr), "System error : Input/output error.");

    // The tail landed, so the header counts the frames and the marks.
    SF_INFO info{};
    KsfPtr r(ksf_open(path.c_str(), SFM_READ, &info));
    ASSERT_TRUE(r) << ksf_strerror(nullptr);
    EXPECT_EQ(info.frames, 101);
    SF_KIRVA_INFO back;
    ASSERT_EQ(ksf_command(r.get(), SFC_GET_KIRVA_INFO, &back, sizeof back), 1);
    EXPECT_EQ(back.n_pulses, 3);
    std::vector<SF_KIRVA_PULSE> got(3);
    ASSERT_EQ(ksf_command(r.get(), SFC_GET_KIRVA_PULSES, got.data(), 48), 1);
    EXPECT_EQ(got[2].time, marks[2].time);
    std::vector<int16_t> samples(101);
    EXPECT_EQ(ksf_readf_short(r.get(), samples.data(), 101), 101);
    EXPECT_EQ(samples, frames);
}

}  // namespace
