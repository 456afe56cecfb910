// kirva stamp: turns a raw capture with the GPS receiver's output on one channel into a station
// recording: metadata from the capture (and a station file), PPS marks from the GPS channel,
// frames copied in blocks without that channel, all in one read of RAW.  RAW is only read; OUT
// appears whole or not at all.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_output.h"
#include "record_fields.h"
#include "recording_file.h"
#include "station_settings.h"
#include "cli_common.h"
#include "commands.h"
#include "gps_diagnosis.h"
#include "gps_options.h"
#include "progress_line.h"
#include "record_json.h"
#include "talker_hint.h"
#include "timing_refusal.h"

namespace kirva_cli {

namespace {

// Filled by the CLI parser in add_stamp and read once by run_stamp; max_rate_uncertainty is
// consulted only when calibrate is set, and keep_gps_channel decides both the written channel
// count and whether each block is stripped.
struct StampOptions {
    std::string raw;
    std::string out;
    std::string station;
    GpsOptions gps;
    bool keep_gps_channel = false;
    bool calibrate = false;
    double max_rate_uncertainty = 1.0;  // ppm: a calibrated rate known worse than this is refused
    bool force = false;
};

// The record version whose mark times are absolute UTC times.
constexpr int32_t kStationVersion = 3;

// A failure: the file it concerns and the message.
struct Failure {
    std::string file;
    std::string message;
};

// Returns the parsed object, or an empty optional with failure naming the station file and the
// reader's message; run_stamp calls it before RAW is opened, so a bad station file costs no pass
// over the capture.
std::optional<nlohmann::json> read_station_file(const std::string& path, Failure& failure) {
    std::string error;
    std::optional<nlohmann::json> j = kirva_recording::read_station_settings(path, &error);
    if (!j) failure = {path, error};
    return j;
}

// OUT may replace an existing regular file only with --force, and never RAW itself.
bool check_output(const StampOptions& o, Failure& failure) {
    // A failed stat is taken as OUT not existing, which turns off the identity, folder and --force
    // tests below and leaves only output_target to judge the path.
    struct stat out_stat {};
    const bool exists = stat(o.out.c_str(), &out_stat) == 0;
    struct stat raw_stat {};
    // Device and inode are compared rather than the path strings, so a second spelling or a hard
    // link of RAW is caught as well.
    if (exists && stat(o.raw.c_str(), &raw_stat) == 0 && raw_stat.st_dev == out_stat.st_dev &&
        raw_stat.st_ino == out_stat.st_ino) {
        failure = {o.out, "is the raw capture itself; the capture is never overwritten"};
        return false;
    }
    if (exists && S_ISDIR(out_stat.st_mode)) {
        failure = {o.out, "is a folder"};
        return false;
    }
    std::string target, error;
    if (!output_target(o.out, &target, &error)) {
        failure = {o.out, error};
        return false;
    }
    // The --force test comes last, so a folder or RAW itself is refused even with --force.
    if (exists && !o.force) {
        failure = {o.out, "exists already (use --force to replace it)"};
        return false;
    }
    return true;
}

// What the reopened file must say: every stored field, the frame count and every mark.
bool check_written(const std::string& path, const KirvaFileInfo& wanted, KirvaCount n_frames,
                   const std::vector<KirvaPPS>& marks, std::string* error) {
    // Reopens the temporary file through the same reader as any recording; the tests run in a
    // fixed order and only the first mismatch is named, so the message reports one field even when
    // several differ.
    std::optional<Recording> back = open_recording(path, error);
    if (!back) {
        *error = "the written file does not open: " + *error;
        return false;
    }
    const KirvaFileInfo& got = back->info;
    const char* wrong = nullptr;
    if (!(got.format & KIRVA_FORMAT_KIRVA))
        wrong = "kind";
    else if (got.n_channels != wanted.n_channels)
        wrong = "channel count";
    else if (got.n_frames != n_frames)
        wrong = "frame count";
    else if (got.sample_rate != wanted.sample_rate)
        wrong = "sample rate";
    else if (got.start != wanted.start)
        wrong = "start";
    else if (got.version != (wanted.version & 0xffff))
        wrong = "version";
    else if (got.n_pps != static_cast<KirvaCount>(marks.size()))
        wrong = "mark count";
    // Each table loop keeps checking only while nothing is wrong yet, so an earlier mismatch keeps
    // its name.
    for (const auto& f : kirva_recording::double_fields())
        if (wrong == nullptr && got.*f.member != wanted.*f.member)
            wrong = "beacon or antenna fields";
    // Version is skipped in this table because it was compared above using only the low 16 bits of
    // the requested value.
    for (const auto& f : kirva_recording::int_fields())
        if (wrong == nullptr && f.member != &KirvaFileInfo::version &&
            got.*f.member != wanted.*f.member)
            wrong = "beacon or antenna fields";
    for (const auto& f : kirva_recording::text_fields())
        if (wrong == nullptr && f.text(got) != f.text(wanted)) wrong = "codes or description";
    // Marks are read back in exactly the written number; a short read or any byte that differs
    // from the in-memory marks counts as a mismatch.
    if (wrong == nullptr && !marks.empty()) {
        std::vector<KirvaPPS> stored(marks.size());
        if (kirva_read_pps(back->file.get(), stored.data(), static_cast<int32_t>(stored.size())) !=
                static_cast<int32_t>(stored.size()) ||
            std::memcmp(stored.data(), marks.data(), marks.size() * sizeof(KirvaPPS)) != 0)
            wrong = "PPS marks";
    }
    if (wrong != nullptr) {
        *error = std::string("the written file does not read back as written (") + wrong + ")";
        return false;
    }
    return true;
}

// The time of frame 0 that a mark implies at the nominal rate.
KirvaTime start_from_mark(const KirvaPPS& mark, double sample_rate) {
    // A rate that is zero, negative or NaN gives the mark's own time. Otherwise the offset is
    // position / rate in microseconds, rounded: a mark at frame 96000 of a 48000 Hz capture lies 2
    // s in, so 2000000 is subtracted.
    if (!(sample_rate > 0.0)) return mark.time;
    return mark.time - static_cast<KirvaTime>(
                           std::llround(static_cast<double>(mark.position) / sample_rate * 1e6));
}

int fail(const Failure& f) {
    print_error(f.file, f.message);
    return kExitFailed;
}

// Order matters: OUT and the station file are checked before RAW is read, everything is written
// under the temporary name, the record is final only once the marks and any fit are known, and
// commit is reached only after the file reads back as written.
int run_stamp(const StampOptions& o) {
    Failure failure;
    if (!check_output(o, failure)) return fail(failure);
    std::optional<nlohmann::json> station;
    if (!o.station.empty()) {
        station = read_station_file(o.station, failure);
        if (!station) return fail(failure);
    }

    std::string error;
    std::optional<Recording> raw = open_recording(o.raw, &error);
    if (!raw) return fail({o.raw, error});
    const KirvaFileInfo raw_info = raw->info;
    // Removing the GPS channel from a one-channel capture would leave frames of zero channels.
    if (!o.keep_gps_channel && raw_info.n_channels < 2 && o.gps.channel == 1)
        return fail({o.raw, "the GPS channel is the only channel; use --keep-gps-channel"});

    // One pass: the GPS channel decoded block by block while the frames go, without it, into
    // the new file under a temporary name; the record is completed once the marks are known.
    KirvaFileInfo record = raw_info;
    // The version is raised to kStationVersion when lower and kept when higher, never lowered.
    record.version = raw_info.version >= kStationVersion ? raw_info.version : kStationVersion;
    record.n_channels = o.keep_gps_channel ? raw_info.n_channels : raw_info.n_channels - 1;
    // n_pps starts at zero because the header is written now, before any mark is known; it is set
    // and the record rewritten once decoding ends.
    record.n_pps = 0;
    std::memset(record.reserved, 0, sizeof record.reserved);
    kirva_recording::AtomicOutput output;
    if (!output.create(o.out, &error)) return fail({o.out, error});
    KirvaError* open_error = nullptr;
    // The handle writes to the temporary name from AtomicOutput, never directly to OUT.
    FileHandle out(
        kirva_open_file(output.temp_path().c_str(), KIRVA_FILE_WRITE, &record, &open_error));
    if (!out) {
        return fail({o.out, kirva_recording::take_error_text(open_error, "cannot be created")});
    }
    DecodedGps decoded;
    KirvaCount copied = 0;
    bool write_failed = false;
    {
        // The progress line lives only inside this block, so it ends before any message or summary
        // below is printed.
        ProgressLine progress("stamping " + o.raw, raw_info.n_frames);
        const bool read = decode_recording(
            *raw, o.gps, decoded, &error, [&](KirvaCount done) { progress.update(done); },
            [&](short* frames, int32_t n, std::string* why) {
                // Each block arrives as n interleaved frames; the GPS channel is stripped in place
                // before the write, so copied counts frames, not samples.
                if (!o.keep_gps_channel)
                    kirva_remove_channel_short(frames, n, o.gps.channel, raw_info.n_channels);
                // errno is cleared so that only a value set by this write is appended to the
                // message.
                errno = 0;
                if (kirva_write_short(out.get(), frames, n) != n) {
                    *why = std::string("write error") + (errno != 0 ? ": " : "") +
                           (errno != 0 ? std::strerror(errno) : "");
                    // Tells the code after the pass to blame OUT rather than RAW for the failure.
                    write_failed = true;
                    return false;
                }
                copied += n;
                return true;
            });
        if (!read) return fail({write_failed ? o.out : o.raw, error});
    }
    // RAW is closed before talker_hint, which opens the same path again for a second decode.
    raw.reset();
    if (decoded.marks.empty()) {
        const std::string hint = talker_hint(o.raw, o.gps);
        // The capture's length in seconds for the diagnosis, e.g. 480000 frames at 48000 Hz give
        // 10 s.
        const double seconds = static_cast<double>(raw_info.n_frames) / raw_info.sample_rate;
        return fail({o.raw, no_marks_message(o.gps.channel) +
                                (hint.empty() ? "" : " (" + hint + ")") + ": " +
                                diagnosis(decoded, o.gps, seconds, o.raw)});
    }
    const std::vector<KirvaPPS>& marks = decoded.marks;

    // The station record: RAW's metadata, the station file over it, then the fit.
    record.n_pps = static_cast<KirvaCount>(marks.size());
    // A raw capture named freely states no start: its first mark gives it (a station file's
    // "start", or --calibrate, may still replace it).
    if (!has_start(raw_info)) record.start = start_from_mark(marks.front(), raw_info.sample_rate);
    // The station file is applied after the mark-derived start, so its "start" replaces that one,
    // and before the fit, so --calibrate replaces both rate and start again.
    if (station && !apply_station_json(*station, record, &error)) return fail({o.station, error});
    // A station file may not change the channel count, since the frames are already written with
    // the stripped count.
    if (record.n_channels != (o.keep_gps_channel ? raw_info.n_channels : raw_info.n_channels - 1))
        return fail({o.station, "n_channels cannot differ from the frames written"});
    KirvaTimingFit fit{};
    if (o.calibrate) {
        // Against the standard rate the card was set to, so the drift printed below is the
        // card's; a fit the marks do not support is refused and nothing is written.
        KirvaError* fit_error = nullptr;
        KirvaTimingFitExt ext{};
        // The nominal rate comes from record.sample_rate, which a station file may already have
        // changed.
        if (kirva_fit_pps_ext(marks.data(), static_cast<KirvaCount>(marks.size()),
                              kirva_nominal_rate(record.sample_rate), &ext, nullptr, nullptr,
                              &fit_error) != 0) {
            return fail({o.raw, untrustworthy_fit_message(fit_error)});
        }
        // The test below is a negated <=, so a NaN standard error is refused as well; e.g. 1.4 ppm
        // against the default 1.0 is refused.
        fit = ext.fit;
        // A rate the marks know only roughly would be written as if exact.
        if (!(ext.ppm_stderr <= o.max_rate_uncertainty)) {
            char reason[160];
            // A non-finite standard error is reported as too few marks, with the number the fit
            // used.
            if (std::isfinite(ext.ppm_stderr))
                std::snprintf(reason, sizeof reason,
                              "its standard error is %.3g ppm, more than the %g ppm of "
                              "--max-rate-uncertainty",
                              ext.ppm_stderr, o.max_rate_uncertainty);
            else
                std::snprintf(reason, sizeof reason,
                              "%lld marks are too few to measure its uncertainty",
                              static_cast<long long>(fit.n_used));
            return fail(
                {o.raw, std::string("the PPS marks do not give a trustworthy rate: ") + reason});
        }
        record.sample_rate = fit.sample_rate;
        record.start = fit.start;
    }
    // The negated test also refuses NaN; the upper bound keeps the rate below the largest 32-bit
    // signed integer, so a calibrated 0.5 Hz or 3e9 Hz is refused here.
    if (!(record.sample_rate >= 1.0 && record.sample_rate < 2147483647.0))
        return fail({o.raw, "the sample rate " + std::to_string(record.sample_rate) +
                                " cannot be written to a WAV file"});
    // Mark positions are frame indices in the copied stream, so a position equal to copied already
    // lies past the last frame written.
    if (marks.back().position >= copied)
        return fail({o.raw, "ended before its last PPS mark while it was copied"});
    // Marks are stored before the record; the count written must match exactly or nothing is
    // committed.
    if (kirva_write_pps(out.get(), marks.data(), static_cast<int32_t>(marks.size())) !=
        static_cast<int32_t>(marks.size()))
        return fail({o.out, "the PPS marks cannot be stored"});
    // The record, with the header's rate its rate rounded, whatever it became.
    if (kirva_write_info(out.get(), &record, nullptr) != 0)
        return fail({o.out, "the station record cannot be stored"});
    errno = 0;
    // release hands the handle to kirva_close_file, so the FileHandle does not close it a second
    // time.
    if (kirva_close_file(out.release()) != 0)
        return fail({o.out, std::string("write error") + (errno != 0 ? ": " : "") +
                                (errno != 0 ? std::strerror(errno) : "")});
    // The check runs on the closed temporary file; any mismatch returns before commit, so OUT is
    // not replaced.
    if (!check_written(output.temp_path(), record, copied, marks, &error))
        return fail({o.out, error});
    if (!output.commit(o.force, &error)) return fail({o.out, error});

    std::printf("%s: %zu PPS marks, %lld frames of %d channel%s", o.out.c_str(), marks.size(),
                static_cast<long long>(copied), record.n_channels,
                record.n_channels == 1 ? "" : "s");
    if (!o.keep_gps_channel) std::printf(" (GPS channel %d removed)", o.gps.channel);
    std::printf(", %.6f Hz%s, start %s\n", record.sample_rate, o.calibrate ? " (calibrated)" : "",
                format_utc(record.start).c_str());
    if (o.calibrate)
        std::printf("%s: the marks show %+.3f ppm from the nominal %.6f Hz, residual RMS %.1f us\n",
                    o.out.c_str(), fit.ppm, fit.nominal_rate, fit.residual_rms);
    return kExitOk;
}

}  // namespace

// The options live in a shared_ptr captured by both lambdas, so they outlive this function; the
// parse callback only stores the work in run, and run_stamp runs when the runner is later called,
// wrapped by run_guarded with OUT as the name.
void add_stamp(CLI::App& app, Runner& run) {
    auto options = std::make_shared<StampOptions>();
    CLI::App* command = app.add_subcommand(
        "stamp", "Turn a raw capture with a GPS channel into a station recording with PPS marks");
    command
        ->add_option("RAW", options->raw,
                     "The raw capture (any WAV of 16-bit PCM, whatever its name); only read")
        ->required();
    command->add_option("OUT", options->out, "The station recording to write")->required();
    add_gps_options(command, options->gps, true);
    command->add_option("--station", options->station,
                        "JSON object with any of the keys `kirva info --json` prints (beacon, "
                        "antenna, station fields, sample_rate, start); they replace RAW's values");
    command->add_flag("--keep-gps-channel", options->keep_gps_channel,
                      "Keep the GPS channel in OUT (by default it is removed)");
    command->add_flag("--calibrate", options->calibrate,
                      "Store the sample rate and start time that the PPS marks show (the library's "
                      "robust timing fit) instead of the nominal ones; refused, and nothing "
                      "written, when the marks do not give a trustworthy rate");
    command
        ->add_option("--max-rate-uncertainty", options->max_rate_uncertainty,
                     "With --calibrate, refuse (and write nothing) when the standard error of "
                     "the rate the marks show exceeds this many ppm, or cannot be measured (two "
                     "marks)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->check(finite_number());
    command->add_flag("--force", options->force, "Replace OUT when it exists");
    command->footer(
        "OUT is written beside its final place under a temporary name, read back and checked, "
        "synced and renamed: it appears whole or not at all. Without a PPS mark nothing is "
        "written and the exit status is 1. The start is RAW's own when its name is a station "
        "name, else the time of frame 0 that the first PPS mark gives; \"start\" in the "
        "station file or --calibrate replaces it.");
    command->callback([options, &run] {
        run = [options] { return run_guarded(options->out, [&] { return run_stamp(*options); }); };
    });
}

}  // namespace kirva_cli
