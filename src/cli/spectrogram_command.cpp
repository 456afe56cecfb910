// kirva spectrogram: a PNG of one channel's spectrogram, streamed from the recording in blocks.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "atomic_output.h"
#include "cli_common.h"
#include "commands.h"
#include "modules.h"
#include "plot_colormap.h"
#include "progress_line.h"

namespace kirva_cli {

namespace {

// Frames per read, fewer for recordings of very many channels: the block stays near 1 MB.
constexpr int32_t kBlockFrames = 16384;
// Samples (frames times channels) that one block may hold; with 16-bit samples this is 1 MB.
// stream divides it by the channel count and clamps the result to 1..kBlockFrames, so 64 channels
// read 8192 frames a block, while 1 to 32 channels read the full 16384.
constexpr int32_t kBlockSamples = 1 << 19;
// Sample rates a picture can be drawn for.
constexpr double kLowestRate = 1.0, kHighestRate = 1e7;

// Values bound to the command-line options by add_spectrogram. run_spectrogram only reads them,
// and it checks the combinations that the per-option checks cannot.
struct SpectrogramOptions {
    std::string path;
    std::string out;
    int channel = 1;
    int window = 1024;
    int overlap = -1;  // -1: half the window
    std::string band;
    bool audio_hz = false;   // --band in audio Hz whatever the axis
    bool full_band = false;  // the whole band, not the window around the beacon
    double start = 0.0;
    double length = 0.0;  // 0: to the end
    int width = 1200;
    int height = 700;
    std::string frequency_axis = "auto";
    std::string aggregate = "mean";
    std::string colormap = "viridis";
    double db_min = std::nan(""), db_max = std::nan("");  // NaN: from the data
};

// Edges parsed from --band, in the axis's unit or in audio Hz; run_spectrogram turns them into
// audio Hz before use.
struct Band {
    double lo, hi;
};

// "LO:HI" with LO < HI, both numbers.
bool parse_band(const std::string& text, Band& band) {
    // Searching from index 1 keeps LO non-empty, so ":5" finds no colon and fails; an empty string
    // fails too.
    const size_t colon = text.find(':', text.empty() ? 0 : 1);
    if (colon == std::string::npos) return false;
    try {
        size_t used = 0;
        const std::string lo = text.substr(0, colon), hi = text.substr(colon + 1);
        band.lo = std::stod(lo, &used);
        // stod stops at the first character it cannot use, so comparing the count consumed with
        // the length rejects trailing text such as "10x".
        if (used != lo.size()) return false;
        band.hi = std::stod(hi, &used);
        if (used != hi.size()) return false;
    } catch (const std::exception&) {
        // stod throws invalid_argument for text with no number and out_of_range for a value too
        // large; either way the band is refused.
        return false;
    }
    // stod accepts "inf" and "nan", which isfinite turns away; equal edges such as "100:100" also
    // fail.
    return std::isfinite(band.lo) && std::isfinite(band.hi) && band.lo < band.hi;
}

std::string number_text(double value, const char* format) {
    char text[64];
    // Output longer than 63 characters is cut short by snprintf.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // Only '/' counts as a separator, so "a/b/rec.wav" gives "rec.wav" and a path without one is
    // returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Device and inode are compared, so a hard link or another spelling of the same path is
    // caught; if either stat fails, as for an output that does not exist yet, the files count as
    // different.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool has_beacon(const KirvaFileInfo& info) {
    // Both frequencies must be positive, since the offset axis is built from their difference.
    return info.beacon_frequency > 0.0 && info.lo_frequency > 0.0;
}

// Half the width of the default band around the beacon, Hz: wide enough for the beacon's
// Doppler-shifted echoes, narrow enough that the beacon is not a thin line at the bottom.
constexpr double kBeaconHalfBand = 200.0;

void warn(const std::string& path, const std::string& message) {
    // A warning is printed against the path but does not stop the command.
    print_error(path, "warning: " + message);
}

// Reads the stretch into the grid, block by block.
bool stream(Recording& recording, int channel, int64_t first, int64_t frames,
            SpectrogramDrawing& grid, std::string* error) {
    const int n_channels = recording.info.n_channels;
    const int32_t block_frames =
        std::clamp(kBlockSamples / std::max(n_channels, 1), 1, kBlockFrames);
    // Interleaved frames: n_channels shorts per frame, block_frames frames per block.
    std::vector<short> block(static_cast<size_t>(block_frames) * static_cast<size_t>(n_channels));
    // Progress is counted from the start of the file because the frames before the stretch are
    // read as well.
    ProgressLine progress("reading the recording", first + frames);
    int64_t position = 0;
    while (position < first + frames) {
        // The last read asks only for what is left, so reading ends at the end of the stretch, not
        // of the file.
        const auto want =
            static_cast<int32_t>(std::min<int64_t>(block_frames, first + frames - position));
        const int32_t n = kirva_read_short(recording.file.get(), block.data(), want);
        // A negative count is a failed read and abandons the picture.
        if (n < 0) {
            *error = "read error";
            return false;
        }
        if (n == 0) break;  // shorter than its header says: the rest stays without data
        // There is no seeking: frames before the stretch are read and passed over.
        const int64_t skip = std::clamp<int64_t>(first - position, 0, n);
        // o.channel is passed as given on the command line, counted from 1, with the channel count
        // as the stride.
        grid.add(block.data() + skip * n_channels, static_cast<size_t>(n - skip), channel,
                 n_channels);
        position += n;
        progress.update(position);
    }
    // finish decides the result, also when the file ended early.
    return grid.finish(error);
}

int run_spectrogram(const SpectrogramOptions& o) {
    Band band{0.0, 0.0};
    const bool band_given = !o.band.empty();
    if (band_given && !parse_band(o.band, band)) {
        std::fprintf(stderr, "kirva spectrogram: --band %s: expected LO:HI in Hz with LO < HI\n",
                     o.band.c_str());
        return kExitUsage;
    }
    // This is checked only when both limits are given; a single limit is not compared with
    // anything.
    if (!std::isnan(o.db_min) && !std::isnan(o.db_max) && !(o.db_min < o.db_max)) {
        std::fprintf(stderr, "kirva spectrogram: --db-min must be below --db-max\n");
        return kExitUsage;
    }
    // With window 1024 the default overlap is 512, so the hop is 512. The command line keeps a
    // given overlap non-negative, so -1 arrives only when the option is absent.
    const int overlap = o.overlap < 0 ? o.window / 2 : o.overlap;
    if (overlap >= o.window) {
        std::fprintf(stderr, "kirva spectrogram: --overlap must be less than --window\n");
        return kExitUsage;
    }
    Colormap colormap = Colormap::Viridis;
    // A failed parse leaves Viridis; the command line already limits the names to viridis and
    // magma.
    parse_colormap(o.colormap, colormap);

    std::string error;
    std::optional<Recording> recording = open_recording(o.path, &error);
    if (!recording) {
        print_error(o.path, error);
        return kExitFailed;
    }
    const KirvaFileInfo& info = recording->info;
    // The lower bound of 1 is enforced by the option's range; the upper bound depends on the file,
    // so it is checked here.
    if (o.channel > info.n_channels) {
        print_error(o.path, "channel " + std::to_string(o.channel) + " is not in the recording (" +
                                std::to_string(info.n_channels) + " channel" +
                                (info.n_channels == 1 ? "" : "s") + ")");
        return kExitFailed;
    }
    // The range is written negated so that a NaN sample rate also fails.
    if (!(info.sample_rate >= kLowestRate && info.sample_rate <= kHighestRate)) {
        print_error(o.path, "the recording states a sample rate of " +
                                number_text(info.sample_rate, "%g") + " Hz, which cannot be drawn");
        return kExitFailed;
    }
    // This is checked before anything is written, because the output would replace the recording.
    if (same_file(o.path, o.out)) {
        print_error(o.out, "is the recording itself; choose another output file");
        return kExitFailed;
    }
    if (std::string target, error; !output_target(o.out, &target, &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }
    const double rate = info.sample_rate;
    // This is the frequency of bin window/2, with integer division. Rate 8000 with window 1024
    // gives 4000 Hz; with window 1025 it gives about 3996.1 Hz.
    const double nyquist = (o.window / 2) * rate / o.window;

    // Frequency axis: offsets from the beacon when the metadata allows, else audio Hz.
    bool offset = false;
    // "audio" matches neither branch and leaves offset false.
    if (o.frequency_axis == "offset") {
        if (!has_beacon(info)) {
            print_error(o.path,
                        "the metadata has no beacon and receiver frequency for an offset axis");
            return kExitFailed;
        }
        offset = true;
    } else if (o.frequency_axis == "auto") {
        offset = has_beacon(info);
    }
    // offset = audio + shift. For example, beacon 143,050,000 Hz and receiver 143,049,000 Hz give
    // shift −1000, so the beacon sits at 1000 audio Hz, which is offset 0.
    const double shift = offset ? info.lo_frequency - info.beacon_frequency : 0.0;
    // Band edges in audio Hz: --band is read in the axis's unit unless --audio-hz says audio.
    const double band_shift = o.audio_hz ? 0.0 : shift;
    const char* band_unit = o.audio_hz || !offset ? "audio Hz" : "Hz from the beacon";
    double f_lo = 0.0, f_hi = nyquist;
    if (band_given) {
        // With that shift, --band -100:100 becomes 900 to 1100 audio Hz.
        f_lo = band.lo - band_shift;
        f_hi = band.hi - band_shift;
        // sox users think in audio Hz: a band that misses the beacon on the offset axis but
        // holds it as audio Hz was almost certainly meant as audio Hz.
        const double beacon_audio = -shift;
        // For example, --band 900:1100 on that axis leaves out offset 0 but contains 1000, the
        // beacon's audio frequency, so the code warns and suggests --audio-hz. The band is still
        // read as offsets.
        if (offset && !o.audio_hz && !(band.lo <= 0.0 && 0.0 <= band.hi) &&
            band.lo <= beacon_audio && beacon_audio <= band.hi)
            warn(o.path, "--band " + o.band + " is read as Hz from the beacon, which lies at " +
                             number_text(beacon_audio, "%.10g") +
                             " audio Hz; add --audio-hz to give the band in audio Hz");
        // A band wholly outside 0 to nyquist in audio Hz is an error. The message shows the limits
        // in the band's own unit by adding band_shift back.
        if (f_hi <= 0.0 || f_lo >= nyquist) {
            print_error(o.path, "band " + o.band + " " + band_unit +
                                    " lies outside the recording's " +
                                    number_text(band_shift, "%.10g") + " to " +
                                    number_text(nyquist + band_shift, "%.10g") + " " + band_unit);
            return kExitFailed;
        }
        // A band that only partly overlaps the range is warned about and then clipped by the next
        // two lines.
        if (f_lo < 0.0 || f_hi > nyquist)
            warn(o.path, "band " + o.band + " " + band_unit + " reaches beyond the recording's " +
                             number_text(band_shift, "%.10g") + " to " +
                             number_text(nyquist + band_shift, "%.10g") + " " + band_unit +
                             "; only that part is drawn");
        f_lo = std::max(f_lo, 0.0);
        f_hi = std::min(f_hi, nyquist);
    } else if (offset && !o.full_band) {
        // A station recording: the beacon and its echoes, not the receiver's whole band.
        const double beacon_audio = -shift;
        // A beacon at 1000 audio Hz gives 800 to 1200; near 0 or nyquist, the window is cut on
        // that side.
        f_lo = std::max(beacon_audio - kBeaconHalfBand, 0.0);
        f_hi = std::min(beacon_audio + kBeaconHalfBand, nyquist);
        // The range is empty when the beacon lies outside 0 to nyquist. For example, a beacon at
        // 5000 audio Hz with nyquist 4000 gives 4800 to 4000.
        if (!(f_lo < f_hi)) {
            warn(o.path,
                 "the beacon (" + number_text(beacon_audio, "%.10g") +
                     " audio Hz) lies outside the recording's band; the whole band is drawn");
            f_lo = 0.0;
            f_hi = nyquist;
        }
    }

    // The stretch drawn.
    if (info.n_frames <= 0) {
        print_error(o.path, "the recording holds no frames: there is nothing to draw");
        return kExitFailed;
    }
    // Compared in floating point first: a huge --start must not overflow the frame count.
    if (o.start * rate >= static_cast<double>(info.n_frames)) {
        print_error(o.path,
                    "--start " + number_text(o.start, "%g") + " s is at or beyond the end (" +
                        number_text(static_cast<double>(info.n_frames) / rate, "%.3f") + " s)");
        return kExitFailed;
    }
    // Because start*rate is below n_frames, first is at most n_frames. Rounding up to n_frames
    // leaves frames at 0, which the window check below catches.
    const auto first = static_cast<int64_t>(std::llround(o.start * rate));
    int64_t frames = info.n_frames - first;
    // --length only shortens the stretch; a length past the end keeps the rest of the recording.
    if (o.length > 0.0 && o.length * rate < static_cast<double>(frames))
        frames = std::llround(o.length * rate);
    // At least one whole window is needed to produce any column of data.
    if (frames < o.window) {
        print_error(o.path, "the stretch drawn (" + std::to_string(frames) +
                                " frames) is shorter than one window (" + std::to_string(o.window) +
                                " samples)");
        return kExitFailed;
    }

    SpectrogramAxes axes;
    // The axis limits go back to the axis's unit, while the layout below keeps audio Hz.
    axes.f_lo = f_lo + shift;
    axes.f_hi = f_hi + shift;
    axes.frequency_title =
        offset ? "Offset from " + number_text(info.beacon_frequency / 1e6, "%.6f") + " MHz (Hz)"
               : "Audio frequency (Hz)";
    // No UTC axis for a recording without a start, or one whose stretch lies past 64 bits.
    axes.t0 = 0;
    // The first frame's time in seconds, times 1e6, is added to info.start; an overflow leaves t0
    // at 0.
    if (KirvaTime t0; info.start > 0 &&
                      !__builtin_add_overflow(
                          info.start, std::llround(static_cast<double>(first) / rate * 1e6), &t0))
        axes.t0 = t0;
    // This is the duration of the drawn stretch, not of the whole file.
    axes.seconds = static_cast<double>(frames) / rate;
    axes.colormap = colormap;
    axes.db_min = o.db_min;
    axes.db_max = o.db_max;
    axes.title = file_name(o.path);
    // A non-empty station code is added to the title; the antenna is added only when its id is
    // positive.
    if (info.station_code[0] != '\0')
        axes.title += std::string(" \u2014 station ") + info.station_code;
    if (info.antenna_id > 0) axes.title += ", antenna " + std::to_string(info.antenna_id);

    // The drawing code comes from a plot module that can fail to load; that error is reported
    // against the output path.
    const PlotModule* module = plot_module(&error);
    if (module == nullptr) {
        print_error(o.out, error);
        return kExitFailed;
    }
    const std::unique_ptr<SpectrogramDrawing> picture =
        module->spectrogram(o.width, o.height, axes);
    // A null picture means the module refused this width and height.
    if (!picture) {
        print_error(o.out, "cannot make a picture of this size");
        return kExitFailed;
    }
    const Rect area = picture->area();
    // The plot area is what remains inside the margins. Fewer than 16 pixels either way is a usage
    // error, because the size comes from --width and --height.
    if (area.w < 16 || area.h < 16) {
        std::fprintf(stderr,
                     "kirva spectrogram: %dx%d leaves no room for the plot; make it larger\n",
                     o.width, o.height);
        return kExitUsage;
    }

    GridLayout layout;
    layout.window = o.window;
    layout.overlap = overlap;
    layout.sample_rate = rate;
    layout.frames = frames;
    // There is one grid column per pixel of the plot area's width and one row per pixel of its
    // height.
    layout.columns = static_cast<int>(area.w);
    layout.rows = static_cast<int>(area.h);
    layout.f_lo = f_lo;
    layout.f_hi = f_hi;
    // Any value other than "max" gives Mean; the command line allows only "mean" and "max".
    layout.aggregate = o.aggregate == "max" ? Aggregate::Max : Aggregate::Mean;
    // The layout must be set before stream sends the first samples.
    if (!picture->start(layout)) {
        print_error(o.path,
                    "cannot set up the transform for a window of " + std::to_string(o.window));
        return kExitFailed;
    }
    if (!stream(*recording, o.channel, first, frames, *picture, &error)) {
        print_error(o.path, error);
        return kExitFailed;
    }

    // For example, 600 s at 8000 Hz is 4,800,000 frames. With hop 512 and 1000 columns that is
    // about 9.38 windows per column, so the subtitle names how they are combined.
    const int hop = o.window - overlap;
    const double per_column =
        static_cast<double>(frames) / hop / static_cast<double>(layout.columns);
    std::string subtitle = "channel " + std::to_string(o.channel) + " of " +
                           std::to_string(info.n_channels) + " \u00b7 " +
                           number_text(rate, "%.10g") + " Hz \u00b7 Hamming window " +
                           std::to_string(o.window) + " (" + number_text(o.window / rate, "%.3g") +
                           " s), overlap " + std::to_string(overlap);
    // Below 1.5, a column holds about one window and there is nothing combined to mention.
    if (per_column >= 1.5)
        subtitle += std::string(" \u00b7 ") +
                    (layout.aggregate == Aggregate::Max ? "largest" : "mean") + " power of " +
                    number_text(per_column, "%.3g") + " windows per column";
    if (info.beacon_code[0] != '\0') subtitle += std::string(" \u00b7 beacon ") + info.beacon_code;
    // The subtitle reaches the picture only through the axes passed to write_png; the axes given
    // to spectrogram() earlier had none.
    axes.subtitle = subtitle;

    // The PNG is written inside write_whole_file's callback, which receives the open FILE and an
    // error string; a false return ends in kExitFailed.
    if (!write_whole_file(
            o.out, [&](FILE* out, std::string* e) { return picture->write_png(axes, out, e); },
            &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

void add_spectrogram(CLI::App& app, Runner& run) {
    // The options are shared so they outlive this function: parsing fills them, and the lambdas
    // below hold them until run is called.
    auto options = std::make_shared<SpectrogramOptions>();
    SpectrogramOptions& o = *options;
    CLI::App* command = app.add_subcommand(
        "spectrogram",
        "Draw a channel's spectrogram as a PNG: magnitude in dB, frequency (or offset from the "
        "beacon) against UTC time, streamed so that any length of recording fits");
    command->add_option("FILE", o.path, "Recording (station, Spectrum Lab or plain WAV)")
        ->required();
    command->add_option("-o,--output", o.out, "PNG file to write (replaced if it exists)")
        ->required();
    command->add_option("--channel", o.channel, "Channel to analyse, from 1")
        ->capture_default_str()
        ->check(CLI::Range(1, static_cast<int>(KIRVA_MAX_CHANNELS)));
    command->add_option("--window", o.window, "FFT length of an analysis window, samples (Hamming)")
        ->capture_default_str()
        ->check(CLI::Range(16, 1 << 20));
    command
        ->add_option("--overlap", o.overlap,
                     "Samples shared by consecutive windows [default: half the window, 512]")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--band", o.band,
                        "Frequencies to show, LO:HI in the axis's unit: Hz from the beacon on an "
                        "offset axis (e.g. --band -100:100), audio Hz otherwise or with "
                        "--audio-hz (e.g. --band 900:1100 --audio-hz) [default: the beacon "
                        "+-200 Hz on an offset axis, else 0 Hz to half the sample rate]");
    command->add_flag("--audio-hz", o.audio_hz,
                      "Read --band in audio Hz (as sox does) also on an offset axis");
    command->add_flag("--full-band", o.full_band,
                      "Without --band, draw 0 Hz to half the sample rate also around a beacon");
    command->add_option("--start", o.start, "Seconds from the recording's start to begin at")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber)
        ->check(finite_number());
    command->add_option("--length", o.length, "Seconds to draw [default: to the end]")
        ->check(CLI::PositiveNumber)
        ->check(finite_number());
    command->add_option("--width", o.width, "Width of the PNG, pixels")
        ->capture_default_str()
        ->check(CLI::Range(200, 8000));
    command->add_option("--height", o.height, "Height of the PNG, pixels")
        ->capture_default_str()
        ->check(CLI::Range(150, 8000));
    command
        ->add_option("--frequency-axis", o.frequency_axis,
                     "auto: offset from the beacon in Hz when the metadata gives the beacon "
                     "and receiver frequencies, else audio Hz (the unit is on the axis)")
        ->capture_default_str()
        ->check(CLI::IsMember({"auto", "audio", "offset"}));
    command
        ->add_option("--aggregate", o.aggregate,
                     "How a pixel column combines its windows (and a pixel row its bins): mean "
                     "power, or the largest (keeps short echoes bright)")
        ->capture_default_str()
        ->check(CLI::IsMember({"mean", "max"}));
    command->add_option("--colormap", o.colormap, "Colour map")
        ->capture_default_str()
        ->check(CLI::IsMember({"viridis", "magma"}));
    command
        ->add_option("--db-min", o.db_min,
                     "Bottom of the colour scale, dB [default: from the data, 2% of the "
                     "cells below it]")
        ->check(finite_number());
    command
        ->add_option("--db-max", o.db_max,
                     "Top of the colour scale, dB [default: the loudest cell, rounded up to 5 dB]")
        ->check(finite_number());
    // This callback runs after parsing when the subcommand was chosen. It only stores the work in
    // run, so nothing is opened or drawn until the caller invokes run.
    command->callback([&run, options] {
        run = [options] {
            // run_guarded wraps run_spectrogram and is also given the output path.
            return run_guarded(options->out, [&] { return run_spectrogram(*options); });
        };
    });
}

}  // namespace kirva_cli
