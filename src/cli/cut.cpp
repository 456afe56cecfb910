// kirva cut: a station's signal from one UTC time to another, across its recordings, as one
// station recording.
//
// Recordings are placed by their clocks, as the Python package's kirva.Archive places them:
// the timing fit of the stored PPS marks, else the record's start and rate.  Where two overlap,
// the copy with the better clock wins (marks over a stated start), and between equals the
// earlier keeps running; a frame belongs to the stretch its time falls in, to half a frame
// period, so recordings that meet within a microsecond lose and repeat no frame.  A stretch no
// recording covers is zero-filled (or refused with --no-gaps) and its length continues the
// clock of the recording before it.  The output's marks are the pieces' marks moved to their
// new frames, and its start and rate are their fit.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "commands.h"
#include "record_json.h"

namespace kirva_cli {

namespace {

// The command's arguments as parsed; the UTC times stay text until run_cut parses them, and
// add_cut keeps one shared instance so the deferred run still sees the values.
struct CutOptions {
    std::string root;
    std::string station;
    std::string from;
    std::string to;
    std::string out;
    bool no_gaps = false;
    bool json = false;
    bool force = false;
};

using Json = nlohmann::ordered_json;

// Station files of this record version and later print their mark times as calendar times.
constexpr int32_t kStationVersion = 3;
// Frames copied at a time: memory follows the block, not the window.
constexpr int32_t kBlockFrames = 1 << 15;

// A recording on the UTC axis: frame f lies at start + f / rate.
struct Placed {
    std::string path;
    KirvaFileInfo info{};
    std::vector<KirvaPPS> marks;  // the stored marks, when they were fitted
    KirvaTime start = 0;
    double rate = 0;
    // Lower rank wins where recordings overlap in pieces, and the value indexes kSources, so 0, 1
    // and 2 must keep the order of that array.
    int rank = 0;  // 0: marks, 1: record, 2: name
    // Time of frame n_frames, one frame period past the last stored frame, so a recording covers
    // [start, end).
    KirvaTime end = 0;
};

// Indexed by Placed::rank to name the time source in the summary and the JSON.
const char* const kSources[] = {"marks", "record", "name"};

// A failed conversion yields 0 rather than an error, so callers get a time without checking a
// status.
KirvaTime time_of(const Placed& p, double frame) {
    KirvaTime t = 0;
    // The frames asked for lie within a day or two of a recording: never out of range.
    if (kirva_time_of_frame(p.start, p.rate, frame, &t, nullptr) != 0) return 0;
    return t;
}

// Inverse of time_of: the possibly fractional frame at time t on the recording's clock, or 0 if
// the conversion fails.
double frame_at(const Placed& p, KirvaTime t) {
    double f = 0;
    if (kirva_frame_at_time(p.start, p.rate, t, &f, nullptr) != 0) return 0;
    return f;
}

// The first frame whose time (as time_of gives it) is at or after t.
KirvaCount first_at_or_after(const Placed& p, KirvaTime t) {
    // The estimate takes half a microsecond's worth of frames off before rounding up, and the two
    // one-step corrections then settle on whole-microsecond times. Example at 48000 Hz from start
    // 0: t = 1000000 gives frame 48000, ceil(48000 - 0.024) = 48000; time_of(48000) is not below t
    // and time_of(47999) is, so 48000 is returned.
    auto k = static_cast<KirvaCount>(std::ceil(frame_at(p, t) - 0.5e-6 * p.rate));
    if (time_of(p, static_cast<double>(k)) < t) ++k;
    if (time_of(p, static_cast<double>(k - 1)) >= t) --k;
    return k;
}

// The first frame of the stretch that starts at t (to half a frame period).
KirvaCount first_of_stretch(const Placed& p, KirvaTime t) {
    // Rounds to the nearest frame: f = 10.4 gives ceil(9.9) = 10 and f = 10.6 gives 11, so a frame
    // up to half a period before t still opens the stretch. Both ends of a stretch use this
    // rounding, which is why two recordings meeting within a microsecond share their boundary
    // frame exactly once.
    return static_cast<KirvaCount>(std::ceil(frame_at(p, t) - 0.5));
}

// Returns nullopt when the file cannot be opened, belongs to another station, has no frames, has
// no usable clock, or has a non-positive rate; *error is only written by the helpers that fail,
// not for a station mismatch.
std::optional<Placed> place(const std::string& path, const std::string& station,
                            std::string* error) {
    std::optional<Recording> r = open_recording(path, error);
    if (!r) return std::nullopt;
    Placed p;
    p.path = path;
    p.info = r->info;
    if (std::strncmp(p.info.station_code, station.c_str(), sizeof p.info.station_code) != 0 ||
        p.info.n_frames <= 0)
        return std::nullopt;
    std::vector<KirvaPPS> marks;
    if (!read_marks(*r, path, marks, error)) return std::nullopt;
    KirvaTimingFit fit{};
    // The fit needs at least two marks and must succeed; otherwise the marks are dropped, so only
    // recordings placed by marks contribute marks to the output.
    if (marks.size() >= 2 && kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()),
                                           kirva_nominal_rate(p.info.sample_rate), &fit, nullptr,
                                           nullptr, nullptr) == 0) {
        p.start = fit.start;
        p.rate = fit.sample_rate;
        p.rank = 0;
        p.marks = std::move(marks);
    } else if (has_start(p.info)) {
        p.start = p.info.start;
        p.rate = p.info.sample_rate;
        // A recording without marks ranks 1 when its record states a start, or 2 when its kind is
        // "wav", so the stated start outranks the plain file.
        p.rank = std::strcmp(kind_name(p.info), "wav") == 0 ? 2 : 1;
    } else {
        return std::nullopt;
    }
    // Written as a negation so a NaN rate is rejected as well as zero or a negative one.
    if (!(p.rate > 0)) return std::nullopt;
    p.end = time_of(p, static_cast<double>(p.info.n_frames));
    return p;
}

