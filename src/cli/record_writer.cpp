/*
 * Turns blocks of captured frames into a run of station recordings, each ending at a fixed UTC
 * boundary. `take` first decodes PPS marks from the GPS channel into a clock that maps run indices
 * to time. It then writes the other channels and hands each mark to the file holding its frame. A
 * file gets its journal before it exists; marks reach the journal at each periodic sync and reach
 * the file only in `complete`, which fits them and rewrites the header. A closed file waits in
 * `closing_` until the marks for its last pulses have been heard. Lost frames or disk errors close
 * the file at once, and later files resume after the gap. `start` must come before `take`, and
 * `finish` must come last.
 */
#include "record_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace kirva_cli {

namespace {

// A file begun within a millisecond after a boundary by the fit of the moment is named by that
// boundary, whatever later marks refine.
constexpr KirvaTime kBoundaryTolerance = 1000;
// Seconds of audio between two attempts to start a file after a full disk or with too little
// free space.
constexpr double kRetrySeconds = 5.0;
// Least time between two status writes that are not forced, so `take` rewrites the status file at
// most every 2 s.
constexpr int64_t kStatusMs = 2000;

// Takes ownership of `e` and frees it; returns its message, or `fallback` when `e` or its message
// is null.
std::string error_text(KirvaError* e, const char* fallback) {
    std::string text = e != nullptr && e->message != nullptr ? e->message : fallback;
    if (e != nullptr) kirva_free_error(e);
    return text;
}

// Steady clock, so a jump of the wall clock neither stalls nor hurries the status throttle.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A directory fsync makes a create, rename or unlink in it durable; a folder that cannot be opened
// is passed over silently.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

// "out/20130323/a.wav" gives "out/20130323"; a name without a slash gives ".".
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// lstat, so a dangling symbolic link still counts as a taken name.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Space open to unprivileged writers: available blocks times fragment size; nullopt when statvfs
// fails, which callers treat as unknown rather than low.
std::optional<uint64_t> free_bytes(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// A test holds the writer back while this file exists, to fill the buffer.
void test_hold() {
    // Read once per process; with the variable unset the writer never waits.
    static const char* hold = std::getenv("KIRVA_RECORD_TEST_HOLD");
    if (hold == nullptr) return;
    while (access(hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// One output recording; `first` and `frames` place it on the run's index line, and `marks` and
// `journaled` track what reached the journal.
struct RecordWriter::File {
    std::string path;
    FileHandle handle;
    KirvaFileInfo record{};
    int64_t first = 0;            // run index of the first frame
    int64_t frames = 0;           // written
    std::vector<KirvaPPS> marks;  // positions from the file's first frame
    // Count of `marks` already appended to the journal; each sync appends only marks[journaled..].
    size_t journaled = 0;
    // Set once the name came from a clock that had marks, after which no rename is tried.
    bool named_by_marks = false;
    int64_t synced_at = 0;  // run index of the last sync
    // Run index that `index_` must reach before a closing file is completed.
    int64_t complete_after = 0;
    std::string journal() const { return path + ".journal"; }
};

// `out_channels_` is the channel count left after the GPS channel is removed, unless it is kept;
// the clock starts from the nominal rate and the system start time.
RecordWriter::RecordWriter(RecordSetup setup, RecordCounts& counts)
    : setup_(std::move(setup)),
      counts_(counts),
      out_channels_(setup_.options.keep_gps_channel ? setup_.options.channels
                                                    : setup_.options.channels - 1),
      clock_(setup_.nominal, setup_.clock_start) {
    // With a 0.1 s pulse, 4800 bit/s and 48000 Hz: (0.1 + 0.99 + 0.333 + 0.1) × 48000 is about
    // 73120 frames of delay before a closed file is completed.
    const GpsOptions& g = setup_.options.gps;
    // The mark of a pulse comes once its burst has been heard: the pulse, up to 0.99 s to the
    // burst, 1560 bit times of burst, and a margin.
    marks_delay_frames_ = static_cast<int64_t>(
        std::ceil((g.pulse + 0.99 + 1600.0 / g.bit_rate + 0.1) * setup_.nominal));
}

// Only the decoder is freed here; each file's handle belongs to its `FileHandle`.
RecordWriter::~RecordWriter() {
    if (decoder_ != nullptr) kirva_free_gps_decoder(decoder_);
}

// Must run before `take`: `decode` and `handle_loss` use `decoder_` without checking it.
bool RecordWriter::start(std::string* error) {
    const GpsOptions& g = setup_.options.gps;
    decoder_ = kirva_new_gps_decoder(kirva_recording::gps_mode(gps_settings(g)), 1, 1, g.pulse,
                                     g.bit_rate, setup_.nominal, static_cast<short>(g.pps_delta),
                                     static_cast<short>(g.nmea_delta));
    if (decoder_ == nullptr) {
        *error = "the GPS decoder cannot work with these parameters (rate " +
                 std::to_string(setup_.options.rate) + " Hz, bit rate " +
                 std::to_string(g.bit_rate) + " bit/s, pulse " + std::to_string(g.pulse) + " s)";
        return false;
    }
    // The first status file is forced out at once, so a monitor sees "recording" before any frame
    // arrives.
    state_ = "recording";
    write_status(true);
    return true;
}

void RecordWriter::log(const std::string& message) const { print_error("record", message); }

// The order matters. A loss is handled first, so the gap comes before this block's frames.
// `decode` runs before `write` because `write` removes the GPS channel from the samples in place.
// `distribute_marks` runs after `write` because a mark only finds a file whose written frames
// cover it.
void RecordWriter::take(FrameBlock& block) {
    test_hold();
    if (block.lost_before > 0) handle_loss(block.lost_before, block.overrun);
    if (block.rotate && current_) close_current(false);
    if (block.frames > 0) {
        decode(block);
        write(block);
        distribute_marks();
    }
    // Closing files are completed once enough audio has passed their end for their last marks to
    // be decoded and placed.
    for (size_t i = 0; i < closing_.size();) {
        if (closing_[i]->complete_after <= index_) {
            complete(*closing_[i]);
            closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // The first marks refine the clock, so a file named by the system clock is renamed then.
    if (current_ && !current_->named_by_marks && clock_.has_marks()) rename_by_marks(*current_);
    // With sync_frames at 48000 × 60, the header and journal are brought up to date once a minute
    // of audio.
    if (current_ && index_ - current_->synced_at >= setup_.sync_frames) sync(*current_);
    write_status(false);
}

// Nothing to write: a good moment to bring the status up to date.
void RecordWriter::idle() { write_status(true); }

// `index_` jumps by the lost count so run indices keep following real time. `decoder_base_` moves
// with it because decoder positions count from its last reset. Pending marks are placed before the
// file closes, but the file is completed at once, so marks not yet heard for its last pulses are
// not added.
void RecordWriter::handle_loss(int64_t lost, bool overrun) {
    frames_lost_ += lost;
    log(std::to_string(lost) + " frames lost at " + format_utc(clock_.time_of(index_)) +
        (overrun ? " (the device overran)" : " (the buffer was full)"));
    // Each file stays continuous: the one before the gap is closed, the next begins after it.
    distribute_marks();
    if (current_) close_current(true);
    index_ += lost;
    decoder_base_ = index_;
    kirva_reset_gps_decoder(decoder_, 0);
    clock_.new_segment();
}

// Positions from the decoder count from its last reset; adding `decoder_base_` turns them into run
// indices.
void RecordWriter::decode(const FrameBlock& block) {
    const int channels = setup_.options.channels;
    const int gps = setup_.options.gps.channel - 1;
    gps_.resize(static_cast<size_t>(block.frames));
    const short* in = block.samples.data();
    // Interleaved samples: frame f's GPS sample sits at f × channels + (gps_channel − 1).
    for (long f = 0; f < block.frames; ++f) gps_[static_cast<size_t>(f)] = in[f * channels + gps];
    KirvaPPS* found = nullptr;
    const long n = kirva_decode_gps(decoder_, gps_.data(), block.frames, &found);
    // When the decoder runs out of memory, this block's marks are dropped and the decoder's
    // positions count again from the next block.
    if (n < 0) {
        log("out of memory while decoding the GPS channel; the decoder starts again");
        kirva_reset_gps_decoder(decoder_, 0);
        decoder_base_ = index_ + block.frames;
        return;
    }
    for (long i = 0; i < n; ++i) {
        const KirvaPPS mark{decoder_base_ + found[i].position, found[i].time};
        clock_.add_mark(mark.position, mark.time);
        new_marks_.push_back(mark);
        last_mark_ = mark;
    }
}

// Writes the block into the current file up to its UTC boundary, then into the next file. A failed
// open counts the rest of the block as lost.
void RecordWriter::write(FrameBlock& block) {
    short* samples = block.samples.data();
    if (!setup_.options.keep_gps_channel)
        kirva_remove_channel_short(samples, static_cast<int32_t>(block.frames),
                                   setup_.options.gps.channel, setup_.options.channels);
    // After `kirva_remove_channel_short` each frame holds `out_channels_` samples, which is the
    // stride used below.
    const int64_t end = index_ + block.frames;
    int64_t at = index_;
    while (at < end) {
        if (!current_ && !open_file(at)) {
            if (disk_lost_ == 0) disk_lost_from_ = at;
            disk_lost_ += end - at;
            frames_lost_ += end - at;
            break;
        }
        File& f = *current_;
        // Next boundary after the file's start. With a length of 3600 s and a first frame at
        // 12:59:59.9995, adding 1 ms gives 13:00:00.0005, which floors to 13:00, so the boundary
        // is 14:00 and the file runs a full hour.
        const KirvaTime first_time = clock_.time_of(f.first) + kBoundaryTolerance;
        const int64_t length = setup_.file_length_us;
        const KirvaTime boundary =
            (first_time >= 0 ? first_time / length : (first_time - length + 1) / length) * length +
            length;
        // At least one frame goes in each file, so the loop always advances even when the clock
        // places the boundary at or before the file's start.
        const int64_t split = std::max(clock_.frame_at(boundary), f.first + 1);
        const int64_t stop = std::min(end, split);
        if (stop > at) {
            const auto n = static_cast<int32_t>(stop - at);
            const short* from = samples + (at - index_) * out_channels_;
            // Cleared so that a short write with no errno reports "write error" rather than a
            // stale code.
            errno = 0;
            const int32_t put = kirva_write_short(f.handle.get(), from, n);
            if (put > 0) {
                f.frames += put;
                frames_written_ += put;
            }
            // `disk_full` closes the file and sets `retry_at_`. On the next pass `open_file`
            // refuses, so the rest of the block is counted in `disk_lost_`.
            if (put != n) {
                const int err = errno;
                at += std::max<int32_t>(put, 0);
                disk_full(std::string("cannot write ") + f.path + ": " +
                          (err != 0 ? std::strerror(err) : "write error"));
                continue;
            }
            at = stop;
        }
        // A file that reached its boundary closes with a delay, so marks heard after the boundary
        // can still land in it.
        if (at >= split) close_current(false);
    }
    // Set even when frames were lost, so the run index keeps counting every frame received.
    index_ = end;
}

// Each new mark goes to the current file if that file covers it, otherwise to the first closing
// file that does. Its position is stored relative to that file's first frame; a mark in no file is
// dropped.
void RecordWriter::distribute_marks() {
    for (const KirvaPPS& m : new_marks_) {
        File* home = nullptr;
        auto covers = [&](File* f) {
            return f != nullptr && m.position >= f->first && m.position < f->first + f->frames;
        };
        if (covers(current_.get())) home = current_.get();
        for (auto& f : closing_)
            if (home == nullptr && covers(f.get())) home = f.get();
        if (home == nullptr) continue;
        home->marks.push_back(KirvaPPS{m.position - home->first, m.time});
        last_mark_file_ = home->path;
        last_mark_in_file_ = m.position - home->first;
    }
    // Every mark lies before the frames written so far: one without a file fell in a gap.
    new_marks_.clear();
}

// For example "RAD_<beacon>_<YYYYMMDD>_<hhmm>_<station>_SYS007.wav" for antenna 7; snprintf
// truncates past 95 characters.
std::string RecordWriter::file_name(KirvaTime start) const {
    char day[16], hm[8];
    kirva_format_time(day, "%Y%M%D", start);
    kirva_format_time(hm, "%h%m", start);
    char name[96];
    std::snprintf(name, sizeof name, "RAD_%s_%s_%s_%s_SYS%03d.wav", setup_.station.beacon_code, day,
                  hm, setup_.station.station_code, setup_.station.antenna_id);
    return name;
}

// A name is free only if neither the WAV nor a journal of that name exists, so a leftover journal
// of an unfinished file is never taken over. Otherwise "X.wav" becomes "X-2.wav", "X-3.wav" and so
// on; the stem cut assumes a four-character ".wav" ending.
std::string RecordWriter::unique_path(const std::string& folder, const std::string& name) const {
    std::string path = folder + "/" + name;
    if (!exists(path) && !exists(path + ".journal")) return path;
    const std::string stem = name.substr(0, name.size() - 4);
    for (int k = 2;; ++k) {
        const std::string other = folder + "/" + stem + "-" + std::to_string(k) + ".wav";
        if (!exists(other) && !exists(other + ".journal")) {
            log(folder + "/" + name + " exists; writing " + other + " instead");
            return other;
        }
    }
}

// Refuses until `retry_at_` after a failure, and while known free space is below --min-free; free
// space that cannot be read does not block. The day folder and name use the start plus the 1 ms
// tolerance.
bool RecordWriter::open_file(int64_t first) {
    if (retry_at_ >= 0 && first < retry_at_) return false;
    // Five seconds of audio, for example 240000 frames at 48000 Hz.
    const int64_t retry_frames = static_cast<int64_t>(kRetrySeconds * setup_.nominal);
    if (setup_.min_free > 0) {
        const std::optional<uint64_t> space = free_bytes(setup_.options.outdir);
        if (space && *space < setup_.min_free) {
            if (!low_space_logged_)
                log("no new file while free space (" + std::to_string(*space) +
                    " bytes) is below --min-free (" + std::to_string(setup_.min_free) + " bytes)");
            low_space_logged_ = true;
            state_ = "waiting for free space";
            retry_at_ = first + retry_frames;
            return false;
        }
    }
    const KirvaTime start = clock_.time_of(first);
    char day[16];
    kirva_format_time(day, "%Y%M%D", start + kBoundaryTolerance);
    const std::string folder = setup_.options.outdir + "/" + day;
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        disk_full("cannot create " + folder + ": " + std::strerror(errno));
        return false;
    }
    auto f = std::make_unique<File>();
    f->path = unique_path(folder, file_name(start + kBoundaryTolerance));
    f->first = first;
    f->synced_at = first;
    // A file opened after marks were heard is named by them and never renamed.
    f->named_by_marks = clock_.has_marks();
    f->record = setup_.station;
    f->record.version = 3;
    f->record.n_channels = out_channels_;
    f->record.sample_rate = setup_.nominal;
    f->record.start = start;
    // Marks go only to the journal until `complete` writes them, so the header counts none.
    f->record.n_pps = 0;
    // The journal first: a file that exists always has one until it is complete.
    KirvaError* e = nullptr;
    // Journal before WAV: a crash in between leaves only a journal, which `unique_path` keeps from
    // being reused.
    if (kirva_append_journal(f->path.c_str(), nullptr, nullptr, 0, &e) != 0) {
        ::unlink(f->journal().c_str());
        disk_full(error_text(e, "cannot create the journal"));
        return false;
    }
    e = nullptr;
    f->handle.reset(kirva_open_file(f->path.c_str(), KIRVA_FILE_WRITE, &f->record, &e));
    if (!f->handle) {
        const std::string why = error_text(e, "cannot be created");
        ::unlink(f->path.c_str());
        ::unlink(f->journal().c_str());
        disk_full(f->path + ": " + why);
        return false;
    }
    sync_folder(folder);
    // A disk gap is logged once, when writing resumes, with its length and start.
    if (disk_lost_ > 0) {
        log(std::to_string(disk_lost_) + " frames lost at " +
            format_utc(clock_.time_of(disk_lost_from_)) + " while no file could be written");
        disk_lost_ = 0;
    }
    if (low_space_logged_) log("free space is back above --min-free; recording again");
    low_space_logged_ = false;
    retry_at_ = -1;
    state_ = "recording";
    current_ = std::move(f);
    // Files that a full disk left without their marks get them now that there is room.
    for (auto it = unfinished_.begin(); it != unfinished_.end();) {
        KirvaError* re = nullptr;
        if (kirva_repair_file(it->c_str(), nullptr, nullptr, nullptr, &re) >= 0) {
            log(*it + ": completed with its marks");
            it = unfinished_.erase(it);
        } else {
            kirva_free_error(re);
            ++it;
        }
    }
    return true;
}

// The file is closed at once with what it holds, and retries wait 5 s of audio counted from
// `index_`, which inside `write` is still the block's first frame.
void RecordWriter::disk_full(const std::string& what) {
    log(what + " at " + format_utc(clock_.time_of(index_)) + "; trying again every " +
        std::to_string(static_cast<int>(kRetrySeconds)) + " s");
    if (current_) close_current(true);
    retry_at_ = index_ + static_cast<int64_t>(kRetrySeconds * setup_.nominal);
    state_ = "disk full";
}

// A delayed close sets `complete_after` to the file's end plus `marks_delay_frames_` and parks the
// file in `closing_`.
void RecordWriter::close_current(bool at_once) {
    if (!current_) return;
    std::unique_ptr<File> f = std::move(current_);
    if (at_once) {
        complete(*f);
        return;
    }
    f->complete_after = f->first + f->frames + marks_delay_frames_;
    closing_.push_back(std::move(f));
}

// Recomputes the name from the clock's current fit; the file stays where it is if the name is
// unchanged, the folder cannot be made or a rename fails.
void RecordWriter::rename_by_marks(File& f) {
    const KirvaTime start = clock_.time_of(f.first) + kBoundaryTolerance;
    f.named_by_marks = true;
    char day[16];
    kirva_format_time(day, "%Y%M%D", start);
    const std::string folder = setup_.options.outdir + "/" + day;
    const std::string name = file_name(start);
    // The name is compared on the text after the last slash, and the folder by `folder_of`.
    if (folder_of(f.path) == folder && f.path.substr(f.path.rfind('/') + 1) == name) return;
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        log("cannot create " + folder + ": " + std::strerror(errno) + "; " + f.path +
            " keeps its name");
        return;
    }
    const std::string path = unique_path(folder, name);
    // The journal moves first: a crash between the two renames leaves a file whose journal
    // has its new name, which a repair of the new name still finds after a manual rename.
    if (::rename(f.journal().c_str(), (path + ".journal").c_str()) != 0 ||
        ::rename(f.path.c_str(), path.c_str()) != 0) {
        log("cannot rename " + f.path + " to " + path + ": " + std::strerror(errno));
        return;
    }
    // Both folders are synced, since one lost an entry and the other gained one.
    sync_folder(folder);
    sync_folder(folder_of(f.path));
    log(f.path + " renamed to " + path + " (its marks tell its start)");
    const std::string old_folder = folder_of(f.path);
    f.path = path;
    ::rmdir(old_folder.c_str());  // the guessed day's folder, when nothing else is in it
}

// Rewrites the header with the clock's current start and rate, then appends the marks found since
// the last sync. Either failure goes through `disk_full`, which closes the file.
void RecordWriter::sync(File& f) {
    f.synced_at = index_;
    KirvaFileInfo record = f.record;
    record.start = clock_.time_of(f.first);
    record.sample_rate = setup_.options.nominal_rate ? setup_.nominal : clock_.rate();
    record.n_pps = 0;
    KirvaError* e = nullptr;
    if (kirva_write_info(f.handle.get(), &record, nullptr) != 0 ||
        kirva_sync_file(f.handle.get(), &e) != 0) {
        disk_full("cannot sync " + f.path + ": " + error_text(e, "the header cannot be written"));
        return;
    }
    e = nullptr;
    // Only the marks added since the last sync.
    const auto n = static_cast<KirvaCount>(f.marks.size() - f.journaled);
    if (kirva_append_journal(f.path.c_str(), nullptr, f.marks.data() + f.journaled, n, &e) != 0) {
        disk_full("cannot journal the marks of " + f.path + ": " + error_text(e, "write error"));
        return;
    }
    f.journaled = f.marks.size();
}

// A file with no frames is removed with its journal. Otherwise, with two or more of its own marks,
// the start and rate come from their fit, and else from the run clock. Marks and header are
// written and the file closed; any failure keeps the journal and lists the file in `unfinished_`.
void RecordWriter::complete(File& f) {
    if (f.frames == 0) {
        // Nothing reached it: no empty recording is left behind.
        kirva_close_file(f.handle.release());
        ::unlink(f.path.c_str());
        ::unlink(f.journal().c_str());
        return;
    }
    if (!f.named_by_marks && clock_.has_marks()) rename_by_marks(f);
    KirvaFileInfo record = f.record;
    KirvaTimingFit fit{};
    bool own_fit = false;
    if (f.marks.size() >= 2) {
        own_fit = kirva_fit_pps(f.marks.data(), static_cast<KirvaCount>(f.marks.size()),
                                setup_.nominal, &fit, nullptr, nullptr, nullptr) == 0;
    }
    if (own_fit) {
        record.start = fit.start;
        record.sample_rate = fit.sample_rate;
    } else {
        record.start = clock_.time_of(f.first);
        record.sample_rate = clock_.rate();
        if (f.frames > 0)
            log(f.path + ": fewer than two usable marks of its own; start and rate from " +
                (clock_.has_marks() ? "the neighbouring marks"
                                    : "the system clock and the nominal rate"));
    }
    // Measured before --nominal-rate overrides the rate, so the summary still shows the drift:
    // 48001.104 Hz against 48000 gives +23.0 ppm.
    const double ppm = (record.sample_rate - setup_.nominal) / setup_.nominal * 1e6;
    if (setup_.options.nominal_rate) record.sample_rate = setup_.nominal;
    record.n_pps = static_cast<KirvaCount>(f.marks.size());
    bool ok = true;
    if (!f.marks.empty() &&
        kirva_write_pps(f.handle.get(), f.marks.data(), static_cast<int32_t>(f.marks.size())) < 0)
        ok = false;
    if (kirva_write_info(f.handle.get(), &record, nullptr) != 0) ok = false;
    // Cleared so that an errno from a failure inside the close is not mistaken for an older one.
    errno = 0;
    if (kirva_close_file(f.handle.release()) != 0) ok = false;
    const int err = errno;
    if (!ok) {
        log(f.path + ": closed with every frame that reached the disk, but not completed (" +
            (err != 0 ? std::strerror(err) : "write error") +
            "); its journal stays for `kirva repair`");
        unfinished_.push_back(f.path);
        return;
    }
    // A journal already gone counts as removed.
    if (::unlink(f.journal().c_str()) != 0 && errno != ENOENT)
        log(f.journal() + ": cannot be removed: " + std::strerror(errno));
    sync_folder(folder_of(f.path));
    std::printf("%s: %lld frames, %zu marks, %.6f Hz, %+.3f ppm, residual RMS ", f.path.c_str(),
                static_cast<long long>(f.frames), f.marks.size(), record.sample_rate, ppm);
    if (own_fit)
        std::printf("%.1f us\n", fit.residual_rms);
    else
        std::printf("-\n");
    std::fflush(stdout);
}

// Completes the current file and every closing one at once, without waiting for late marks. It
// then tries each unfinished file once more; a failure there makes the run exit with
// `kExitFailed`.
int RecordWriter::finish() {
    distribute_marks();
    state_ = "stopping";
    if (current_) close_current(true);
    for (auto& f : closing_) complete(*f);
    closing_.clear();
    if (disk_lost_ > 0)
        log(std::to_string(disk_lost_) + " frames lost at " +
            format_utc(clock_.time_of(disk_lost_from_)) + " while no file could be written");
    for (const std::string& path : unfinished_) {
        KirvaError* e = nullptr;
        if (kirva_repair_file(path.c_str(), nullptr, nullptr, nullptr, &e) >= 0) {
            log(path + ": completed with its marks");
        } else {
            log(path + ": " + error_text(e, "cannot be completed") + "; run `kirva repair` on it");
            status_ = kExitFailed;
        }
    }
    unfinished_.clear();
    state_ = "stopped";
    write_status(true);
    return status_;
}

// Does nothing without a --status path. Unforced calls are skipped within `kStatusMs` of the last
// write; the first call always writes.
void RecordWriter::write_status(bool force) {
    if (setup_.options.status.empty()) return;
    const int64_t now = now_ms();
    if (!force && last_status_ms_ >= 0 && now - last_status_ms_ < kStatusMs) return;
    last_status_ms_ = now;
    nlohmann::ordered_json j;
    j["state"] = state_;
    j["current_file"] =
        current_ ? nlohmann::ordered_json(current_->path) : nlohmann::ordered_json(nullptr);
    j["frames_captured"] = counts_.captured.load();
    j["frames_written"] = frames_written_;
    // A last mark is reported only once its position is non-negative.
    if (last_mark_.position >= 0)
        j["last_mark"] = {{"file", last_mark_file_},
                          {"position", last_mark_in_file_},
                          {"time", format_utc(last_mark_.time)},
                          {"time_us", last_mark_.time}};
    else
        j["last_mark"] = nullptr;
    j["ppm"] =
        clock_.has_marks() ? nlohmann::ordered_json(clock_.ppm()) : nlohmann::ordered_json(nullptr);
    j["overruns"] = counts_.overruns.load();
    j["buffer_full"] = counts_.ring_losses.load();
    j["frames_lost"] = frames_lost_;
    const std::optional<uint64_t> space = free_bytes(setup_.options.outdir);
    j["free_bytes"] = space ? nlohmann::ordered_json(*space) : nlohmann::ordered_json(nullptr);
    j["updated"] = format_utc(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    // Written beside and renamed: a monitor never reads half a file.  Not synced: it is
    // rewritten every few seconds anyway.
    const std::string& path = setup_.options.status;
    // The process id in the temporary name keeps two recorders sharing one status path from
    // writing the same temporary file.
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    // "e" opens with close-on-exec.
    FILE* out = std::fopen(temp.c_str(), "we");
    if (out == nullptr) return;
    const std::string text = j.dump(2) + "\n";
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // On any failure the temporary file is removed and the previous status file stays as it was.
    if (std::fclose(out) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}

}  // namespace kirva_cli
