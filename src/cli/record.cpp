// kirva record: the station recorder.  Captures the receiver and the GPS receiver's output from
// an ALSA device (or raw frames from a file or a pipe), decodes the PPS marks as they arrive
// and writes a continuous series of station recordings, split at UTC boundaries, each with its
// own marks, metadata and fitted rate.  The capture runs on the main thread and only reads and
// pushes; the writer thread does everything else (record_writer.h).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture_source.h"
#include "cli_common.h"
#include "commands.h"
#include "frame_ring.h"
#include "record_json.h"
#include "record_options.h"
#include "record_writer.h"
#include "folder_lock.h"
#include "repair.h"
#include "station_name.h"
#include "station_settings.h"

namespace kirva_cli {

namespace {

// Set by the SIGINT and SIGTERM handler and polled once per pass of the capture loop; a set flag
// ends capture, which then publishes the end block so the writer completes the current file.
volatile sig_atomic_t g_stop = 0;
// Set by the SIGHUP handler; the capture loop clears it and flags the next published block with
// rotate, so the request reaches the writer together with the frames that follow it.
volatile sig_atomic_t g_rotate = 0;

extern "C" void on_stop(int) { g_stop = 1; }
extern "C" void on_rotate(int) { g_rotate = 1; }

// No SA_RESTART: a signal ends a blocking read, so the capture loop sees it at once.
void install_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction rotate {};
    rotate.sa_handler = on_rotate;
    sigemptyset(&rotate.sa_mask);
    sigaction(SIGHUP, &rotate, nullptr);
}

// Frames per ring block and the most asked for in one read; the number of blocks comes from
// --buffer in run_record.
constexpr long kBlockFrames = 4096;

bool fail(const std::string& file, const std::string& message) {
    print_error(file, message);
    return false;
}

// Reads the station settings into station, then insists on the three fields that name the
// recordings, listing every missing one in one message: with only antenna_id missing, missing is
// ", antenna_id" and substr(2) drops the leading separator.
bool read_station(const std::string& path, KirvaFileInfo& station) {
    std::string error;
    const std::optional<nlohmann::json> j = kirva_recording::read_station_settings(path, &error);
    if (!j) return fail(path, error);
    if (!apply_station_json(*j, station, &error)) return fail(path, error);
    // The file names need these three.
    std::string missing;
    if (station.beacon_code[0] == '\0') missing += ", beacon_code";
    if (station.station_code[0] == '\0') missing += ", station_code";
    if (station.antenna_id == 0) missing += ", antenna_id";
    if (!missing.empty())
        return fail(path, "the station file must give " + missing.substr(2) +
                              " (they name the recordings)");
    // Every name the recorder writes is one that the name parser reads back.
    std::string why;
    if (!kirva_recording::station_can_be_named(station, &why))
        return fail(path, "cannot name the recordings: " + why);
    return true;
}

// Completes what a recorder that died left in OUTDIR: every journal names an unfinished file.
void repair_unfinished(const std::string& outdir) {
    // A Failed repair is an error on that file; any other result except Complete is reported
    // through its describe text, and a Complete one prints nothing.
    for (const std::string& path : kirva_recording::repair_candidates(outdir, true)) {
        const kirva_recording::RepairResult r = kirva_recording::repair_recording(path);
        if (r.kind == kirva_recording::RepairResult::Failed)
            print_error(r.path, "cannot be repaired: " + r.message);
        else if (r.kind != kirva_recording::RepairResult::Complete)
            print_error("record", r.describe());
    }
}

// Checks the options and derives the setup the writer needs; each failed check prints one message
// and returns nullopt, which run_record turns into a usage exit.
std::optional<RecordSetup> prepare(const RecordOptions& o) {
    RecordSetup s;
    s.options = o;
    if (o.gps.channel > o.channels) {
        fail("record", "--gps-channel " + std::to_string(o.gps.channel) + " is not among the " +
                           std::to_string(o.channels) + " channels");
        return std::nullopt;
    }
    if (!o.keep_gps_channel && o.channels < 2) {
        fail("record", "the GPS channel is the only channel; use --keep-gps-channel");
        return std::nullopt;
    }
    const std::optional<int64_t> length = parse_duration(o.file_length);
    // Durations are in microseconds: "90s" gives 90'000'000, inside 1 minute to 24 hours and a
    // whole number of seconds, so it passes.
    if (!length || *length < 60'000'000 || *length > 86'400'000'000 || *length % 1'000'000 != 0) {
        fail("record", "--file-length " + o.file_length +
                           ": give whole seconds from 1 minute to 24 hours (90s, 5m, 1h)");
        return std::nullopt;
    }
    s.file_length_us = *length;
    // A WAV states its sizes in 32 bits.  A file may run a minute past its length (no file is
    // split before the marks give the time) on a card up to 0.1 % fast, with a mark a second.
    const int kept = o.keep_gps_channel ? o.channels : o.channels - 1;
    // With 48000 Hz and two channels, the GPS one removed, kept is 1 and per_second is 48000 x
    // 1.001 x 2 bytes + 16 = 96112 bytes; the added 16 stands for the mark of each second.
    const double per_second = o.rate * 1.001 * 2.0 * kept + 16.0;
    // Continuing the example, (4294967295 - 65536) / 96112 truncates to 44686 s, and less the
    // minute a file may overrun, 44626 s, so up to 12h23m is accepted.
    const auto longest_s = static_cast<int64_t>((UINT32_MAX - 65536.0) / per_second) - 60;
    if (*length / 1'000'000 > longest_s) {
        // Clamped at zero so that a rate whose limit falls below a minute prints 0h0m rather than
        // a negative time.
        const int64_t minutes = std::max<int64_t>(longest_s / 60, 0);
        fail("record", "--file-length " + o.file_length +
                           ": a WAV file holds at most 4 GiB, which " + std::to_string(o.rate) +
                           " Hz with " + std::to_string(kept) + " channel" +
                           (kept == 1 ? "" : "s") + " fills sooner; give at most " +
                           std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m");
        return std::nullopt;
    }
    const std::optional<int64_t> sync = parse_duration(o.sync_interval);
    if (!sync || *sync < 100'000) {
        fail("record", "--sync-interval " + o.sync_interval + ": give a duration of 0.1 s or more");
        return std::nullopt;
    }
    // The sync interval in frames, truncated: 1.5 s at 48000 Hz gives 72000.
    s.sync_frames = static_cast<int64_t>(static_cast<double>(*sync) * 1e-6 * o.rate);
    if (!o.duration.empty()) {
        const std::optional<int64_t> d = parse_duration(o.duration);
        if (!d || *d <= 0) {
            fail("record", "--duration " + o.duration + ": not a duration (90s, 5m, 1h30m)");
            return std::nullopt;
        }
        // Rounded to whole frames: 90 s at 44100 Hz gives 3969000; capture applies the limit only
        // when duration_frames is zero or more.
        s.duration_frames =
            static_cast<int64_t>(std::llround(static_cast<double>(*d) * 1e-6 * o.rate));
    }
    if (!o.min_free.empty()) {
        const std::optional<uint64_t> size = parse_size(o.min_free);
        if (!size) {
            fail("record", "--min-free " + o.min_free + ": not a size (500M, 2G)");
            return std::nullopt;
        }
        s.min_free = *size;
    }
    if (o.station.empty()) {
        fail("record",
             "--station FILE is required: its beacon_code, station_code and antenna_id "
             "name the recordings");
        return std::nullopt;
    }
    if (!read_station(o.station, s.station)) return std::nullopt;
    // --nominal-rate wins when given; otherwise nominal_rate derives it from --rate.
    s.nominal = o.nominal_rate > 0.0 ? o.nominal_rate : nominal_rate(static_cast<double>(o.rate));
    return s;
}

struct Capture {
    int64_t delivered = 0;  // frames read and lost
    int status = kExitOk;
};

// The capture loop: reads and pushes until the input ends, --duration is reached, a signal
// stops it or the source fails.
Capture capture(CaptureSource& source, FrameRing& ring, const RecordSetup& s,
                RecordCounts& counts) {
    // When the ring has no free block the frames are still read, into spare, which keeps the
    // source drained; they are then counted as lost before the next published block.
    Capture c;
    std::vector<short> spare(static_cast<size_t>(ring.block_frames()) *
                             static_cast<size_t>(s.options.channels));
    // lost gathers the frames lost since the last published block, by overrun or by a full ring;
    // lost_by_overrun says whether the most recent loss was an overrun.
    int64_t lost = 0;
    bool lost_by_overrun = false;
    bool rotate = false;
    while (!g_stop) {
        if (g_rotate) {
            g_rotate = 0;
            rotate = true;
        }
        long want = ring.block_frames();
        // With --duration as 10000 frames and 4096-frame blocks, and each read returning all it
        // asks for, the reads ask for 4096, 4096 and 1808 frames, then want is 0 and the loop
        // ends.
        if (s.duration_frames >= 0)
            want = static_cast<long>(std::min<int64_t>(want, s.duration_frames - c.delivered));
        if (want <= 0) break;
        // Waits for a free block only when the source can wait; a null block sends this read into
        // spare.
        FrameBlock* block = ring.free_block(source.can_wait());
        CaptureResult r =
            source.read(block != nullptr ? block->samples.data() : spare.data(), want);
        // A signal ended the read: loop back so that g_stop and g_rotate are checked at once.
        if (r.status == CaptureResult::Interrupted) continue;
        if (r.status == CaptureResult::End) break;
        if (r.status == CaptureResult::Failed) {
            print_error(source.name(), r.message);
            c.status = kExitFailed;
            break;
        }
        if (r.lost > 0) {
            ++counts.overruns;
            lost += r.lost;
            lost_by_overrun = true;
        }
        // Lost frames count as delivered, so the --duration limit counts them too.
        c.delivered += r.lost + r.frames;
        counts.captured = c.delivered;
        if (block == nullptr) {
            // A ring loss is counted once per run of dropped reads: a new count starts when no
            // loss is pending or the pending one was an overrun, and clearing lost_by_overrun
            // joins the dropped reads that follow to this one.
            if (lost == 0 || lost_by_overrun) ++counts.ring_losses;
            lost += r.frames;
            lost_by_overrun = false;
            continue;
        }
        block->frames = r.frames;
        // The block carries the loss before its first frame, whether the latest part of that loss
        // was an overrun, and any rotation asked for since the previous block; all three reset
        // once it is published.
        block->lost_before = lost;
        block->overrun = lost_by_overrun;
        block->rotate = rotate;
        ring.publish();
        lost = 0;
        lost_by_overrun = false;
        rotate = false;
    }
    // The end block is always sent, waiting for room even from a source that cannot wait, and
    // carries any loss after the last published block so the writer can account for it.
    FrameBlock* end = ring.free_block(true);
    end->end = true;
    end->lost_before = lost;
    end->overrun = lost_by_overrun;
    ring.publish();
    return c;
}

// Runs the recorder in a fixed order: open the source, check the options, make and lock OUTDIR,
// repair what a dead recorder left, start the writer, then capture on this thread until it stops
// and wait for the writer.
int run_record(RecordOptions o) {
    std::string error;
    // The source first: a device that does not open leaves nothing behind.
    std::unique_ptr<CaptureSource> source;
    if (o.input.empty()) {
        source = open_alsa_source(o.device, o.rate, o.channels, &error);
    } else {
        source = open_input_source(o.input, o, &error);
        // An error text starting with "--" is about an option, so it is a usage error rather than
        // a failed input.
        if (!source && error.starts_with("--")) {
            print_error("record", error);
            return kExitUsage;
        }
    }
    if (!source) {
        print_error(o.input.empty() ? o.device : o.input, error);
        return kExitFailed;
    }
    std::optional<RecordSetup> setup = prepare(o);
    if (!setup) return kExitUsage;
    if (!kirva_recording::make_folders(o.outdir)) {
        print_error(o.outdir, std::string("cannot be created: ") + std::strerror(errno));
        return kExitFailed;
    }
    struct stat st {};
    if (stat(o.outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        print_error(o.outdir, "is not a folder");
        return kExitFailed;
    }
    // One recorder per folder; repairs skip the files it holds.
    kirva_recording::FolderLock folder_lock;
    if (!folder_lock.acquire(o.outdir, &error)) {
        print_error(o.outdir, error);
        return kExitFailed;
    }
    repair_unfinished(o.outdir);
    // The system clock's time of the run's start, in microseconds since 1970, read after the
    // repairs and before capture begins.
    setup->clock_start = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A test sets the machine's clock of the run, to place it against the capture's time.
    if (const char* clock = std::getenv("KIRVA_RECORD_TEST_CLOCK_US"))
        setup->clock_start = std::strtoll(clock, nullptr, 10);
    RecordCounts counts;
    // counts is shared: the capture loop updates it from this thread while the writer holds it.
    RecordWriter writer(*setup, counts);
    if (!writer.start(&error)) {
        print_error("record", error);
        return kExitUsage;
    }
    // At least 4 blocks, else enough for --buffer seconds: 2 s at 48000 Hz is 96000 frames, 23.4
    // blocks of 4096, so 24.
    const auto n_blocks = static_cast<size_t>(
        std::max(4.0, std::ceil(o.buffer_seconds * o.rate / static_cast<double>(kBlockFrames))));
    FrameRing ring(n_blocks, kBlockFrames, o.channels);

    // Signals go to the capture thread, whose blocking reads they interrupt.
    install_signals();
    // The three signals are blocked while the writer thread is created, so it inherits the blocked
    // mask, and unblocked afterwards; only the capture thread can then take them, and its reads
    // are the ones interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int writer_status = kExitOk;
    std::thread writer_thread([&] {
        for (;;) {
            // Waits up to 500 ms for a filled block and calls idle on a timeout instead.
            FrameBlock* block = ring.filled_block(std::chrono::milliseconds(500));
            if (block == nullptr) {
                writer.idle();
                continue;
            }
            // end is read before release, after which the capture thread may reuse the block.
            const bool end = block->end;
            writer.take(*block);
            ring.release();
            if (end) break;
        }
        // The writer's exit status, set after the end block and read by this thread only after
        // join.
        writer_status = writer.finish();
    });
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    const Capture c = capture(*source, ring, *setup, counts);
    writer_thread.join();
    source.reset();
    // A capture failure outranks the writer's status.
    return c.status != kExitOk ? c.status : writer_status;
}

}  // namespace

// Registers the record subcommand; the options live in a shared_ptr because the callback and the
// run closure it installs hold them after this returns.
void add_record(CLI::App& app, Runner& run) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* command = app.add_subcommand(
        "record",
        "Record a station: capture the receiver and the GPS channel, decode the PPS "
        "marks live and write station recordings split at UTC boundaries");
    command
        ->add_option("OUTDIR", options->outdir,
                     "Folder of the recordings (one subfolder YYYYMMDD per UTC day)")
        ->required();
    add_gps_options(command, options->gps, true);
    auto* device = command->add_option("--device", options->device, "ALSA capture device")
                       ->capture_default_str();
    command
        ->add_option("--input", options->input,
                     "Raw frames (signed 16-bit little-endian, interleaved) from FILE, or - "
                     "for standard input, instead of a device")
        ->excludes(device);
    command->add_option("--rate", options->rate, "Frames per second")
        ->capture_default_str()
        ->check(CLI::Range(1000u, 768000u));
    command->add_option("--channels", options->channels, "Channels per frame")
        ->capture_default_str()
        ->check(CLI::Range(1, static_cast<int>(KIRVA_MAX_CHANNELS)));
    command
        ->add_option("--station", options->station,
                     "JSON station file (the keys of `kirva info --json`); must give "
                     "beacon_code, station_code and antenna_id")
        ->required();
    command
        ->add_option("--file-length", options->file_length,
                     "Length of each recording, 1m to 24h (and what fits in a WAV file's 4 GiB); "
                     "files start at whole multiples of it in UTC")
        ->capture_default_str();
    command->add_option("--duration", options->duration, "Stop after this much audio (90s, 2h)");
    command->add_flag("--keep-gps-channel", options->keep_gps_channel,
                      "Keep the GPS channel in the recordings (by default it is removed)");
    command
        ->add_option("--nominal-rate", options->nominal_rate,
                     "Rate the ppm are measured against, Hz, as in `kirva timing` [default: the "
                     "standard sound-card rate within 0.1 % of --rate, else --rate]")
        ->check(CLI::PositiveNumber)
        ->check(finite_number());
    command->add_flag("--store-nominal-rate", options->store_nominal_rate,
                      "Store the nominal rate in each file's record instead of the rate that "
                      "its marks show");
    command
        ->add_option("--sync-interval", options->sync_interval,
                     "How often the open file's header, data and marks journal are synced")
        ->capture_default_str();
    command->add_option(
        "--min-free", options->min_free,
        "Start no new file while the free space in OUTDIR is below SIZE (500M, 2G)");
    command->add_option("--status", options->status,
                        "JSON status file, rewritten atomically every few seconds");
    command
        ->add_option("--buffer", options->buffer_seconds,
                     "Seconds of audio the buffer between capture and writing holds")
        ->capture_default_str()
        ->check(finite_number())
        ->check(CLI::Range(0.5, 60.0));
    command->footer(
        "One line per completed file on standard output: path, frames, marks, rate, ppm against "
        "the nominal rate (or \"rate not measured\" without marks) and the residual RMS. Losses "
        "and errors go to standard error, and each loss also to lost-frames.csv in its day's "
        "folder. SIGINT and SIGTERM complete the current file and stop; SIGHUP completes it and "
        "starts the next one. Unfinished files found in OUTDIR at start are repaired first; a "
        "second recorder on the same OUTDIR is refused. Exit status 0, 1 when a file could not "
        "be completed or the source failed, 2 for a usage error, 3 when frames were lost.");
    command->callback([options, command, &run] {
        run = [options, command] {
            RecordOptions o = *options;
            // Records whether --rate and --channels were given, as opposed to left at their
            // defaults; the closure copies the options, so each run works on its own
            // RecordOptions.
            o.rate_given = command->count("--rate") > 0;
            o.channels_given = command->count("--channels") > 0;
            return run_guarded("record", [&] { return run_record(o); });
        };
    });
}

}  // namespace kirva_cli
