// Recordings written onto a file system that fills up: every frame that reached the disk stays
// readable, and the failure is still reported.  The file system is a real 64 KiB tmpfs, which
// only root may mount; elsewhere the tests are skipped.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kirva.h"
#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "station_recording.h"
#include "temp_dir.h"

using namespace kirva::test;

namespace {

constexpr int kHeader = 678;  // "RIFF" .. "KIR1" .. "data" of a station recording

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "a 64 KiB tmpfs cannot be mounted here (" << std::strerror(errno)
                         << "); run as root to test a full disk";
        }
        mounted = true;
        struct statvfs st;
        ASSERT_EQ(statvfs(dir.path().c_str(), &st), 0);
        capacity = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
        ASSERT_GT(capacity, kHeader + 4000);
    }
    void TearDown() override {
        if (mounted) {
            EXPECT_EQ(umount(dir.path().c_str()), 0) << std::strerror(errno);
        }
    }

    // Reads every frame with the layer and with bare libsndfile; both must agree.
    std::vector<short> read_back(const std::string& path, int channels) {
        SF_INFO info{};
        KsfPtr f(ksf_open(path.c_str(), SFM_READ, &info));
        EXPECT_TRUE(f) << ksf_strerror(nullptr);
        if (!f) return {};
        EXPECT_EQ(info.channels, channels);
        std::vector<short> frames(static_cast<size_t>(info.frames * channels));
        EXPECT_EQ(ksf_readf_short(f.get(), frames.data(), info.frames), info.frames);
        SF_INFO plain{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &plain);
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (sf != nullptr) {
            EXPECT_EQ(plain.frames, info.frames);
            sf_close(sf);
        }
        return frames;
    }

    TempDir dir;
    bool mounted = false;
    int64_t capacity = 0;
};

// The frames fill the disk but for 1538 bytes; the 600 marks (9608 bytes) do not fit behind
// them.  The close fails, and the file keeps every frame, with no marks.
TEST_F(FullDisk, MarksThatDoNotFitLeaveEveryFrameReadable) {
    const std::string path = dir.file("full.wav");
    const int n_frames = static_cast<int>((capacity - kHeader - 1538) / 2);
    KirvaFileInfo info = make_station_info(8000, 1);
    info.n_pps = 0;
    const std::vector<short> frames = make_frames(n_frames, 1);
    const std::vector<KirvaPPS> marks = make_marks(600, 8000, info.start);

    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, &error);
    ASSERT_NE(file, nullptr) << error->message;
    ASSERT_EQ(kirva_write_short(file, frames.data(), n_frames), n_frames);
    ASSERT_EQ(kirva_write_pps(file, marks.data(), 600), 600);
    EXPECT_EQ(kirva_close_file(file), -1) << "the marks did not reach the disk";
    EXPECT_STREQ(ksf_strerror(nullptr), "System error : No space left on device.");

    KirvaFileInfo back{};
    file = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &back, &error);
    ASSERT_NE(file, nullptr) << error->message;
    EXPECT_EQ(back.n_frames, n_frames);
    EXPECT_EQ(back.n_pps, 0) << "no count for marks that are not in the file";
    EXPECT_EQ(back.start, info.start);
    std::vector<KirvaPPS> none(1);
    EXPECT_EQ(kirva_read_pps(file, none.data(), 1), -1);
    kirva_close_file(file);
    EXPECT_EQ(read_back(path, 1), frames);
    EXPECT_EQ(read_file(path).size(), static_cast<size_t>(kHeader + 2 * n_frames))
        << "the part of the tail that landed is cut off";
}

// A write that only partly fits reports the whole frames that landed, and the close keeps them.
TEST_F(FullDisk, PartlyWrittenBlockKeepsItsWholeFrames) {
    const struct {
        const char* what;
        int channels;
        bool doubles;  // doubles are converted and written in pieces, not in one write
    } cases[] = {{"mono", 1, false},
                 {"stereo", 2, false},
                 {"three channels", 3, false},
                 {"three channels of doubles", 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("partial.wav");
        const int block = 2 * c.channels;
        const int64_t room = 1538;  // what is left after the first block
        const int first = static_cast<int>((capacity - kHeader - room) / block);
        const int64_t left = capacity - kHeader - int64_t{first} * block;
        const int fits = static_cast<int>(left / block);

        SF_INFO format{};
        format.samplerate = 8000;
        format.channels = c.channels;
        format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        KsfPtr f(ksf_open(path.c_str(), SFM_WRITE, &format));
        ASSERT_TRUE(f) << ksf_strerror(nullptr);
        SF_KIRVA_INFO station = to_layer(make_station_info(8000, c.channels));
        station.n_pulses = 0;
        ASSERT_EQ(ksf_command(f.get(), SFC_SET_KIRVA_INFO, &station, sizeof station), 1);

        const std::vector<short> frames = make_frames(first + 1000 + 10, c.channels);
        auto write = [&](int from, int n) {
            const short* p = frames.data() + static_cast<ptrdiff_t>(from) * c.channels;
            if (!c.doubles) return ksf_writef_short(f.get(), p, n);
            std::vector<double> d(static_cast<size_t>(n * c.channels));
            for (size_t i = 0; i < d.size(); ++i)
                d[i] = p[i] / 32767.0;  // libsndfile scales doubles by 0x7FFF
            return ksf_writef_double(f.get(), d.data(), n);
        };
        ASSERT_EQ(write(0, first), first);
        EXPECT_EQ(write(first, 1000), fits) << "whole frames that landed";
        EXPECT_EQ(ksf_error(f.get()), 2);
        EXPECT_STREQ(ksf_strerror(f.get()), "System error : No space left on device.");
        EXPECT_EQ(write(first + fits, 10), 0);
        ksf_close(f.release());

        const std::vector<short> expected(
            frames.begin(), frames.begin() + static_cast<ptrdiff_t>(first + fits) * c.channels);
        EXPECT_EQ(read_back(path, c.channels), expected);
        std::remove(path.c_str());
    }
}

// The library's own calls, as a station tool makes them: the count is the frames that landed.
TEST_F(FullDisk, LibraryReportsTheFramesThatLanded) {
    const std::string path = dir.file("lib.wav");
    const int first = static_cast<int>((capacity - kHeader - 1538) / 2);
    KirvaFileInfo info = make_station_info(8000, 1);
    info.n_pps = 0;
    const std::vector<short> frames = make_frames(first + 1000, 1);
    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, &error);
    ASSERT_NE(file, nullptr) << error->message;
    ASSERT_EQ(kirva_write_short(file, frames.data(), first), first);
    EXPECT_EQ(kirva_write_short(file, frames.data() + first, 1000), 769);
    EXPECT_EQ(kirva_close_file(file), 0) << "nothing is lost at close";
    KirvaFileInfo back{};
    file = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &back, &error);
    ASSERT_NE(file, nullptr) << error->message;
    EXPECT_EQ(back.n_frames, first + 769);
    std::vector<short> got(static_cast<size_t>(first + 769));
    EXPECT_EQ(kirva_read_short(file, got.data(), first + 769), first + 769);
    kirva_close_file(file);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), frames.begin()));
}

}  // namespace
