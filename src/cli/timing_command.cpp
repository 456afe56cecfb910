// kirva timing: the timing health of recordings from their PPS marks (stored, or decoded from
// the GPS channel), by the library's timing fit; optionally a picture of the residuals.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "gaps.h"
#include "commands.h"
#include "gps_options.h"
#include "progress_line.h"
#include "timing_plot.h"

namespace kirva_cli {

namespace {

// Gaps listed in the text output; JSON lists them all.
constexpr size_t kGapsShown = 10;

struct TimingOptions {
    std::vector<std::string> paths;
    GpsOptions gps;
    bool json = false;
    std::string plot;
    double nominal_rate = 0.0;  // 0: the rate the recording states
    int width = 1000, height = 500;
};

using kirva_recording::Gap;

struct Result {
    std::string path;
    KirvaFileInfo info{};
    bool decoded = false;
    KirvaTimingFit fit{};
    std::vector<KirvaPPS> marks;
    std::vector<double> residuals;
    std::vector<unsigned char> flags;
    std::vector<Gap> gaps;
};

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
    if (recording.info.n_pps <= 0) {
        *error = "no PPS marks stored; decode them from the GPS channel with --gps-channel N";
        return false;
    }
    return read_marks(recording, path, marks, error);
}

bool analyse(const TimingOptions& o, const std::string& path, Result& r, std::string* error) {
    std::optional<Recording> recording = open_recording(path, error);
    if (!recording) return false;
    r.path = path;
    r.info = recording->info;
    if (o.gps.channel > 0) {
        DecodedGps decoded;
        ProgressLine progress("decoding " + path, recording->info.n_frames);
        if (!decode_recording(*recording, o.gps, decoded, error,
                              [&progress](KirvaCount done) { progress.update(done); }))
            return false;
        r.marks = std::move(decoded.marks);
        r.decoded = true;
        if (r.marks.empty()) {
            *error = "no PPS marks found on channel " + std::to_string(o.gps.channel);
            return false;
        }
    } else if (!read_stored(*recording, path, r.marks, error)) {
        return false;
    }
    const double nominal = o.nominal_rate > 0.0 ? o.nominal_rate : r.info.sample_rate;
    if (!(nominal > 0.0) || !std::isfinite(nominal)) {
        *error = "the recording states no usable sample rate; give --nominal-rate";
        return false;
    }
    r.residuals.resize(r.marks.size());
    r.flags.resize(r.marks.size());
    KirvaError* failure = nullptr;
    if (kirva_fit_pps(r.marks.data(), static_cast<KirvaCount>(r.marks.size()), nominal, &r.fit,
                      r.residuals.data(), r.flags.data(), &failure) != 0) {
        *error = failure != nullptr && failure->message != nullptr ? failure->message
                                                                   : "the marks cannot be fitted";
        if (failure != nullptr) kirva_free_error(failure);
        return false;
    }
    r.gaps = kirva_recording::find_gaps(r.marks, r.flags);
    return true;
}

std::string signed_text(const char* format, double value) {
    std::string s = text(format, value);
    return value >= 0 ? "+" + s : s;
}

// "1 missing second", "2 missing seconds".
std::string count_of(KirvaCount n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string clock(KirvaTime t) {
    const std::string full = format_utc(t);
    return full.size() >= 19 ? full.substr(11, 8) : full;
}

void print_text(const Result& r) {
    const KirvaTimingFit& f = r.fit;
    auto line = [](const char* key, const std::string& value) {
        std::printf("%-16s %s\n", key, value.c_str());
    };
    line("path:", r.path);
    line("marks:", std::to_string(f.n_marks) + (r.decoded ? " decoded" : " stored"));
    line("sample rate:", text("%.6f", f.sample_rate) + " Hz");
    line("nominal rate:", text("%.10g", f.nominal_rate) + " Hz");
    line("deviation:", signed_text("%.3f", f.ppm) + " ppm");
    line("start:", format_utc(f.start) + " (fit)");
    line("stated start:", format_utc(r.info.start) + " (" +
                               signed_text("%.6f", static_cast<double>(r.info.start - f.start) / 1e6) +
                               " s from the fit)");
    line("residual rms:", text("%.2f", f.residual_rms) + " \u00b5s");
    line("residual max:", text("%.2f", f.residual_max) + " \u00b5s");
    line("marks used:", std::to_string(f.n_used));
    line("outliers:", std::to_string(f.n_outliers));
    std::string missing = std::to_string(f.n_missing);
    for (size_t i = 0; i < r.gaps.size() && i < kGapsShown; ++i)
        missing += std::string(i == 0 ? " (" : ", ") + std::to_string(r.gaps[i].seconds) +
                   " after " + clock(r.gaps[i].after);
    if (r.gaps.size() > kGapsShown) missing += ", ... " + std::to_string(r.gaps.size() - kGapsShown) + " more";
    if (!r.gaps.empty()) missing += ")";
    line("missing seconds:", missing);
    line("out of order:", std::to_string(f.n_out_of_order));
}

nlohmann::ordered_json to_json(const Result& r) {
    const KirvaTimingFit& f = r.fit;
    nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
    for (const Gap& g : r.gaps)
        gaps.push_back({{"after", format_utc(g.after)}, {"after_us", g.after}, {"seconds", g.seconds}});
    return {{"path", r.path},
            {"kind", kind_name(r.info)},
            {"marks_source", r.decoded ? "decoded" : "stored"},
            {"nominal_rate", f.nominal_rate},
            {"sample_rate", f.sample_rate},
            {"ppm", f.ppm},
            {"start", format_utc(f.start)},
            {"start_us", f.start},
            {"stated_start", format_utc(r.info.start)},
            {"stated_start_us", r.info.start},
            {"start_offset_us", r.info.start - f.start},
            {"residual_rms_us", f.residual_rms},
            {"residual_max_us", f.residual_max},
            {"marks", f.n_marks},
            {"marks_used", f.n_used},
            {"outliers", f.n_outliers},
            {"missing_seconds", f.n_missing},
            {"out_of_order", f.n_out_of_order},
            {"gaps", gaps}};
}

bool plot(const TimingOptions& o, const Result& r, std::string* error) {
    const KirvaTimingFit& f = r.fit;
    TimingPlot p;
    p.marks = r.marks.data();
    p.residuals = r.residuals.data();
    p.flags = r.flags.data();
    p.n_marks = static_cast<KirvaCount>(r.marks.size());
    p.fit = f;
    p.width = o.width;
    p.height = o.height;
    p.title = "Timing of " + file_name(r.path);
    if (r.info.station_code[0] != '\0') p.title += std::string(" \u2014 station ") + r.info.station_code;
    p.subtitle = text("%.4f", f.sample_rate) + " Hz (" + signed_text("%.2f", f.ppm) + " ppm against " +
                 text("%.10g", f.nominal_rate) + " Hz) \u00b7 residual RMS " +
                 text("%.1f", f.residual_rms) + " \u00b5s, max " + text("%.1f", f.residual_max) +
                 " \u00b5s \u00b7 " + std::to_string(f.n_used) + " of " +
                 count_of(f.n_marks, "mark", "marks") + " used, " +
                 count_of(f.n_outliers, "outlier", "outliers") + ", " +
                 count_of(f.n_missing, "missing second", "missing seconds") + ", " +
                 std::to_string(f.n_out_of_order) + " out of order";
    return draw_timing_plot(p, o.plot, error);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

int run_timing(const TimingOptions& o) {
    if (!o.plot.empty() && o.paths.size() != 1) {
        std::fprintf(stderr, "kirva timing: --plot draws one recording; give one FILE\n");
        return kExitUsage;
    }
    int status = kExitOk;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    bool first = true;
    for (const std::string& path : o.paths) {
        Result r;
        std::string error;
        if (!o.plot.empty() && same_file(path, o.plot)) {
            print_error(o.plot, "is the recording itself; choose another output file");
            return kExitFailed;
        }
        if (!analyse(o, path, r, &error)) {
            print_error(path, error);
            if (o.json) all.push_back({{"path", path}, {"error", error}});
            status = kExitFailed;
            continue;
        }
        if (o.json) {
            all.push_back(to_json(r));
        } else {
            if (!first) std::printf("\n");
            print_text(r);
        }
        first = false;
        if (!o.plot.empty() && !plot(o, r, &error)) {
            print_error(o.plot, error);
            status = kExitFailed;
        }
    }
    if (o.json) std::printf("%s\n", all.dump(2).c_str());
    std::fflush(stdout);
    return status;
}

void add_timing(CLI::App& app, Runner& run) {
    auto options = std::make_shared<TimingOptions>();
    TimingOptions& o = *options;
    CLI::App* command = app.add_subcommand(
        "timing",
        "Check a recording's timing from its PPS marks (stored, or decoded with --gps-channel): "
        "the true sample rate, its deviation in ppm, the UTC time of frame 0, residuals, "
        "outliers, missing seconds");
    command->add_option("FILE", o.paths, "Recordings")->required();
    add_gps_options(command, o.gps, false);
    command->add_flag("--json", o.json, "Print one JSON array with an object per file");
    command->add_option("--plot", o.plot,
                        "Draw the residuals against time into this PNG, outliers, marks out of "
                        "order and missing seconds marked (one FILE only; replaced if it exists)");
    command->add_option("--nominal-rate", o.nominal_rate,
                        "Rate to compare with, Hz [default: the rate the recording states]")
        ->check(CLI::PositiveNumber);
    command->add_option("--width", o.width, "Width of the --plot picture, pixels")
        ->capture_default_str()
        ->check(CLI::Range(300, 8000));
    command->add_option("--height", o.height, "Height of the --plot picture, pixels")
        ->capture_default_str()
        ->check(CLI::Range(200, 8000));
    command->callback([&run, options] { run = [options] { return run_timing(*options); }; });
}

const bool registered = register_command(30, add_timing);

}  // namespace

}  // namespace kirva_cli
