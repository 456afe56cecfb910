// Syncing a recording being written, its marks journal, and completing it after its writer
// stopped: the states a crash can leave, made by copying the file at chosen moments.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kirva.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kirva::test::TempDir;

constexpr int kChannels = 2;

KirvaFileInfo station_record() {
    KirvaFileInfo info{};
    info.version = 3;
    info.n_channels = kChannels;
    info.sample_rate = 48000.25;
    info.start = 1364042100000000;
    info.antenna_id = 1;
    std::strcpy(info.beacon_code, "BEDOUR");
    std::strcpy(info.station_code, "BEABCD");
    return info;
}

std::vector<short> frames(int n, int from) {
    std::vector<short> v(static_cast<size_t>(n) * kChannels);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>((from * kChannels + i) * 7);
    return v;
}

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Read {
    KirvaFileInfo info{};
    std::vector<short> frames;
    std::vector<KirvaPPS> marks;
};

Read read_back(const std::string& path) {
    Read r;
    KirvaError* e = nullptr;
    KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &r.info, &e);
    EXPECT_NE(f, nullptr) << (e != nullptr ? e->message : "");
    if (f == nullptr) return r;
    r.frames.resize(static_cast<size_t>(r.info.n_frames) * kChannels);
    EXPECT_EQ(kirva_read_short(f, r.frames.data(), static_cast<int32_t>(r.info.n_frames)),
              r.info.n_frames);
    r.marks.resize(static_cast<size_t>(r.info.n_pps));
    if (r.info.n_pps > 0) {
        EXPECT_EQ(kirva_read_pps(f, r.marks.data(), static_cast<int32_t>(r.info.n_pps)),
                  r.info.n_pps);
    }
    kirva_close_file(f);
    return r;
}

class RepairTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav");
    std::string crashed = dir.file("crashed.wav");
    KirvaFileInfo info = station_record();
    const std::vector<KirvaPPS> marks = {
        {100, 1364042101000000}, {48100, 1364042102000000}, {96100, 1364042103000000}};

    // A file being written: 100000 frames, synced, the first two marks journaled, then 20000
    // frames more and half a frame: what a killed recorder leaves.
    void crash_while_writing() {
        KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
        ASSERT_NE(f, nullptr);
        const std::vector<short> a = frames(100000, 0);
        ASSERT_EQ(kirva_write_short(f, a.data(), 100000), 100000);
        KirvaError* e = nullptr;
        ASSERT_EQ(kirva_sync_file(f, &e), 0);
        ASSERT_EQ(kirva_append_journal(crashed.c_str(), nullptr, marks.data(), 2, &e), 0);
        // Right after a sync the file is a complete recording of what it has.
        fs::copy_file(path, dir.file("synced.wav"));
        const std::vector<short> b = frames(20000, 100000);
        ASSERT_EQ(kirva_write_short(f, b.data(), 20000), 20000);
        fs::copy_file(path, crashed);
        kirva_close_file(f);
        std::ofstream(crashed, std::ios::app | std::ios::binary).write("\x01\x02", 2);
    }
};

TEST_F(RepairTest, SyncedFileOpensWithEverySyncedFrame) {
    crash_while_writing();
    const Read r = read_back(dir.file("synced.wav"));
    EXPECT_EQ(r.info.n_frames, 100000);
    EXPECT_EQ(r.info.sample_rate, 48000.25);
    EXPECT_EQ(r.info.n_pps, 0);
    EXPECT_EQ(r.frames, frames(100000, 0));
}

TEST_F(RepairTest, RepairKeepsEveryWholeFrameAndTheJournaledMarks) {
    crash_while_writing();
    KirvaCount n_frames = 0, n_pps = 0;
    KirvaError* e = nullptr;
    ASSERT_EQ(kirva_repair_file(crashed.c_str(), nullptr, &n_frames, &n_pps, &e), 1)
        << (e != nullptr ? e->message : "");
    EXPECT_EQ(n_frames, 120000);
    EXPECT_EQ(n_pps, 2);
    EXPECT_FALSE(fs::exists(crashed + ".journal"));
    const Read r = read_back(crashed);
    EXPECT_EQ(r.info.n_frames, 120000);
    std::vector<short> all = frames(100000, 0);
    const std::vector<short> b = frames(20000, 100000);
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(r.frames, all);
    ASSERT_EQ(r.marks.size(), 2u);
    EXPECT_EQ(r.marks[1].position, marks[1].position);
    EXPECT_EQ(r.marks[1].time, marks[1].time);
    // A second run leaves it as it is.
    const std::string before = bytes_of(crashed);
    EXPECT_EQ(kirva_repair_file(crashed.c_str(), nullptr, &n_frames, &n_pps, &e), 0);
    EXPECT_EQ(bytes_of(crashed), before);
    EXPECT_EQ(n_pps, 2);
}

TEST_F(RepairTest, AnInterruptedRepairFinishesWithTheSameFrames) {
    crash_while_writing();
    // The first repair settled the frames in the journal and had written part of the tail
    // when it was stopped.
    std::ofstream(crashed + ".journal", std::ios::app) << "frames 110000\n";
    std::ofstream(crashed, std::ios::app | std::ios::binary).write("KIR2\x20\x00", 6);
    KirvaCount n_frames = 0, n_pps = 0;
    ASSERT_EQ(kirva_repair_file(crashed.c_str(), nullptr, &n_frames, &n_pps, nullptr), 1);
    EXPECT_EQ(n_frames, 110000);
    const Read r = read_back(crashed);
    EXPECT_EQ(r.info.n_frames, 110000);
    EXPECT_EQ(r.marks.size(), 2u);
}