// Frames k0..k1-1 of a recording's clock, read from its file or zero-filled.
struct Segment {
    // The recording whose clock numbers the frames; for a filled segment the indices may run
    // outside that recording's frames, since nothing is read.
    const Placed* clock;
    KirvaCount k0, k1;
    // True for zero-filled frames: copy_frames writes zeros and no marks are taken from the clock
    // for them.
    bool filled;
};

// One line of the gap and overlap report; before and after name the recordings on either side,
// empty at the window's edges.
struct Row {
    KirvaTime start, end;
    KirvaCount frames;
    const char* kind;
    std::string before, after;
};

// segments lists the output's frames in order, read and zero-filled alike; rows is the report
// printed and put in the JSON.
struct Plan {
    std::vector<Segment> segments;
    std::vector<Row> rows;
};

// Disjoint stretches of the recordings in time order, each from the copy that wins it.
std::vector<Segment> pieces(const std::vector<const Placed*>& chosen, KirvaTime t0, KirvaTime t1) {
    // Better rank first, then earlier start, so each recording only claims time no better or
    // earlier copy has taken; stable_sort keeps the listing order among exact ties.
    std::vector<const Placed*> order = chosen;
    std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) {
        return a->rank != b->rank ? a->rank < b->rank : a->start < b->start;
    });
    // The spans claimed so far, kept sorted by start so the sweep below finds the free stretches
    // in one pass.
    std::vector<std::pair<KirvaTime, KirvaTime>> taken;
    std::vector<Segment> out;
    for (const Placed* p : order) {
        KirvaTime cursor = p->start;
        // The parts of [start, end) not yet taken. Example: A (rank 0) over [10, 20] and B (rank
        // 1) over [5, 25]; A claims [10, 20], then B's sweep yields [5, 10] and [20, 25].
        std::vector<std::pair<KirvaTime, KirvaTime>> free;
        for (const auto& [a, b] : taken) {
            if (b <= cursor || a >= p->end) continue;
            if (a > cursor) free.emplace_back(cursor, a);
            cursor = std::max(cursor, b);
        }
        if (cursor < p->end) free.emplace_back(cursor, p->end);
        for (const auto& [a, b] : free) {
            // Clamped first to the frames the file holds, then to the window [t0, t1), so an empty
            // intersection yields no segment.
            KirvaCount k0 = std::max<KirvaCount>(first_of_stretch(*p, a), 0);
            KirvaCount k1 = std::min<KirvaCount>(first_of_stretch(*p, b), p->info.n_frames);
            k0 = std::max(k0, first_at_or_after(*p, t0));
            k1 = std::min(k1, first_at_or_after(*p, t1));
            if (k1 > k0) out.push_back({p, k0, k1, false});
        }
        taken.emplace_back(p->start, p->end);
        std::sort(taken.begin(), taken.end());
    }
    // Pieces come out grouped by recording; ordering by the time of each first frame lays them end
    // to end along the UTC axis.
    std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
        return time_of(*a.clock, static_cast<double>(a.k0)) <
               time_of(*b.clock, static_cast<double>(b.k0));
    });
    return out;
}

