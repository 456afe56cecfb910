// kirva pps: decodes a recording's GPS channel into PPS marks and the receiver's position.
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "commands.h"
#include "gps_diagnosis.h"
#include "gps_options.h"
#include "progress_line.h"
#include "record_json.h"
#include "talker_hint.h"

namespace kirva_cli {

namespace {

// format is limited by the command line to text, csv or json; gps holds the decoder settings from
// add_gps_options.
struct PpsOptions {
    std::string file;
    GpsOptions gps;
    std::string format = "text";
};

using Json = nlohmann::ordered_json;

// The receiver line appears only when the decoder found a position, and the note line only when
// there is one.
void print_text(const DecodedGps& d, const std::string& note) {
    std::printf("%12s  %s\n", "position", "time");
    for (const KirvaPPS& m : d.marks)
        std::printf("%12lld  %s\n", static_cast<long long>(m.position), format_utc(m.time).c_str());
    std::printf("marks: %zu\n", d.marks.size());
    if (d.have_position)
        std::printf("receiver: latitude %.6f, longitude %.6f, altitude %.1f m\n", d.latitude,
                    d.longitude, d.altitude);
    if (!note.empty()) std::printf("note: %s\n", note.c_str());
}

// Marks only: no receiver position, note or help, so every line after the header is one mark.
void print_csv(const DecodedGps& d) {
    std::printf("position,time,time_us\n");
    for (const KirvaPPS& m : d.marks)
        std::printf("%lld,%s,%lld\n", static_cast<long long>(m.position),
                    format_utc(m.time).c_str(), static_cast<long long>(m.time));
}

// receiver is null when the decoder found no position; note and help appear only when not empty,
// and the decoder's statistics always.
void print_json(const std::string& path, const PpsOptions& o, const DecodedGps& d,
                const std::string& note, const std::string& help) {
    Json j = path_json(path);
    j["gps_channel"] = o.gps.channel;
    Json marks = Json::array();
    for (const KirvaPPS& m : d.marks)
        marks.push_back(
            {{"position", m.position}, {"time", format_utc(m.time)}, {"time_us", m.time}});
    j["n_marks"] = d.marks.size();
    j["marks"] = std::move(marks);
    if (d.have_position)
        j["receiver"] = {
            {"latitude", d.latitude}, {"longitude", d.longitude}, {"altitude", d.altitude}};
    else
        j["receiver"] = nullptr;
    if (!note.empty()) j["note"] = note;
    j["decoder"] = stats_json(d.stats);
    if (!help.empty()) j["help"] = help;
    std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// Fails without output when the file cannot be opened, is unfinished, or cannot be decoded.
// Otherwise it prints in the chosen format and fails only on a write error or when no mark was
// found.
int run_pps(const PpsOptions& o) {
    std::string error;
    std::optional<Recording> recording = open_recording(o.file, &error);
    if (!recording) {
        print_error(o.file, error);
        return kExitFailed;
    }
    // Its marks are in its journal, not yet in the file.
    if (const std::string note = kirva_recording::unfinished_note(o.file); !note.empty()) {
        print_error(o.file, note);
        return kExitFailed;
    }
    DecodedGps decoded;
    {
        ProgressLine progress("decoding " + o.file, recording->info.n_frames);
        if (!decode_recording(*recording, o.gps, decoded, &error,
                              [&](KirvaCount done) { progress.update(done); })) {
            print_error(o.file, error);
            return kExitFailed;
        }
    }
    std::string note;
    // The hint is looked for only when no mark at all was decoded.
    if (decoded.marks.empty()) note = talker_hint(o.file, o.gps);
    // What the channel showed, when it gave far fewer marks than the recording has seconds.
    const double seconds =
        static_cast<double>(recording->info.n_frames) / recording->info.sample_rate;
    const bool few = few_marks(decoded, seconds);
    const std::string help = few ? likely_help(decoded, o.gps, seconds, o.file) : "";
    const std::string shown = few ? "the channel showed " + channel_summary(decoded, o.gps) +
                                        (help.empty() ? "" : "; " + help)
                                  : "";

    if (o.format == "csv")
        print_csv(decoded);
    else if (o.format == "json")
        print_json(o.file, o, decoded, note, help);
    else
        // With no mark at all the message on standard error says it.
        print_text(decoded, decoded.marks.empty() || shown.empty() ? note
                            : note.empty()                         ? shown
                                                                   : note + "; " + shown);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("standard output", "write error");
        return kExitFailed;
    }
    // The empty table, CSV or JSON is already printed; the error on standard error and status 1
    // follow.
    if (decoded.marks.empty()) {
        print_error(o.file, no_marks_message(o.gps.channel) +
                                (note.empty() ? "" : " (" + note + ")") + ": " + shown);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

// The GPS channel option is required here; the callback only sets run, so decoding happens after
// parsing.
void add_pps(CLI::App& app, Runner& run) {
    auto options = std::make_shared<PpsOptions>();
    CLI::App* command = app.add_subcommand(
        "pps",
        "Decode the GPS channel of a recording: PPS marks (frame position, UTC time) and "
        "the receiver's position");
    command->add_option("FILE", options->file, "Recording with the GPS receiver's output")
        ->required();
    add_gps_options(command, options->gps, true);
    command
        ->add_option("--format", options->format,
                     "Output: text (a table, the mark count and the receiver's position), csv "
                     "(position,time,time_us; marks only) or json")
        ->capture_default_str()
        ->check(CLI::IsMember({"text", "csv", "json"}));
    command->footer(
        "The GPS channel carries, once a second, the PPS pulse followed by the receiver's serial "
        "burst whose first two sentences are RMC and GGA. The defaults are the decoder's usual "
        "values for a 48 kHz recording of a 4800 bit/s receiver with a 0.1 s pulse. "
        "Exit status 1 when no mark is found.");
    command->callback([options, &run] {
        run = [options] { return run_guarded(options->file, [&] { return run_pps(*options); }); };
    });
}

}  // namespace kirva_cli