TEST_F(RepairTest, TornJournalLineAndMarksBeyondTheFramesAreLeftOut) {
    crash_while_writing();
    ASSERT_EQ(kirva_append_journal(crashed.c_str(), nullptr, &marks[2], 1, nullptr), 0);
    std::ofstream(crashed + ".journal", std::ios::app) << "pps 999999 13640";  // torn
    // The third mark lies beyond the frames on disk once they are cut to 90000.
    fs::resize_file(crashed, fs::file_size(crashed) - 2 - 30000 * 4);
    KirvaCount n_frames = 0, n_pps = 0;
    ASSERT_EQ(kirva_repair_file(crashed.c_str(), nullptr, &n_frames, &n_pps, nullptr), 1);
    EXPECT_EQ(n_frames, 90000);
    EXPECT_EQ(n_pps, 2);
}

TEST_F(RepairTest, CompleteRecordingsAndOtherFiles) {
    KirvaFile* f = nullptr;
    // A recording without marks (no GPS) has no "KIR2" at all and is complete as well.
    for (const int n_marks : {1, 0}) {
        SCOPED_TRACE(n_marks);
        f = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
        ASSERT_NE(f, nullptr);
        const std::vector<short> a = frames(1000, 0);
        ASSERT_EQ(kirva_write_short(f, a.data(), 1000), 1000);
        ASSERT_EQ(kirva_write_pps(f, marks.data(), n_marks), n_marks);
        ASSERT_EQ(kirva_close_file(f), 0);
        const std::string before = bytes_of(path);
        KirvaCount n_frames = 0, n_pps = 0;
        KirvaError* e = nullptr;
        EXPECT_EQ(kirva_repair_file(path.c_str(), nullptr, &n_frames, &n_pps, &e), 0)
            << (e != nullptr ? e->message : "");
        if (e != nullptr) kirva_free_error(e);
        EXPECT_EQ(bytes_of(path), before);
        EXPECT_EQ(n_frames, 1000);
        EXPECT_EQ(n_pps, n_marks);
    }

    const std::string text = dir.file("notes.wav");
    std::ofstream(text) << "not a recording";
    KirvaError* e = nullptr;
    EXPECT_EQ(kirva_repair_file(text.c_str(), nullptr, nullptr, nullptr, &e), -1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, KIRVA_ERROR_SYSTEM);
    EXPECT_NE(std::string(e->message).find("not a RIFF WAVE file"), std::string::npos)
        << e->message;
    kirva_free_error(e);

    // A file opened for reading cannot be synced.
    KirvaFileInfo read_info{};
    f = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &read_info, nullptr);
    ASSERT_NE(f, nullptr);
    e = nullptr;
    EXPECT_EQ(kirva_sync_file(f, &e), -1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, KIRVA_ERROR_INVALID_ARG);
    kirva_free_error(e);
    kirva_close_file(f);
}

}  // namespace

namespace {

// The edges of "inside the frames", through the C interface: of marks at 47,999, 48,000 and
// 48,001 in a recording of 48,000 frames only the first is kept; a complete file whose journal
// holds its own marks keeps every byte, and only the journal goes.
TEST(RepairEdges, MarksAtTheLastFrameAndACompleteFileWithItsOwnJournal) {
    TempDir dir;
    const std::string path = dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav");
    KirvaFileInfo info = station_record();
    KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
    ASSERT_NE(f, nullptr);
    const std::vector<short> a = frames(48000, 0);
    ASSERT_EQ(kirva_write_short(f, a.data(), 48000), 48000);
    ASSERT_EQ(kirva_sync_file(f, nullptr), 0);
    const std::vector<KirvaPPS> edge = {
        {47999, 1364042101000000}, {48000, 1364042102000000}, {48001, 1364042103000000}};
    ASSERT_EQ(kirva_append_journal(path.c_str(), nullptr, edge.data(), 3, nullptr), 0);
    const std::string left = bytes_of(path);
    kirva_close_file(f);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << left;
    KirvaCount n_frames = 0, n_pps = 0;
    ASSERT_EQ(kirva_repair_file(path.c_str(), nullptr, &n_frames, &n_pps, nullptr), 1);
    EXPECT_EQ(n_frames, 48000);
    EXPECT_EQ(n_pps, 1);
    const Read r = read_back(path);
    ASSERT_EQ(r.marks.size(), 1u);
    EXPECT_EQ(r.marks[0].position, 47999);
    EXPECT_EQ(r.frames, a);

    // Now complete, with a journal of its own mark beside it again.
    const std::string complete = bytes_of(path);
    ASSERT_EQ(kirva_append_journal(path.c_str(), nullptr, edge.data(), 1, nullptr), 0);
    ASSERT_EQ(kirva_repair_file(path.c_str(), nullptr, &n_frames, &n_pps, nullptr), 0);
    EXPECT_EQ(bytes_of(path), complete);
    EXPECT_FALSE(fs::exists(path + ".journal"));
    EXPECT_EQ(n_frames, 48000);
    EXPECT_EQ(n_pps, 1);
}

}  // namespace
