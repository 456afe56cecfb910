// kirva timing: the timing health of recordings from their PPS marks (stored, or decoded from
// the GPS channel), by the library's timing fit; optionally a picture of the residuals.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "atomic_output.h"
#include "cli_common.h"
#include "gaps.h"
#include "commands.h"
#include "gps_diagnosis.h"
#include "gps_options.h"
#include "modules.h"
#include "progress_line.h"
#include "record_json.h"
#include "text_utf8.h"
#include "timing_refusal.h"

namespace kirva_cli {

namespace {

// Gaps listed in the text output; JSON lists them all.
constexpr size_t kGapsShown = 10;

// Filled by the CLI parser in add_timing; plot names one output file and is allowed only with a
// single path, checked in run_timing.
struct TimingOptions {
    std::vector<std::string> paths;
    GpsOptions gps;
    bool json = false;
    bool table = false;
    std::string plot;
    double nominal_rate = 0.0;  // 0: the standard rate nearest the one the recording states
    int width = 1000, height = 500;
};

using kirva_recording::Gap;

// Everything one file's analysis yields; residuals and flags are sized to the marks and filled by
// the fit, one entry per mark.
struct Result {
    std::string path;
    KirvaFileInfo info{};
    bool decoded = false;
    KirvaTimingFit fit{};
    KirvaTimingFitExt ext{};  // fit again, with its standard errors and time steps
    std::vector<KirvaPPS> marks;
    std::vector<double> residuals;
    std::vector<unsigned char> flags;
    std::vector<Gap> gaps;
};

// Formats one number with a printf format into a 64-byte buffer, enough for the short formats used
// in this file.
std::string text(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The stored table; the layer checks the count against the file's size.
bool read_stored(Recording& recording, const std::string& path, std::vector<KirvaPPS>& marks,
                 std::string* error) {
    // A file with no stored table is refused with advice to decode instead; read_marks is reached
    // only when the header counts at least one mark.
    if (recording.info.n_pps <= 0) {
        *error = "no PPS marks stored; decode them from the GPS channel with --gps-channel N";
        return false;
    }
    return read_marks(recording, path, marks, error);
}

// Fills r for one path: marks come from decoding the GPS channel when one is given, otherwise from
// the stored table, then the extended fit gives rate, residuals, flags and steps, and gaps are
// derived from those. Returns false with error set at the first failure.
bool analyse(const TimingOptions& o, const std::string& path, Result& r, std::string* error) {
    std::optional<Recording> recording = open_recording(path, error);
    if (!recording) return false;
    // Its marks are in its journal, not yet in the file: no advice to decode a channel that
    // the recorder removed.
    if (const std::string note = kirva_recording::unfinished_note(path); !note.empty()) {
        *error = note;
        return false;
    }
    r.path = path;
    r.info = recording->info;
    // A channel number above zero means decode even when the file also stores marks; decoded marks
    // take the place of the stored ones.
    if (o.gps.channel > 0) {
        DecodedGps decoded;
        ProgressLine progress("decoding " + path, recording->info.n_frames);
        if (!decode_recording(*recording, o.gps, decoded, error,
                              [&progress](KirvaCount done) { progress.update(done); }))
            return false;
        r.marks = std::move(decoded.marks);
        r.decoded = true;
        if (r.marks.empty()) {
            // Length in seconds for the diagnosis, frames over the stated rate.
            const double seconds = static_cast<double>(r.info.n_frames) / r.info.sample_rate;
            *error = "no PPS marks found on channel " + std::to_string(o.gps.channel) + ": " +
                     diagnosis(decoded, o.gps, seconds, path);
            return false;
        }
    } else if (!read_stored(*recording, path, r.marks, error)) {
        return false;
    }
    // A calibrated file states the rate its marks showed; its card's drift is measured against
    // the standard rate that stands for.
    const double nominal =
        o.nominal_rate > 0.0 ? o.nominal_rate : kirva_nominal_rate(r.info.sample_rate);
    // Refuses zero, negative, NaN and infinite rates, whichever way the nominal rate was chosen.
    if (!(nominal > 0.0) || !std::isfinite(nominal)) {
        *error = "the recording states no usable sample rate; give --nominal-rate";
        return false;
    }
    // The fit writes one residual and one flag per mark into these buffers, so they are sized
    // before the call.
    r.residuals.resize(r.marks.size());
    r.flags.resize(r.marks.size());
    KirvaError* failure = nullptr;
    const int status =
        kirva_fit_pps_ext(r.marks.data(), static_cast<KirvaCount>(r.marks.size()), nominal, &r.ext,
                          r.residuals.data(), r.flags.data(), &failure);
    // fit is copied even when the fit failed; the function then returns before gaps are found, and
    // run_timing does not print r.
    r.fit = r.ext.fit;
    if (status != 0) {
        *error = untrustworthy_fit_message(failure);
        return false;
    }
    // Gaps are derived from marks, residuals, flags and fit together, so this must follow a
    // successful fit.
    r.gaps = kirva_recording::find_gaps(r.marks, r.residuals, r.flags, r.fit);
    return true;
}

// Prefixes a + only for values at or above zero; negatives already carry their minus sign from
// printf.
std::string signed_text(const char* format, double value) {
    std::string s = text(format, value);
    return value >= 0 ? "+" + s : s;
}

// "1 missing second", "2 missing seconds".
std::string count_of(KirvaCount n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A standard error, or null when the marks cannot tell (too few of them).
nlohmann::ordered_json finite_or_null(double value) {
    // JSON has no NaN or infinity, so a non-finite error becomes null.
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

std::string uncertainty_text(const KirvaTimingFitExt& e) {
    // A non-finite rate error means the marks cannot measure their scatter; the start error is
    // printed only alongside a finite rate error.
    if (!std::isfinite(e.ppm_stderr)) return "unknown (too few marks to measure their scatter)";
    return "\u00b1" + text("%.4f", e.ppm_stderr) + " ppm rate, \u00b1" +
           text("%.2f", e.start_stderr) + " \u00b5s start (standard errors)";
}

// Joins each time step as signed seconds, UTC time and frame; a step of one second prints as "+1 s
// at" followed by its time and frame.
std::string steps_text(const KirvaTimingFitExt& e) {
    if (e.n_steps == 0) return "none";
    std::string out;
    for (KirvaCount k = 0; k < e.n_steps; ++k) {
        const KirvaTimingStep& s = e.steps[k];
        if (k > 0) out += ", ";
        out += (s.seconds > 0 ? "+" : "") + std::to_string(s.seconds) + " s at " +
               format_utc(s.time) + " (frame " + std::to_string(s.position) + ")";
    }
    return out;
}

std::string clock(KirvaTime t) {
    const std::string full = format_utc(t);
    // Takes the eight characters from offset 11, the hh:mm:ss part of a date-and-time text;
    // anything shorter than 19 characters is returned whole.
    return full.size() >= 19 ? full.substr(11, 8) : full;
}

// How far the stated start lies from the fitted one; nothing when the difference does not fit
// 64 bits (starts at the ends of the range).
std::optional<int64_t> start_offset(const Result& r) {
    int64_t offset;
    // The GCC/Clang builtin stores the difference and returns true on overflow; only then is the
    // offset dropped.
    if (__builtin_sub_overflow(r.info.start, r.fit.start, &offset)) return std::nullopt;
    return offset;
}

// Prints one key-value line per figure, keys padded to 16 columns; the path goes through printable
// so control bytes cannot reach the terminal.
void print_text(const Result& r) {
    const KirvaTimingFit& f = r.fit;
    auto line = [](const char* key, const std::string& value) {
        std::printf("%-16s %s\n", key, value.c_str());
    };
    line("path:", printable(r.path));
    line("marks:", std::to_string(f.n_marks) + (r.decoded ? " decoded" : " stored"));
    line("sample rate:", text("%.6f", f.sample_rate) + " Hz");
    // The stated rate is added only when it differs from the nominal one the fit used.
    line("nominal rate:",
         text("%.10g", f.nominal_rate) + " Hz" +
             (f.nominal_rate != r.info.sample_rate
                  ? " (the recording states " + text("%.10g", r.info.sample_rate) + " Hz)"
                  : ""));
    line("deviation:", signed_text("%.3f", f.ppm) + " ppm");
    line("uncertainty:", uncertainty_text(r.ext));
    line("start:",
         format_utc(f.start) + " (fit" + (r.ext.n_steps > 0 ? ", frame 0's side" : "") + ")");
    const std::optional<int64_t> offset = start_offset(r);
    // Without a stated start there is nothing to compare; with one, an offset that overflowed
    // shows as "?".
    if (has_start(r.info))
        line("stated start:",
             format_utc(r.info.start) + " (" +
                 (offset ? signed_text("%.6f", static_cast<double>(*offset) / 1e6) : "?") +
                 " s from the fit)");
    else
        line("stated start:", "unknown (the recording states none; the marks give the start)");
    line("residual rms:", text("%.2f", f.residual_rms) + " \u00b5s");
    line("residual max:", text("%.2f", f.residual_max) + " \u00b5s");
    line("marks used:", std::to_string(f.n_used));
    line("outliers:", std::to_string(f.n_outliers));
    std::string missing = std::to_string(f.n_missing);
    // At most kGapsShown gaps are listed, each as its length and the clock time it follows, then a
    // count of the rest; e.g. 12 gaps show 10 and ", ... 2 more".
    for (size_t i = 0; i < r.gaps.size() && i < kGapsShown; ++i)
        missing += std::string(i == 0 ? " (" : ", ") + std::to_string(r.gaps[i].seconds) +
                   " after " + clock(r.gaps[i].after);
    if (r.gaps.size() > kGapsShown)
        missing += ", ... " + std::to_string(r.gaps.size() - kGapsShown) + " more";
    if (!r.gaps.empty()) missing += ")";
    line("missing seconds:", missing);
    line("out of order:", std::to_string(f.n_out_of_order));
    line("time steps:", steps_text(r.ext));
}

// One object per file, keys in a fixed order; every time appears both as UTC text and as a raw
// microsecond count.
nlohmann::ordered_json to_json(const Result& r) {
    const KirvaTimingFit& f = r.fit;
    nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
    for (const Gap& g : r.gaps)
        gaps.push_back(
            {{"after", format_utc(g.after)}, {"after_us", g.after}, {"seconds", g.seconds}});
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (KirvaCount k = 0; k < r.ext.n_steps; ++k) {
        const KirvaTimingStep& s = r.ext.steps[k];
        steps.push_back({{"at", format_utc(s.time)},
                         {"at_us", s.time},
                         {"position", s.position},
                         {"seconds", s.seconds}});
    }
    // The offset ends up null in JSON both when no start is stated and when the subtraction
    // overflowed.
    const std::optional<int64_t> offset = start_offset(r);
    // A recording named freely states no start: null rather than 1970.
    const bool stated = has_start(r.info);
    nlohmann::ordered_json j = path_json(r.path);
    j.update(nlohmann::ordered_json{
        {"kind", kind_name(r.info)},
        {"marks_source", r.decoded ? "decoded" : "stored"},
        {"nominal_rate", f.nominal_rate},
        {"stated_rate", r.info.sample_rate},
        {"fit_rate", f.sample_rate},
        {"fit_ppm", f.ppm},
        {"fit_start", format_utc(f.start)},
        {"fit_start_us", f.start},
        {"stated_start", stated ? nlohmann::ordered_json(format_utc(r.info.start)) : nullptr},
        {"stated_start_us", stated ? nlohmann::ordered_json(r.info.start) : nullptr},
        {"start_offset_us",
         stated && offset ? nlohmann::ordered_json(*offset) : nlohmann::ordered_json(nullptr)},
        {"fit_residual_rms_us", f.residual_rms},
        {"fit_residual_max_us", f.residual_max},
        {"fit_marks", f.n_marks},
        {"fit_used", f.n_used},
        {"fit_outliers", f.n_outliers},
        {"fit_missing_s", f.n_missing},
        {"fit_out_of_order", f.n_out_of_order},
        {"gaps", gaps},
        {"fit_rate_stderr", finite_or_null(r.ext.sample_rate_stderr)},
        {"fit_ppm_stderr", finite_or_null(r.ext.ppm_stderr)},
        {"fit_start_stderr_us", finite_or_null(r.ext.start_stderr)},
        {"fit_steps", steps},
        {"fit_rival", r.ext.n_rival}});
    return j;
}

// Builds the TimingPlot as views into r's arrays, which must stay alive until timing_plot returns;
// the module from plot_module draws into the stream that write_whole_file opens for the PNG.
bool plot(const TimingOptions& o, const Result& r, std::string* error) {
    const KirvaTimingFit& f = r.fit;
    TimingPlot p;
    p.marks = r.marks.data();
    p.residuals = r.residuals.data();
    p.flags = r.flags.data();
    p.n_marks = static_cast<KirvaCount>(r.marks.size());
    p.fit = f;
    p.gaps = r.gaps;
    p.width = o.width;
    p.height = o.height;
    p.title = "Timing of " + file_name(r.path);
    if (r.info.station_code[0] != '\0')
        p.title += std::string(" \u2014 station ") + r.info.station_code;
    // One sample's length explains the saw-tooth: marks fall on whole samples, so a clean
    // recording's residuals wander over plus or minus half of it.
    p.subtitle = text("%.4f", f.sample_rate) + " Hz, " + signed_text("%.2f", f.ppm) + " ppm vs " +
                 text("%.10g", f.nominal_rate) + " Hz \u00b7 residual RMS " +
                 text("%.1f", f.residual_rms) + " \u00b5s, max " + text("%.1f", f.residual_max) +
                 " \u00b5s, 1 sample = " + text("%.1f", 1e6 / f.sample_rate) + " \u00b5s \u00b7 " +
                 std::to_string(f.n_used) + " of " + count_of(f.n_marks, "mark", "marks") +
                 " used, " + count_of(f.n_outliers, "outlier", "outliers") + ", " +
                 count_of(f.n_missing, "missing second", "missing seconds") + ", " +
                 std::to_string(f.n_out_of_order) + " out of order";
    // With a null module the && stops before any file is written.
    const PlotModule* module = plot_module(error);
    return module != nullptr &&
           write_whole_file(
               o.plot,
               [&](FILE* stream, std::string* e) { return module->timing_plot(p, stream, e); },
               error);
}

// --table: one line per file under a header, the path column as wide as the longest path.
// The drift's standard error and the time steps stand last, so that a script reading the
// earlier columns by position reads them as before.
void print_table_header(int width) {
    // Column widths here must match those in print_table_row so values line up under their
    // headers.
    std::printf("%-*s %9s %10s %19s %12s %13s %14s %9s\n", width, "path", "fit_marks", "fit_ppm",
                "fit_residual_rms_us", "fit_outliers", "fit_missing_s", "fit_ppm_stderr",
                "fit_steps");
}

void print_table_row(int width, const std::string& path, const Result* r) {
    if (r == nullptr) {
        // A failed file keeps its row with a dash in every column, so the rows still line up with
        // the paths given.
        std::printf("%-*s %9s %10s %19s %12s %13s %14s %9s\n", width, path.c_str(), "-", "-", "-",
                    "-", "-", "-", "-");
        return;
    }
    const KirvaTimingFit& f = r->fit;
    // Too few marks to measure their scatter: no standard error, a dash as for a failed file.
    const std::string stderr_text =
        std::isfinite(r->ext.ppm_stderr) ? text("%.4f", r->ext.ppm_stderr) : "-";
    std::printf("%-*s %9lld %+10.3f %19.2f %12lld %13lld %14s %9lld\n", width, path.c_str(),
                static_cast<long long>(f.n_marks), f.ppm, f.residual_rms,
                static_cast<long long>(f.n_outliers), static_cast<long long>(f.n_missing),
                stderr_text.c_str(), static_cast<long long>(r->ext.n_steps));
}

// Compares by filesystem identity; any error, including a file that does not exist yet, counts as
// different.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Processes each path in turn: a failed file is reported and recorded, the others continue, and
// the exit status ends as failed if any file or plot failed.
int run_timing(const TimingOptions& o) {
    if (!o.plot.empty() && o.paths.size() != 1) {
        std::fprintf(stderr, "kirva timing: --plot draws one recording; give one FILE\n");
        return kExitUsage;
    }
    int status = kExitOk;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    bool first = true;
    // Starts at 4, the length of the header "path", so the column is never narrower than its
    // title.
    int width = 4;
    for (const std::string& path : o.paths) width = std::max(width, static_cast<int>(path.size()));
    if (o.table) print_table_header(width);
    for (const std::string& path : o.paths) {
        Result r;
        std::string error;
        // Both output checks run inside the loop before analysis and stop the whole run, not just
        // this file; with --plot there is only one path.
        if (!o.plot.empty() && same_file(path, o.plot)) {
            print_error(o.plot, "is the recording itself; choose another output file");
            return kExitFailed;
        }
        if (std::string target; !o.plot.empty() && !output_target(o.plot, &target, &error)) {
            print_error(o.plot, error);
            return kExitFailed;
        }
        if (!analyse(o, path, r, &error)) {
            print_error(path, error);
            // In JSON mode a failed file still gets an object with its error, so the array keeps
            // one entry per path.
            if (o.json) {
                nlohmann::ordered_json failed = path_json(path);
                failed["error"] = error;
                all.push_back(std::move(failed));
            }
            if (o.table) print_table_row(width, path, nullptr);
            // Flushing stdout here keeps the table or text in order with the error just printed on
            // stderr.
            std::fflush(stdout);
            status = kExitFailed;
            continue;
        }
        if (o.json) {
            all.push_back(to_json(r));
        } else if (o.table) {
            print_table_row(width, path, &r);
        } else {
            // A blank line separates the text blocks of consecutive successful files.
            if (!first) std::printf("\n");
            print_text(r);
        }
        first = false;
        // The plot is drawn after the text or JSON entry, and its failure marks the run failed
        // without undoing that output.
        if (!o.plot.empty() && !plot(o, r, &error)) {
            print_error(o.plot, error);
            status = kExitFailed;
        }
    }
    // The whole array is printed once at the end; the replace handler puts U+FFFD for invalid
    // UTF-8 in strings instead of throwing.
    if (o.json)
        std::printf(
            "%s\n",
            all.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return status;
}

}  // namespace

// The options live in a shared_ptr kept by the callbacks while the reference o is used for
// binding; the parse callback only stores the work in run.
void add_timing(CLI::App& app, Runner& run) {
    auto options = std::make_shared<TimingOptions>();
    TimingOptions& o = *options;
    CLI::App* command = app.add_subcommand(
        "timing",
        "Check a recording's timing from its PPS marks (stored, or decoded with --gps-channel): "
        "the true sample rate, its deviation in ppm and their standard errors, the UTC time of "
        "frame 0, residuals, outliers, missing seconds, time steps of the receiver's labels");
    command->add_option("FILE", o.paths, "Recordings")->required();
    add_gps_options(command, o.gps, false);
    CLI::Option* json =
        command->add_flag("--json", o.json, "Print one JSON array with an object per file");
    // --table and --json exclude each other; plain text is the default when neither is given.
    command
        ->add_flag("--table", o.table,
                   "Print one line per file: path, marks, ppm, residual RMS (us), outliers, "
                   "missing seconds, the ppm's standard error, time steps")
        ->excludes(json);
    command->add_option("--plot", o.plot,
                        "Draw the residuals against time into this PNG, outliers, marks out of "
                        "order and missing seconds marked (one FILE only; replaced if it exists)");
    command
        ->add_option("--nominal-rate", o.nominal_rate,
                     "Rate the ppm are measured against, Hz [default: the standard sound-card "
                     "rate within 0.1 % of the rate the recording states, else that rate]")
        ->check(CLI::PositiveNumber)
        ->check(finite_number());
    command->add_option("--width", o.width, "Width of the --plot picture, pixels")
        ->capture_default_str()
        ->check(CLI::Range(300, 8000));
    command->add_option("--height", o.height, "Height of the --plot picture, pixels")
        ->capture_default_str()
        ->check(CLI::Range(200, 8000));
    command->callback([&run, options] {
        run = [options] { return run_guarded("timing", [&] { return run_timing(*options); }); };
    });
}

}  // namespace kirva_cli
