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

#include "folder_lock.h"
#include "gps_diagnosis.h"
#include "journal.h"
#include "repair.h"
#include "station_name.h"

namespace kirva_cli {

namespace {

using kirva_recording::make_folders;

// A file begun within a millisecond after a boundary by the fit of the moment is named by that
// boundary, whatever later marks refine.
constexpr KirvaTime kBoundaryTolerance = 1000;
// Seconds of audio between two attempts to start a file after a full disk or with too little
// free space.
constexpr double kRetrySeconds = 5.0;
constexpr int64_t kStatusMs = 2000;
// Seconds of audio without a mark after which files split by the system clock, and the GPS
// channel's silence is reported: a receiver gives its first mark within a few seconds.
constexpr double kNoMarkSeconds = 60.0;
// Marks around a file that its rate and start are fitted with: its own and its neighbours'
// within this many seconds of its first and last frame.
constexpr double kFitMarginSeconds = 60.0;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::optional<uint64_t> free_bytes(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// A test holds the writer back while this file exists, to fill the buffer.
void test_hold() {
    static const char* hold = std::getenv("KIRVA_RECORD_TEST_HOLD");
    if (hold == nullptr) return;
    while (access(hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

struct RecordWriter::File {
    std::string path;
    FileHandle handle;
    KirvaFileInfo record{};
    int64_t first = 0;            // run index of the first frame
    int64_t frames = 0;           // written
    std::vector<KirvaPPS> marks;  // positions from the file's first frame
    size_t journaled = 0;
    bool named_by_marks = false;
    int64_t synced_at = 0;  // run index of the last sync
    int64_t complete_after = 0;
    kirva_recording::JournalLock lock;  // held until the journal is removed
    std::string journal() const { return kirva_recording::journal_path(path); }
};

RecordWriter::RecordWriter(RecordSetup setup, RecordCounts& counts)
    : setup_(std::move(setup)),
      counts_(counts),
      out_channels_(setup_.options.keep_gps_channel ? setup_.options.channels
                                                    : setup_.options.channels - 1),
      clock_(setup_.nominal, setup_.clock_start) {
    const GpsOptions& g = setup_.options.gps;
    // The mark of a pulse comes once its burst has been heard: the pulse, up to 0.99 s to the
    // burst, 1560 bit times of burst, and a margin.
    marks_delay_frames_ = static_cast<int64_t>(
        std::ceil((g.pulse + 0.99 + 1600.0 / g.bit_rate + 0.1) * setup_.nominal));
}

RecordWriter::~RecordWriter() = default;

bool RecordWriter::start(std::string* error) {
    decoder_ = kirva_recording::ChannelDecoder::create(setup_.options.gps, setup_.options.channels,
                                                       setup_.nominal, error);
    if (!decoder_) return false;
    state_ = "recording";
    write_status(true);
    return true;
}

void RecordWriter::log(const std::string& message) const { print_error("record", message); }

void RecordWriter::take(FrameBlock& block) {
    test_hold();
    if (block.lost_before > 0) handle_loss(block.lost_before, block.overrun);
    if (block.rotate && current_) close_current(false);
    if (block.frames > 0) {
        decode(block);
        write(block);
        distribute_marks();
    }
    for (size_t i = 0; i < closing_.size();) {
        if (closing_[i]->complete_after <= index_) {
            complete(*closing_[i]);
            closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    watch_gps();
    if (current_ && !current_->named_by_marks && clock_.has_marks()) rename_by_marks(*current_);
    if (current_ && index_ - current_->synced_at >= setup_.sync_frames) sync(*current_);
    write_status(false);
}

// No GPS, no word: a minute without a mark is said once, with what the channel shows, as
// `kirva pps` says it.
void RecordWriter::watch_gps() {
    if (clock_.has_marks()) {
        if (!gps_note_.empty()) log("the GPS channel gives marks again");
        gps_note_.clear();
        return;
    }
    if (!gps_note_.empty() || index_ < static_cast<int64_t>(kNoMarkSeconds * setup_.nominal))
        return;
    DecodedGps decoded;
    kirva_gps_decoder_stats(&decoder_->state(), &decoded.stats);
    gps_note_ =
        "no PPS mark in " + std::to_string(static_cast<int>(kNoMarkSeconds)) + " s: " +
        diagnosis(decoded, setup_.options.gps, static_cast<double>(index_) / setup_.nominal, "");
    log(gps_note_);
}

// Nothing to write: a good moment to bring the status up to date.
void RecordWriter::idle() { write_status(true); }

void RecordWriter::handle_loss(int64_t lost, bool overrun) {
    frames_lost_ += lost;
    log(std::to_string(lost) + " frames lost at " + format_utc(clock_.time_of(index_)) +
        (overrun ? " (the device overran)" : " (the buffer was full)"));
    note_loss(index_, lost, overrun ? "overrun" : "buffer full");
    // Each file stays continuous: the one before the gap is closed, the next begins after it.
    distribute_marks();
    if (current_) close_current(true);
    index_ += lost;
    decoder_base_ = index_;
    decoder_->reset();
    clock_.new_segment();
    segment_start_ = index_;
}

void RecordWriter::decode(const FrameBlock& block) {
    KirvaPPS* found = nullptr;
    const long n = decoder_->decode(block.samples.data(), block.frames, &found);
    if (n < 0) {
        log("out of memory while decoding the GPS channel; the decoder starts again");
        decoder_->reset();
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

void RecordWriter::write(FrameBlock& block) {
    short* samples = block.samples.data();
    if (!setup_.options.keep_gps_channel)
        kirva_remove_channel_short(samples, static_cast<int32_t>(block.frames),
                                   setup_.options.gps.channel, setup_.options.channels);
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
        const KirvaTime first_time = clock_.time_of(f.first) + kBoundaryTolerance;
        const int64_t length = setup_.file_length_us;
        const KirvaTime boundary =
            (first_time >= 0 ? first_time / length : (first_time - length + 1) / length) * length +
            length;
        // The system clock does not split files while the marks may still come to tell the
        // time: the first file's end follows the marks' clock, not the machine's.
        const bool clock_known =
            clock_.has_marks() ||
            index_ - segment_start_ > static_cast<int64_t>(kNoMarkSeconds * setup_.nominal);
        const int64_t split =
            clock_known ? std::max(clock_.frame_at(boundary), f.first + 1) : INT64_MAX;
        const int64_t stop = std::min(end, split);
        if (stop > at) {
            const auto n = static_cast<int32_t>(stop - at);
            const short* from = samples + (at - index_) * out_channels_;
            errno = 0;
            const int32_t put = kirva_write_short(f.handle.get(), from, n);
            if (put > 0) {
                f.frames += put;
                frames_written_ += put;
            }
            if (put != n) {
                const int err = errno;
                at += std::max<int32_t>(put, 0);
                disk_full(std::string("cannot write ") + f.path + ": " +
                          (err != 0 ? std::strerror(err) : "write error"));
                continue;
            }
            at = stop;
        }
        if (at >= split) close_current(false);
    }
    index_ = end;
}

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

std::string RecordWriter::file_name(KirvaTime start) const {
    std::string ignored;
    if (auto name = kirva_recording::station_file_name(setup_.station, start, &ignored))
        return *name;
    // A start the name rule cannot express (a machine clock before 2000, with no GPS yet):
    // the file keeps its station record, which every reader takes whatever the name says.
    char day[16], hm[8];
    kirva_format_time(day, "%Y%M%D", start);
    kirva_format_time(hm, "%h%m", start);
    char name[96];
    std::snprintf(name, sizeof name, "RAD_%s_%s_%s_%s_SYS%03d.wav", setup_.station.beacon_code, day,
                  hm, setup_.station.station_code, setup_.station.antenna_id);
    return name;
}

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

bool RecordWriter::open_file(int64_t first) {
    if (retry_at_ >= 0 && first < retry_at_) return false;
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
    if (!make_folders(folder)) {
        disk_full("cannot create " + folder + ": " + std::strerror(errno));
        return false;
    }
    auto f = std::make_unique<File>();
    f->path = unique_path(folder, file_name(start + kBoundaryTolerance));
    f->first = first;
    f->synced_at = first;
    f->named_by_marks = clock_.has_marks();
    f->record = setup_.station;
    f->record.version = 3;
    f->record.n_channels = out_channels_;
    f->record.sample_rate = setup_.nominal;
    f->record.start = start;
    f->record.n_pps = 0;
    // The journal first, locked while the file is open: a file that exists always has one
    // until it is complete, and no repair touches it meanwhile.
    std::string why_not;
    if (!f->lock.acquire(f->journal(), &why_not)) {
        disk_full(why_not);
        return false;
    }
    KirvaError* e = nullptr;
    if (kirva_append_journal(f->path.c_str(), nullptr, nullptr, 0, &e) != 0) {
        ::unlink(f->journal().c_str());
        disk_full(kirva_recording::take_error_text(e, "cannot create the journal"));
        return false;
    }
    e = nullptr;
    f->handle.reset(kirva_open_file(f->path.c_str(), KIRVA_FILE_WRITE, &f->record, &e));
    if (!f->handle) {
        const std::string why = kirva_recording::take_error_text(e, "cannot be created");
        ::unlink(f->path.c_str());
        ::unlink(f->journal().c_str());
        disk_full(f->path + ": " + why);
        return false;
    }
    sync_folder(folder);
    if (disk_lost_ > 0) {
        log(std::to_string(disk_lost_) + " frames lost at " +
            format_utc(clock_.time_of(disk_lost_from_)) + " while no file could be written");
        note_loss(disk_lost_from_, disk_lost_, "no file could be written");
        disk_lost_ = 0;
    }
    if (low_space_logged_) log("free space is back above --min-free; recording again");
    low_space_logged_ = false;
    retry_at_ = -1;
    state_ = "recording";
    last_file_ = f->path.substr(f->path.rfind('/') + 1);
    current_ = std::move(f);
    // Files that a full disk left without their marks get them now that there is room.
    retry_unfinished(false);
    return true;
}

void RecordWriter::disk_full(const std::string& what) {
    log(what + " at " + format_utc(clock_.time_of(index_)) + "; trying again every " +
        std::to_string(static_cast<int>(kRetrySeconds)) + " s");
    // Closed as at a boundary, not at once: the marks of its last seconds are still being
    // decoded, and they belong to it (in its journal until there is room for them).
    if (current_) close_current(false);
    retry_at_ = index_ + static_cast<int64_t>(kRetrySeconds * setup_.nominal);
    state_ = "disk full";
}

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

void RecordWriter::rename_by_marks(File& f) {
    const KirvaTime start = clock_.time_of(f.first) + kBoundaryTolerance;
    f.named_by_marks = true;
    char day[16];
    kirva_format_time(day, "%Y%M%D", start);
    const std::string folder = setup_.options.outdir + "/" + day;
    const std::string name = file_name(start);
    if (folder_of(f.path) == folder && f.path.substr(f.path.rfind('/') + 1) == name) return;
    if (!make_folders(folder)) {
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
    sync_folder(folder);
    sync_folder(folder_of(f.path));
    log(f.path + " renamed to " + path + " (its marks tell its start)");
    const std::string old_folder = folder_of(f.path);
    if (last_file_ == f.path.substr(f.path.rfind('/') + 1))
        last_file_ = path.substr(path.rfind('/') + 1);
    f.path = path;
    ::rmdir(old_folder.c_str());  // the guessed day's folder, when nothing else is in it
    // The header's start follows the name at once: a crash now keeps both from the marks.
    if (f.handle) sync(f);
}

void RecordWriter::sync(File& f) {
    f.synced_at = index_;
    if (!exists(f.path)) {
        // Someone removed the file or its folder: what it held is lost; a new file follows.
        vanished(f);
        return;
    }
    KirvaFileInfo record = f.record;
    record.start = clock_.time_of(f.first);
    record.sample_rate = setup_.options.store_nominal_rate ? setup_.nominal : clock_.rate();
    record.n_pps = 0;
    KirvaError* e = nullptr;
    if (kirva_write_info(f.handle.get(), &record, nullptr) != 0 ||
        kirva_sync_file(f.handle.get(), &e) != 0) {
        disk_full("cannot sync " + f.path + ": " +
                  kirva_recording::take_error_text(e, "the header cannot be written"));
        return;
    }
    e = nullptr;
    const auto n = static_cast<KirvaCount>(f.marks.size() - f.journaled);
    if (kirva_append_journal(f.path.c_str(), nullptr, f.marks.data() + f.journaled, n, &e) != 0) {
        disk_full("cannot journal the marks of " + f.path + ": " +
                  kirva_recording::take_error_text(e, "write error"));
        return;
    }
    f.journaled = f.marks.size();
}

void RecordWriter::vanished(File& f) {
    log(f.path + " was removed while it was being written; its " + std::to_string(f.frames) +
        " frames are lost");
    note_loss(f.first, f.frames, "file removed");
    frames_lost_ += f.frames;
    frames_written_ -= f.frames;
    kirva_close_file(f.handle.release());
    ::unlink(f.journal().c_str());
    f.frames = 0;
    f.lock.release();
    if (current_.get() == &f) current_.reset();
}

void RecordWriter::note_loss(int64_t at, int64_t frames, const char* cause) {
    if (frames <= 0) return;
    ++loss_events_;
    const KirvaTime start = clock_.time_of(at);
    char day[16];
    kirva_format_time(day, "%Y%M%D", start);
    const std::string folder = setup_.options.outdir + "/" + day;
    if (!make_folders(folder)) return;
    // Beside the recordings, so that an archive counts what the recorder lost.
    const std::string path = folder + "/" + kLossesName;
    const bool fresh = !exists(path);
    FILE* out = std::fopen(path.c_str(), "ae");
    if (out == nullptr) return;
    // after_recording: the file the loss follows (an archive counts the loss with it).
    if (fresh) std::fputs("start,frames,seconds,cause,after_recording\n", out);
    std::fprintf(out, "%s,%lld,%.6f,%s,%s\n", format_utc(start).c_str(),
                 static_cast<long long>(frames), static_cast<double>(frames) / setup_.nominal,
                 cause, last_file_.c_str());
    std::fflush(out);
    fdatasync(fileno(out));
    std::fclose(out);
    if (fresh) sync_folder(folder);
}

// The file's rate and start from the marks around it: its own and its neighbours' within
// the live clock's window, so that a short file or a file at the end of a run gets the
// precision of a minute of marks.
bool RecordWriter::fit_file(const File& f, KirvaTimingFit& fit) const {
    const auto margin = static_cast<int64_t>(kFitMarginSeconds * setup_.nominal);
    std::vector<KirvaPPS> marks = f.marks;
    for (const KirvaPPS& m : clock_.marks())
        if (m.position >= f.first - margin && m.position < f.first + f.frames + margin)
            marks.push_back(KirvaPPS{m.position - f.first, m.time});
    std::stable_sort(marks.begin(), marks.end(),
                     [](const KirvaPPS& a, const KirvaPPS& b) { return a.position < b.position; });
    marks.erase(
        std::unique(marks.begin(), marks.end(),
                    [](const KirvaPPS& a, const KirvaPPS& b) { return a.position == b.position; }),
        marks.end());
    if (marks.size() < 2) return false;
    return kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()), setup_.nominal, &fit,
                         nullptr, nullptr, nullptr) == 0 &&
           fit.sample_rate > 0;
}

void RecordWriter::complete(File& f) {
    if (!f.handle) return;  // removed while it was written
    if (f.frames == 0) {
        // Nothing reached it: no empty recording is left behind.
        kirva_close_file(f.handle.release());
        ::unlink(f.path.c_str());
        ::unlink(f.journal().c_str());
        return;
    }
    if (!exists(f.path)) {
        vanished(f);
        return;
    }
    if (!f.named_by_marks && clock_.has_marks()) rename_by_marks(f);
    if (!f.handle) return;
    KirvaFileInfo record = f.record;
    KirvaTimingFit fit{};
    const bool fitted = fit_file(f, fit);
    const bool measured = fitted || clock_.has_marks();
    if (fitted) {
        record.start = fit.start;
        record.sample_rate = fit.sample_rate;
    } else {
        record.start = clock_.time_of(f.first);
        record.sample_rate = clock_.rate();
        log(f.path + ": fewer than two usable marks around it; start and rate from " +
            (clock_.has_marks() ? "the live clock" : "the system clock and the nominal rate"));
    }
    const double ppm = (record.sample_rate - setup_.nominal) / setup_.nominal * 1e6;
    if (setup_.options.store_nominal_rate) record.sample_rate = setup_.nominal;
    record.n_pps = static_cast<KirvaCount>(f.marks.size());
    // The marks not journaled yet go to the journal first: whatever fails below, none is lost.
    std::vector<KirvaPPS> pending(f.marks.begin() + static_cast<std::ptrdiff_t>(f.journaled),
                                  f.marks.end());
    if (!pending.empty() &&
        kirva_append_journal(f.path.c_str(), nullptr, pending.data(),
                             static_cast<KirvaCount>(pending.size()), nullptr) == 0)
        pending.clear();
    bool ok = true;
    if (!f.marks.empty() &&
        kirva_write_pps(f.handle.get(), f.marks.data(), static_cast<int32_t>(f.marks.size())) < 0)
        ok = false;
    if (kirva_write_info(f.handle.get(), &record, nullptr) != 0) ok = false;
    errno = 0;
    // Frames and marks flushed, then the header, flushed: only then does the journal go.
    if (kirva_close_file(f.handle.release()) != 0) ok = false;
    const int err = errno;
    if (!ok) {
        log(f.path + ": closed with every frame that reached the disk, but not completed (" +
            (err != 0 ? std::strerror(err) : "write error") +
            "); its journal stays until its marks are in the file");
        unfinished_.push_back(Unfinished{f.path, std::move(f.lock), std::move(pending)});
        return;
    }
    if (!exists(f.path)) {
        log(f.path + " was removed while it was being completed; its " + std::to_string(f.frames) +
            " frames are lost");
        note_loss(f.first, f.frames, "file removed");
        frames_lost_ += f.frames;
        frames_written_ -= f.frames;
        return;
    }
    if (::unlink(f.journal().c_str()) != 0 && errno != ENOENT)
        log(f.journal() + ": cannot be removed: " + std::strerror(errno));
    f.lock.release();
    sync_folder(folder_of(f.path));
    ++files_completed_;
    std::printf("%s: %lld frames, %zu marks, ", f.path.c_str(), static_cast<long long>(f.frames),
                f.marks.size());
    if (measured)
        std::printf("%.6f Hz, %+.3f ppm, residual RMS ", record.sample_rate, ppm);
    else
        std::printf("%.6f Hz, rate not measured, residual RMS ", record.sample_rate);
    if (fitted)
        std::printf("%.1f us\n", fit.residual_rms);
    else
        std::printf("-\n");
    std::fflush(stdout);
}

// Completes the files that a full disk left without their marks: their pending marks reach
// the journal, then the one repair completes them.
void RecordWriter::retry_unfinished(bool last_chance) {
    for (auto it = unfinished_.begin(); it != unfinished_.end();) {
        Unfinished& u = *it;
        if (!u.pending.empty() &&
            kirva_append_journal(u.path.c_str(), nullptr, u.pending.data(),
                                 static_cast<KirvaCount>(u.pending.size()), nullptr) == 0)
            u.pending.clear();
        if (!u.pending.empty()) {
            if (last_chance) {
                log(u.path + ": " + std::to_string(u.pending.size()) +
                    " marks could not be saved (the disk is full); run `kirva repair` on it "
                    "once there is room");
                status_ = kExitFailed;
                it = unfinished_.erase(it);
            } else {
                ++it;
            }
            continue;
        }
        // The repair takes the journal's lock itself.
        u.lock.release();
        const kirva_recording::RepairResult r = kirva_recording::repair_recording(u.path);
        if (r.kind == kirva_recording::RepairResult::Repaired ||
            r.kind == kirva_recording::RepairResult::Complete) {
            log(u.path + ": completed with its " + std::to_string(r.marks) + " marks");
            it = unfinished_.erase(it);
            continue;
        }
        if (last_chance) {
            log(u.path + ": " + r.message + "; run `kirva repair` on it");
            status_ = kExitFailed;
            it = unfinished_.erase(it);
            continue;
        }
        std::string ignored;
        u.lock.acquire(kirva_recording::journal_path(u.path), &ignored);
        ++it;
    }
}

int RecordWriter::finish() {
    distribute_marks();
    state_ = "stopping";
    if (current_) close_current(true);
    for (auto& f : closing_) complete(*f);
    closing_.clear();
    if (disk_lost_ > 0) {
        log(std::to_string(disk_lost_) + " frames lost at " +
            format_utc(clock_.time_of(disk_lost_from_)) + " while no file could be written");
        note_loss(disk_lost_from_, disk_lost_, "no file could be written");
        disk_lost_ = 0;
    }
    retry_unfinished(true);
    state_ = "stopped";
    write_status(true);
    if (frames_lost_ > 0) {
        log(std::to_string(frames_lost_) + " frames (" +
            std::to_string(static_cast<double>(frames_lost_) / setup_.nominal) + " s) lost in " +
            std::to_string(loss_events_) + (loss_events_ == 1 ? " loss" : " losses") +
            "; each is listed in " + kLossesName + " of its day's folder");
        if (status_ == kExitOk) status_ = kExitLost;
    }
    return status_;
}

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
    if (last_mark_.position >= 0)
        j["last_mark"] = {{"file", last_mark_file_},
                          {"position", last_mark_in_file_},
                          {"time", format_utc(last_mark_.time)},
                          {"time_us", last_mark_.time}};
    else
        j["last_mark"] = nullptr;
    j["fit_ppm"] =
        clock_.has_marks() ? nlohmann::ordered_json(clock_.ppm()) : nlohmann::ordered_json(nullptr);
    j["overruns"] = counts_.overruns.load();
    j["buffer_full"] = counts_.ring_losses.load();
    j["frames_lost"] = frames_lost_;
    j["losses"] = loss_events_;
    j["gps"] =
        gps_note_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(gps_note_);
    const std::optional<uint64_t> space = free_bytes(setup_.options.outdir);
    j["free_bytes"] = space ? nlohmann::ordered_json(*space) : nlohmann::ordered_json(nullptr);
    j["updated"] = format_utc(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    // Written beside and renamed: a monitor never reads half a file.  Not synced: it is
    // rewritten every few seconds anyway.
    const std::string& path = setup_.options.status;
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    FILE* out = std::fopen(temp.c_str(), "we");
    if (out == nullptr) return;
    const std::string text = j.dump(2) + "\n";
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}

}  // namespace kirva_cli