// Adds zero frames k0..k1-1 numbered on the given clock plus a "gap" row; an empty or reversed
// range adds nothing.
void fill(Plan& plan, const Placed* clock, KirvaCount k0, KirvaCount k1, KirvaTime start,
          KirvaTime end, std::string before, std::string after) {
    if (k1 <= k0) return;
    plan.segments.push_back({clock, k0, k1, true});
    plan.rows.push_back({start, end, k1 - k0, "gap", std::move(before), std::move(after)});
}

Plan make_plan(const std::vector<const Placed*>& chosen, KirvaTime t0, KirvaTime t1) {
    Plan plan;
    std::vector<Segment> parts = pieces(chosen, t0, t1);
    if (parts.empty()) return plan;
    const Segment& first = parts.front();
    // The leading gap runs from the window start to the first piece on that piece's clock, so its
    // frame indices may be negative, before the recording's first frame.
    fill(plan, first.clock, first_at_or_after(*first.clock, t0), first.k0, t0,
         time_of(*first.clock, static_cast<double>(first.k0)), "", first.clock->path);
    for (size_t i = 0; i < parts.size(); ++i) {
        plan.segments.push_back(parts[i]);
        const Segment& a = parts[i];
        if (i + 1 == parts.size()) break;
        const Segment& b = parts[i + 1];
        // Gap ends are measured on a's clock, and the zero frames continue its numbering from
        // a.k1.
        const KirvaTime gap_start = time_of(*a.clock, static_cast<double>(a.k1));
        const KirvaTime gap_end = time_of(*b.clock, static_cast<double>(b.k0));
        // Less than one frame period (a microsecond short allowed: times are whole
        // microseconds) is no gap.
        const double x = frame_at(*a.clock, gap_end) - static_cast<double>(a.k1);
        // The threshold is one frame less a microsecond's worth: at 48000 Hz, x must reach 0.952;
        // x = 2.97 then becomes 3 zero frames by llround.
        if (x >= 1.0 - 1e-6 * a.clock->rate)
            fill(plan, a.clock, a.k1, a.k1 + static_cast<KirvaCount>(std::llround(x)), gap_start,
                 gap_end, a.clock->path, b.clock->path);
    }
    const Segment& last = parts.back();
    // The trailing gap continues the last piece's clock up to the first frame at or after t1.
    fill(plan, last.clock, last.k1, first_at_or_after(*last.clock, t1),
         time_of(*last.clock, static_cast<double>(last.k1)), t1, last.clock->path, "");
    // Overlaps of the recordings themselves, for the report.
    std::vector<const Placed*> by_start = chosen;
    std::stable_sort(by_start.begin(), by_start.end(),
                     [](const Placed* a, const Placed* b) { return a->start < b->start; });
    // The recording reaching furthest so far; each later one is compared only against it, and the
    // overlap is clamped to the window.
    const Placed* running = nullptr;
    for (const Placed* p : by_start) {
        if (running != nullptr) {
            const KirvaTime a = std::max(p->start, t0);
            const KirvaTime b = std::min({running->end, p->end, t1});
            // Counted at the slower of the two rates, in seconds times rate since times are
            // microseconds.
            const double frames =
                static_cast<double>(b - a) * std::min(p->rate, running->rate) / 1e6;
            if (b > a && frames >= 1.0 - 1e-6 * p->rate) {
                // The later-starting copy wins only with a strictly better rank; between equals
                // the earlier one keeps running, as in pieces.
                const bool later_wins = p->rank < running->rank;
                plan.rows.push_back({a, b, static_cast<KirvaCount>(std::llround(frames)), "overlap",
                                     later_wins ? p->path : running->path,
                                     later_wins ? running->path : p->path});
            }
        }
        if (running == nullptr || p->end > running->end) running = p;
    }
    // Gaps and overlaps were added in separate passes; this interleaves them by start while ties
    // keep their order.
    std::stable_sort(plan.rows.begin(), plan.rows.end(),
                     [](const Row& a, const Row& b) { return a.start < b.start; });
    return plan;
}

