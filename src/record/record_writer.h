// The recorder's writer: takes the captured blocks in order, decodes the GPS channel, splits
// the frames into station recordings at UTC boundaries, writes and syncs them, journals their
// marks and completes each one with its own marks and fit.  Runs on its own thread; the capture
// thread never waits for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_common.h"
#include "frame_ring.h"
#include "gps.h"
#include "journal.h"
#include "record_clock.h"
#include "record_options.h"

namespace kirva_cli {

// The list of a day's losses, in its folder beside the recordings.
inline constexpr const char* kLossesName = "lost-frames.csv";

struct RecordSetup {
    RecordOptions options;
    KirvaFileInfo station{};  // the station file's metadata
    int64_t file_length_us = 0;
    int64_t sync_frames = 0;
    uint64_t min_free = 0;  // bytes; 0: no limit
    double nominal = 0;     // frames per second
    KirvaTime clock_start = 0;
    int64_t duration_frames = -1;
};

// What --status reports; the capture thread adds its own counts.
struct RecordCounts {
    std::atomic<int64_t> captured{0};  // frames read or lost by the source
    std::atomic<int64_t> overruns{0};
    std::atomic<int64_t> ring_losses{0};
};

class RecordWriter {
public:
    RecordWriter(RecordSetup setup, RecordCounts& counts);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // False with *error set when the GPS decoder cannot work with the options.
    bool start(std::string* error);
    // One captured block, in order.
    void take(FrameBlock& block);
    // No block came for a while: the status file stays fresh.
    void idle();
    // Closes every file.  The exit status: 0; 1 after a file could not be completed;
    // kExitLost after frames were lost (and every file completed).
    int finish();

private:
    struct File;

    void decode(const FrameBlock& block);
    void write(FrameBlock& block);
    void handle_loss(int64_t lost, bool overrun);
    bool open_file(int64_t first);
    void close_current(bool at_once);
    void complete(File& file);
    bool fit_file(const File& file, KirvaTimingFit& fit) const;
    void sync(File& file);
    void vanished(File& file);
    void note_loss(int64_t at, int64_t frames, const char* cause);
    void retry_unfinished(bool last_chance);
    void watch_gps();
    void disk_full(const std::string& what);
    void rename_by_marks(File& file);
    void distribute_marks();
    void write_status(bool force);
    std::string unique_path(const std::string& folder, const std::string& name) const;
    std::string file_name(KirvaTime start) const;
    void log(const std::string& message) const;

    RecordSetup setup_;
    RecordCounts& counts_;
    int out_channels_;
    RecordClock clock_;
    std::unique_ptr<kirva_recording::ChannelDecoder> decoder_;
    int64_t index_ = 0;                // run frame index of the next frame (lost ones counted)
    int64_t decoder_base_ = 0;         // run index of the decoder's frame 0
    std::vector<KirvaPPS> new_marks_;  // run indexes, not yet given to a file
    std::unique_ptr<File> current_;
    std::vector<std::unique_ptr<File>> closing_;  // waiting for the marks of their last frames
    int64_t marks_delay_frames_;
    int64_t retry_at_ = -1;  // no new file before this run index (full disk, --min-free)
    int64_t disk_lost_ = 0;  // frames dropped while no file could be written
    int64_t disk_lost_from_ = 0;
    bool low_space_logged_ = false;
    std::string state_ = "starting";
    int64_t frames_written_ = 0;
    int64_t frames_lost_ = 0;
    KirvaPPS last_mark_{-1, 0};
    std::string last_mark_file_;
    int64_t last_mark_in_file_ = -1;
    int64_t last_status_ms_ = -1;
    // Closed without their marks (a full disk): the journal's lock stays with them, and the
    // marks that could not be journaled either.
    struct Unfinished {
        std::string path;
        kirva_recording::JournalLock lock;
        std::vector<KirvaPPS> pending;
    };
    std::vector<Unfinished> unfinished_;
    int64_t segment_start_ = 0;  // run index where the clock's marks began (a loss resets it)
    int64_t loss_events_ = 0;
    int64_t files_completed_ = 0;
    std::string gps_note_;   // what the GPS channel shows when it gives no mark
    std::string last_file_;  // name of the file opened last, which a loss follows
    int status_ = kExitOk;
};

}  // namespace kirva_cli
