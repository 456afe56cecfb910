// `kirva repair` as an operator runs it on folders that hold more than a recorder's unfinished
// files: complete station files in the layouts other writers make, user files named like
// journals, hostile journals, FIFOs, files killed before their header landed.  Repair may
// change only what a journal proves unfinished; everything else must stay byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kirva.h"
#include "riff_builder.h"
#include "run_program.h"
#include "station_recording.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kirva::test::Bytes;
using kirva::test::read_file;
using kirva::test::TempDir;
using kirva::test::write_file;
using ::testing::HasSubstr;

constexpr int kChannels = 2;
constexpr double kRate = 8000.0;
constexpr int kFrames = 3 * 8000 + 17;
constexpr KirvaTime kStart = 1364042100000000;

std::string name_in(const TempDir& dir) {
    return dir.file("RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav");
}

// A complete station recording with three marks, written by the library.
std::vector<KirvaPPS> write_station_file(const std::string& path) {
    KirvaFileInfo info = kirva::test::make_station_info(kRate, kChannels);
    const std::vector<KirvaPPS> marks = kirva::test::make_marks(3, kRate, kStart);
    info.n_pps = 0;
    KirvaError* e = nullptr;
    KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, &e);
    EXPECT_NE(f, nullptr);
    const std::vector<short> frames = kirva::test::make_frames(kFrames, kChannels);
    EXPECT_EQ(kirva_write_short(f, frames.data(), kFrames), kFrames);
    EXPECT_EQ(kirva_write_pps(f, marks.data(), 3), 3);
    EXPECT_EQ(kirva_close_file(f), 0);
    return marks;
}

void write_journal(const std::string& path, const std::vector<KirvaPPS>& marks,
                   const std::string& extra = "") {
    std::ofstream out(path + ".journal", std::ios::binary);
    out << "kirva-journal 1\n";
    for (const KirvaPPS& m : marks) out << "pps " << m.position << " " << m.time << "\n";
    out << extra;
}

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

class RepairCli : public ::testing::Test {
protected:
    TempDir dir;
    TempDir logs;
    std::string path = name_in(dir);

    kirva::test::ProgramResult repair(const std::vector<std::string>& targets) {
        std::vector<std::string> args = {KIRVA_PROGRAM, "repair"};
        args.insert(args.end(), targets.begin(), targets.end());
        return kirva::test::run_program(args, logs.file("out"), logs.file("err"));
    }
};

// Complete files in other writers' layouts, with or without a journal beside them: the file
// stays byte for byte; a journal whose marks the file holds goes, any other stays and says so.
TEST_F(RepairCli, CompleteFilesInOtherLayoutsStayByteForByte) {
    struct Case {
        const char* what;
        // Rewrites the library's file into another layout.
        void (*reshape)(Bytes& file);
        int journal;  // 0: none, 1: the file's own marks, 2: one mark more
        int status;
        const char* message;
    };
    auto list_after = [](Bytes& b) {
        const Bytes list = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0};
        b.insert(b.end(), list.begin(), list.end());
        put32(b, 4, static_cast<uint32_t>(b.size() - 8));
    };
    auto riff_off_by_pad = [](Bytes& b) {
        const Bytes list = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0};
        b.insert(b.end(), list.begin(), list.end());
        put32(b, 4, static_cast<uint32_t>(b.size() - 9));  // the pad byte not counted
    };
    auto kir1_after_data = [](Bytes& b) {
        const long at = kirva::test::find_chunk(b, "KIR1", false);
        const size_t size = 8 + le32(b, static_cast<size_t>(at) + 4);
        const Bytes kir1(b.begin() + at, b.begin() + at + static_cast<long>(size));
        b.erase(b.begin() + at, b.begin() + at + static_cast<long>(size));
        b.insert(b.end(), kir1.begin(), kir1.end());
    };
    const std::vector<Case> cases = {
        {"as written", [](Bytes&) {}, 0, 0, "complete, left as it is"},
        {"as written, stale journal", [](Bytes&) {}, 1, 0, "complete, left as it is"},
        {"LIST after KIR2", +list_after, 1, 0, "complete, left as it is"},
        {"RIFF size off by its pad byte", +riff_off_by_pad, 1, 0, "complete, left as it is"},
        {"KIR1 after the data", +kir1_after_data, 1, 0, "complete, left as it is"},
        {"journal with a mark more", [](Bytes&) {}, 2, 1, "holds marks the file lacks"},
        {"KIR1 after the data, no journal", +kir1_after_data, 0, 0, "complete, left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        fs::remove(path + ".journal");
        std::vector<KirvaPPS> marks = write_station_file(path);
        Bytes file = read_file(path);
        c.reshape(file);
        write_file(path, file);
        if (c.journal == 2) marks.push_back({kFrames - 5, kStart + 3'000'000});
        if (c.journal > 0) write_journal(path, marks);
        // Once by its path, once through its folder.
        for (const std::string& target : {path, dir.path().string()}) {
            const auto r = repair({target});
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
            EXPECT_EQ(read_file(path), file) << "the file was changed";
            EXPECT_EQ(fs::exists(path + ".journal"), c.journal == 2);
        }
        // It still reads as a station recording with its marks.
        KirvaFileInfo info{};
        KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_READ, &info, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(info.n_frames, kFrames);
        EXPECT_EQ(info.n_pps, 3);
        kirva_close_file(f);
    }
}