// A ROOT that is a regular file is used as the sole source whatever its name. A directory is
// walked recursively, keeping regular files whose names end in lowercase ".wav" and are longer
// than the suffix; sorting gives a listing order independent of the file system.
std::vector<std::string> wav_files(const std::string& root, std::string* error) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) return {root};
    if (!fs::is_directory(root, ec)) {
        *error = "No such file or directory";
        return {};
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.ends_with(".wav") && it->is_regular_file(ec))
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Where the station has data nearest to a window that has none.
std::string nearest_data(const std::vector<Placed>& all, KirvaTime t0, KirvaTime t1) {
    const Placed* before = nullptr;
    const Placed* after = nullptr;
    for (const Placed& p : all) {
        if (p.end <= t0 && (before == nullptr || p.end > before->end)) before = &p;
        if (p.start >= t1 && (after == nullptr || p.start < after->start)) after = &p;
    }
    std::string text;
    if (before != nullptr)
        text += "its data before ends at " + format_utc(before->end) + " (" + before->path + ")";
    if (after != nullptr)
        text += std::string(text.empty() ? "" : "; ") + "its data after starts at " +
                format_utc(after->start) + " (" + after->path + ")";
    return text;
}

// Empty paths, the window's edges, become JSON null.
Json row_json(const Row& r) {
    Json j;
    j["kind"] = r.kind;
    j["start"] = format_utc(r.start);
    j["end"] = format_utc(r.end);
    j["seconds"] = static_cast<double>(r.end - r.start) / 1e6;
    j["frames"] = r.frames;
    j["before"] = r.before.empty() ? Json(nullptr) : Json(r.before);
    j["after"] = r.after.empty() ? Json(nullptr) : Json(r.after);
    return j;
}

// Copies the plan's frames into the open output; false with *error (and *where) on failure.
bool copy_frames(const Plan& plan, KirvaFile* out, int channels, std::string* where,
                 std::string* error) {
    // One block is reused for every segment, so memory follows kBlockFrames times channels, not
    // the window.
    std::vector<short> block(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels));
    for (const Segment& s : plan.segments) {
        KirvaCount left = s.k1 - s.k0;
        FileHandle in;
        // Each read segment reopens its file and seeks to k0; a filled segment leaves `in` empty,
        // so the loop below only writes the zeroed block.
        if (!s.filled) {
            std::optional<Recording> r = open_recording(s.clock->path, error);
            if (!r) {
                *where = s.clock->path;
                return false;
            }
            if (kirva_seek_frame(r->file.get(), s.k0) != s.k0) {
                *where = s.clock->path;
                *error = "cannot be positioned at frame " + std::to_string(s.k0);
                return false;
            }
            in = std::move(r->file);
        } else {
            std::fill(block.begin(), block.end(), short{0});
        }
        while (left > 0) {
            const auto n = static_cast<int32_t>(std::min<KirvaCount>(left, kBlockFrames));
            if (in && kirva_read_short(in.get(), block.data(), n) != n) {
                *where = s.clock->path;
                *error = "ended early (did it change since it was listed?)";
                return false;
            }
            // The caller clears errno beforehand, so an errno text is only added when the write
            // set one.
            if (kirva_write_short(out, block.data(), n) != n) {
                *error = std::string("write error") + (errno != 0 ? ": " : "") +
                         (errno != 0 ? std::strerror(errno) : "");
                return false;
            }
            left -= n;
        }
    }
    return true;
}