// Files that no journal proves unfinished, or that repair does not understand, are left as
// they are with a reason; journal-named files of other people too.
TEST_F(RepairCli, WhatItDoesNotUnderstandStaysAsItIs) {
    write_station_file(path);
    Bytes complete = read_file(path);
    // Cut short with no journal: no proof that a recorder was writing it.
    Bytes cut(complete.begin(), complete.end() - 100);
    write_file(path, cut);
    auto r = repair({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no journal shows that a recorder was writing it"));
    EXPECT_EQ(read_file(path), cut);
    // In a folder, a file that fails before one that is fine still fails the run.
    const std::string later = dir.file("RAD_BEDOUR_20130323_1239_BEABCD_SYS001.wav");
    write_station_file(later);
    r = repair({dir.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(later + ": complete, left as it is"));
    fs::remove(later);

    // An absurd format (60,773 channels) with a journal.
    Bytes absurd = complete;
    const long fmt = kirva::test::find_chunk(absurd, "fmt ", false);
    absurd[static_cast<size_t>(fmt) + 10] = 0x65;
    absurd[static_cast<size_t>(fmt) + 11] = 0xED;
    write_file(path, absurd);
    write_journal(path, {});
    r = repair({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("impossible format"));
    EXPECT_EQ(read_file(path), absurd);
    EXPECT_TRUE(fs::exists(path + ".journal"));
    fs::remove(path + ".journal");

    // Someone's notes named like a journal, with and without a recording of that name.
    const std::string notes = dir.file("notes.journal");
    std::ofstream(notes) << "my own notes\n";
    r = repair({notes});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kirva::test::read_file_text(notes), "my own notes\n");
    const std::string lone = dir.file("RAD_BEDOUR_20130323_1240_BEABCD_SYS001.wav.journal");
    std::ofstream(lone) << "kirva-journal 1\npps 100 1364042101000000\n";
    r = repair({lone});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no recording beside its journal"));
    EXPECT_TRUE(fs::exists(lone));
}

// A journal given by its own name stands for its recording, which gets every journaled mark.
TEST_F(RepairCli, AJournalNamesItsRecording) {
    KirvaFileInfo info = kirva::test::make_station_info(kRate, kChannels);
    const std::vector<KirvaPPS> marks = kirva::test::make_marks(3, kRate, kStart);
    KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
    ASSERT_NE(f, nullptr);
    const std::vector<short> frames = kirva::test::make_frames(kFrames, kChannels);
    ASSERT_EQ(kirva_write_short(f, frames.data(), kFrames), kFrames);
    ASSERT_EQ(kirva_sync_file(f, nullptr), 0);
    write_journal(path, marks);
    // Killed: the handle is dropped without a close, as a killed process drops it.
    const Bytes left = read_file(path);
    kirva_close_file(f);
    write_file(path, left);
    const auto r = repair({path + ".journal"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("repaired, " + std::to_string(kFrames) + " frames, 3 marks"));
    EXPECT_FALSE(fs::exists(path + ".journal"));
}

// Journals that lie, FIFOs, and files killed before their first frame.
TEST_F(RepairCli, HostileJournalsAndEmptyFiles) {
    KirvaFileInfo info = kirva::test::make_station_info(kRate, kChannels);
    const std::vector<KirvaPPS> marks = kirva::test::make_marks(3, kRate, kStart);
    {
        KirvaFile* f = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
        ASSERT_NE(f, nullptr);
        const std::vector<short> frames = kirva::test::make_frames(kFrames, kChannels);
        ASSERT_EQ(kirva_write_short(f, frames.data(), kFrames), kFrames);
        ASSERT_EQ(kirva_sync_file(f, nullptr), 0);
        const Bytes left = read_file(path);
        kirva_close_file(f);
        write_file(path, left);
    }
    // "frames 0" would cut the recording to nothing: the synced header says otherwise.
    write_journal(path, marks, "frames 0\n");
    auto r = repair({path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::to_string(kFrames) + " frames, 3 marks"));

    // A FIFO named as a journal: no wait, no change.
    const std::string other = dir.file("RAD_BEDOUR_20130323_1236_BEABCD_SYS001.wav");
    fs::copy_file(path, other);
    const Bytes before = read_file(other);
    ASSERT_EQ(mkfifo((other + ".journal").c_str(), 0644), 0);
    const auto t0 = std::chrono::steady_clock::now();
    r = repair({dir.path().string()});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("not a regular file"));
    EXPECT_EQ(read_file(other), before);
    fs::remove(other + ".journal");

    // Killed before a frame landed: an empty file, a header alone.
    const std::string empty = dir.file("RAD_BEDOUR_20130323_1237_BEABCD_SYS001.wav");
    const std::string header = dir.file("RAD_BEDOUR_20130323_1238_BEABCD_SYS001.wav");
    write_file(empty, {});
    write_journal(empty, {});
    Bytes head = kirva::test::RiffBuilder().fmt(1, 2, 48000, 16).raw_chunk("data", 0, {}).bytes();
    ASSERT_EQ(head.size(), 44u);
    write_file(header, head);
    write_journal(header, {});
    for (const std::string& p : {empty, header}) {
        SCOPED_TRACE(p);
        r = repair({p});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("no frame of it reached the disk; removed"));
        EXPECT_FALSE(fs::exists(p));
        EXPECT_FALSE(fs::exists(p + ".journal"));
    }
}

}  // namespace