// Steps run in order: parse and check the window, check the output, list and place the recordings,
// plan, check they fit one file, report, then write to a temporary file that commit puts in place
// only after every write and the close have succeeded.
int run_cut(const CutOptions& o) {
    std::string error;
    const std::optional<KirvaTime> t0 = parse_utc(o.from);
    const std::optional<KirvaTime> t1 = parse_utc(o.to);
    if (!t0 || !t1) {
        print_error(!t0 ? o.from : o.to, "not an ISO 8601 UTC time (2013-03-23T12:03:30Z)");
        return kExitUsage;
    }
    if (*t1 <= *t0) {
        print_error(o.root, "--to must lie after --from");
        return kExitUsage;
    }
    std::string target;
    if (!output_target(o.out, &target, &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }
    const std::vector<std::string> files = wav_files(o.root, &error);
    if (!error.empty()) {
        print_error(o.root, error);
        return kExitFailed;
    }
    std::vector<Placed> all;
    std::error_code ec;
    // If the output already exists its canonical path is kept, and any listed file naming the same
    // file is skipped.
    const std::filesystem::path replaced = std::filesystem::weakly_canonical(target, ec);
    const bool replacing = !ec && std::filesystem::exists(replaced, ec);
    for (const std::string& path : files) {
        // An earlier cut being replaced (--force) inside ROOT is not a source of the new one.
        std::error_code same_error;
        if (replacing && std::filesystem::equivalent(path, replaced, same_error)) continue;
        std::string why;
        if (std::optional<Placed> p = place(path, o.station, &why)) all.push_back(std::move(*p));
    }
    if (all.empty()) {
        print_error(o.root, "no recordings of station " + o.station + " that can be placed");
        return kExitFailed;
    }
    std::vector<const Placed*> chosen;
    // Only recordings whose span meets [t0, t1) take part in the plan; nearest_data still looks at
    // all of them.
    for (const Placed& p : all)
        if (p.start < *t1 && p.end > *t0) chosen.push_back(&p);
    const Plan plan = make_plan(chosen, *t0, *t1);
    if (plan.segments.empty()) {
        print_error(o.root, "station " + o.station + " has no data from " + format_utc(*t0) +
                                " to " + format_utc(*t1) + "; " + nearest_data(all, *t0, *t1));
        return kExitFailed;
    }
    // Filled segments are checked too, through their clock; rates are compared as nominal rates,
    // so fitted rates that differ slightly still pass.
    const int channels = plan.segments.front().clock->info.n_channels;
    const double nominal = kirva_nominal_rate(plan.segments.front().clock->info.sample_rate);
    for (const Segment& s : plan.segments) {
        if (s.clock->info.n_channels != channels ||
            kirva_nominal_rate(s.clock->info.sample_rate) != nominal) {
            print_error(s.clock->path, "has other channels or another rate than " +
                                           plan.segments.front().clock->path +
                                           "; one file cannot hold both");
            return kExitFailed;
        }
    }
    size_t n_gaps = 0;
    for (const Row& r : plan.rows)
        if (std::strcmp(r.kind, "gap") == 0) ++n_gaps;
    // Every row is printed before --no-gaps is checked, so a refused window still lists its gaps.
    for (const Row& r : plan.rows) {
        const bool gap = std::strcmp(r.kind, "gap") == 0;
        const std::string what = std::string(r.kind) + " from " + format_utc(r.start) + " to " +
                                 format_utc(r.end) + " (" +
                                 std::to_string(static_cast<double>(r.end - r.start) / 1e6) +
                                 " s, " + std::to_string(r.frames) + " frames)";
        print_error(o.out, !gap        ? what + ": " + r.before + " kept"
                           : o.no_gaps ? what
                                       : what + " zero-filled");
    }
    if (o.no_gaps && n_gaps > 0) {
        print_error(o.out, "not written: the window has gaps (--no-gaps)");
        return kExitFailed;
    }

    // The frames' marks at their new places, and the record they give.
    std::vector<KirvaPPS> marks;
    KirvaCount offset = 0;
    // Each mark moves from its recording's frame to its output frame: a segment k0 = 1000, k1 =
    // 5000 written at offset 2000 takes a mark at 1500 to 2500. Filled segments add no marks but
    // advance the offset.
    for (const Segment& s : plan.segments) {
        if (!s.filled)
            for (const KirvaPPS& m : s.clock->marks)
                if (m.position >= s.k0 && m.position < s.k1)
                    marks.push_back({m.position - s.k0 + offset, m.time});
        offset += s.k1 - s.k0;
    }
    const KirvaCount total = offset;
    // The output record starts as the first clock's record, so station, channels and other fields
    // come from it.
    KirvaFileInfo record = plan.segments.front().clock->info;
    const Placed& first = *plan.segments.front().clock;
    record.version = std::max(record.version, kStationVersion);
    record.n_pps = static_cast<KirvaCount>(marks.size());
    std::memset(record.reserved, 0, sizeof record.reserved);
    KirvaTimingFit fit{};
    // Refit over all moved marks; without a fit the start is the time of the first segment's first
    // frame, which is the window's start when a leading gap was filled, and the rate is that
    // clock's.
    const bool fitted =
        marks.size() >= 2 && kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()),
                                           nominal, &fit, nullptr, nullptr, nullptr) == 0;
    if (fitted) {
        record.start = fit.start;
        record.sample_rate = fit.sample_rate;
    } else {
        record.start = time_of(first, static_cast<double>(plan.segments.front().k0));
        record.sample_rate = first.rate;
    }

    kirva_recording::AtomicOutput output;
    if (!output.create(o.out, &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }
    KirvaError* open_error = nullptr;
    FileHandle out(
        kirva_open_file(output.temp_path().c_str(), KIRVA_FILE_WRITE, &record, &open_error));
    if (!out) {
        print_error(o.out, kirva_recording::take_error_text(open_error, "cannot be created"));
        return kExitFailed;
    }
    std::string where = o.out;
    // Cleared so a stale errno from earlier calls is not reported as the write error.
    errno = 0;
    if (!copy_frames(plan, out.get(), channels, &where, &error)) {
        print_error(where, error);
        return kExitFailed;
    }
    if (!marks.empty() &&
        kirva_write_pps(out.get(), marks.data(), static_cast<int32_t>(marks.size())) !=
            static_cast<int32_t>(marks.size())) {
        print_error(o.out, "the PPS marks cannot be stored");
        return kExitFailed;
    }
    errno = 0;
    // release hands the handle to kirva_close_file so it is closed once, and its failure is
    // reported.
    if (kirva_close_file(out.release()) != 0) {
        print_error(o.out, std::string("write error") + (errno != 0 ? ": " : "") +
                               (errno != 0 ? std::strerror(errno) : ""));
        return kExitFailed;
    }
    if (!output.commit(o.force, &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }

    // Names the first clock's source only when the marks gave no fit.
    const char* source = fitted ? "marks" : kSources[first.rank];
    if (o.json) {
        Json j = path_json(o.out);
        j["station"] = o.station;
        j["from"] = format_utc(*t0);
        j["to"] = format_utc(*t1);
        j["start"] = format_utc(record.start);
        j["sample_rate"] = record.sample_rate;
        j["time_source"] = source;
        j["frames"] = total;
        j["channels"] = channels;
        j["n_pps"] = marks.size();
        Json parts = Json::array();
        KirvaCount at = 0;
        for (const Segment& s : plan.segments) {
            Json part;
            part["offset"] = at;
            part["frames"] = s.k1 - s.k0;
            part["path"] = s.filled ? Json(nullptr) : Json(s.clock->path);
            part["first_frame"] = s.filled ? Json(nullptr) : Json(s.k0);
            part["time_source"] = kSources[s.clock->rank];
            parts.push_back(std::move(part));
            at += s.k1 - s.k0;
        }
        j["segments"] = std::move(parts);
        Json rows = Json::array();
        for (const Row& r : plan.rows) rows.push_back(row_json(r));
        j["gaps"] = std::move(rows);
        // The replace handler keeps dump from throwing on paths that are not valid UTF-8.
        std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::printf(
            "%s: %lld frames of %d channel%s from station %s, start %s, %.6f Hz (%s), "
            "%zu PPS marks, %zu gap%s\n",
            o.out.c_str(), static_cast<long long>(total), channels, channels == 1 ? "" : "s",
            o.station.c_str(), format_utc(record.start).c_str(), record.sample_rate, source,
            marks.size(), n_gaps, n_gaps == 1 ? "" : "s");
    }
    // A failed flush or an error flag on standard output turns a completed cut into a failure
    // exit.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("standard output", "write error");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

// Options live in a shared_ptr captured by the callbacks, so they outlive this function; the
// callback only stores the run, which happens after parsing through run_guarded.
void add_cut(CLI::App& app, Runner& run) {
    auto options = std::make_shared<CutOptions>();
    CLI::App* command = app.add_subcommand(
        "cut",
        "Write a station's signal from one UTC time to another, across its recordings, "
        "as one station recording");
    command->add_option("ROOT", options->root, "Folder of recordings (searched recursively)")
        ->required();
    command->add_option("--station", options->station, "Station code (the record's, or the name's)")
        ->required();
    command->add_option("--from", options->from, "Start, ISO 8601 UTC: 2013-03-23T12:03:30Z")
        ->required();
    command->add_option("--to", options->to, "End (not included), ISO 8601 UTC")->required();
    command->add_option("-o,--output", options->out, "The station recording to write")->required();
    command->add_flag("--no-gaps", options->no_gaps,
                      "Refuse a window with gaps (by default they are zero-filled and listed)");
    command->add_flag("--json", options->json, "Print what was written as JSON");
    command->add_flag("--force", options->force, "Replace the output when it exists");
    command->footer(
        "Recordings are placed by the timing fit of their PPS marks, else by their record's "
        "start and rate. Where two overlap the copy with marks wins, else the earlier. Gaps and "
        "overlaps are listed on standard error. The output's marks are those of the window, "
        "moved to their new frames; its start and rate are their fit. Exit status 1 when the "
        "station has no data in the window (the message says where its data lies nearest), "
        "with --no-gaps when the window has a gap, or when a file fails; 2 for a usage error.");
    command->callback([options, &run] {
        run = [options] { return run_guarded(options->out, [&] { return run_cut(*options); }); };
    });
}

}  // namespace kirva_cli
