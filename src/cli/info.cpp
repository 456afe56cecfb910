// kirva info: what soxi and ffprobe tell about audio, for the three kinds of recording, with the
// station metadata and the PPS marks.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "commands.h"
#include "record_json.h"
#include "text_utf8.h"

namespace kirva_cli {

namespace {

// Filled by the command line through add_info; files is required, so it holds at least one path.
// pps makes run_info read the stored marks as well.
struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
    bool pps = false;
};

using Json = nlohmann::ordered_json;

// Each mark keeps its raw microseconds in time_us; when format_utc gives an empty string, time is
// null instead.
Json marks_json(const std::vector<KirvaPPS>& marks) {
    Json list = Json::array();
    for (const KirvaPPS& m : marks) {
        const std::string time = format_utc(m.time);
        list.push_back({{"position", m.position},
                        {"time", time.empty() ? Json(nullptr) : Json(time)},
                        {"time_us", m.time}});
    }
    return list;
}

// Other values are dumped on one line, with invalid UTF-8 replaced so the dump does not throw.
std::string value_text(const Json& value) {
    if (value.is_string()) return printable(value.get<std::string>());
    if (value.is_null()) return "-";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Codes outside the four give nullptr, which add_readable stores as null and display_text shows as
// "unknown".
const char* polarisation_name(int code) {
    switch (code) {
        case KIRVA_LHCP: return "LHCP";
        case KIRVA_LHEP: return "LHEP";
        case KIRVA_RHCP: return "RHCP";
        case KIRVA_RHEP: return "RHEP";
        default: return nullptr;
    }
}

const char* kind_text(const KirvaFileInfo& info) {
    // The station flag is tested first, so it wins when both kind flags are set.
    if (info.format & KIRVA_FORMAT_KIRVA) return "station recording";
    if (info.format & KIRVA_FORMAT_SL) return "Spectrum Lab recording";
    return "plain WAV";
}

// The sample encoding's code sits below the kind flags (0x100 and up) in the format.
constexpr int kEncodingMask = 0xff;

// The library reads 16-bit PCM only, but the code says what the record states.
const char* encoding_name(int format) {
    // Masks off the kind flags so only the encoding's code is compared.
    switch (format & kEncodingMask) {
        case KIRVA_FORMAT_PCM_8: return "8-bit signed PCM";
        case KIRVA_FORMAT_PCM_16: return "16-bit signed PCM";
        case KIRVA_FORMAT_PCM_24: return "24-bit signed PCM";
        case KIRVA_FORMAT_PCM_32: return "32-bit signed PCM";
        case KIRVA_FORMAT_FLOAT: return "32-bit float";
        case KIRVA_FORMAT_DOUBLE: return "64-bit float";
        default: return "unknown";
    }
}

// 0 for an unknown code; 32-bit PCM and float share 32.
int bits_of(int format) {
    switch (format & kEncodingMask) {
        case KIRVA_FORMAT_PCM_8: return 8;
        case KIRVA_FORMAT_PCM_16: return 16;
        case KIRVA_FORMAT_PCM_24: return 24;
        case KIRVA_FORMAT_PCM_32:
        case KIRVA_FORMAT_FLOAT: return 32;
        case KIRVA_FORMAT_DOUBLE: return 64;
        default: return 0;
    }
}

// HH:MM:SS.ffffff, as soxi shows a duration (hours grow past 99 for long recordings).
std::string clock_text(KirvaTime us) {
    // Negative durations show as zero. 3723500000 µs gives 01:02:03.500000.
    if (us < 0) us = 0;
    char text[48];
    std::snprintf(
        text, sizeof text, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(us / 3600000000LL),
        static_cast<long long>(us / 60000000LL % 60), static_cast<long long>(us / 1000000LL % 60),
        static_cast<long long>(us % 1000000LL));
    return text;
}

// Divides by 1024 up to TiB: 1536 gives "1536 bytes (1.5 KiB)", and anything under 1024 prints the
// bytes alone.
std::string size_text(uintmax_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%ju bytes", bytes);
    else
        std::snprintf(text, sizeof text, "%ju bytes (%.1f %s)", bytes, value, units[unit]);
    return text;
}

// Keys added to the record's own for people.
void add_readable(Json& object, const std::string& path, const KirvaFileInfo& info) {
    object["encoding"] = encoding_name(info.format);
    object["bits_per_sample"] = bits_of(info.format);
    object["format_name"] = std::string(kind_text(info)) + ", " + encoding_name(info.format);
    std::error_code ec;
    // The error_code overload does not throw; a size that cannot be read becomes null.
    const uintmax_t size = std::filesystem::file_size(path, ec);
    object["file_size"] = ec ? Json(nullptr) : Json(size);
    object["duration_hms"] = clock_text(info.duration);
    const char* polarisation = polarisation_name(info.beacon_polarisation);
    object["beacon_polarisation_name"] =
        polarisation != nullptr ? Json(polarisation) : Json(nullptr);
}

// The record's keys with those for people after "format": names for the codes, the size,
// the clock form.
Json with_readable(const Json& record, const std::string& path, const KirvaFileInfo& info) {
    Json object;
    // ordered_json keeps the record's key order, so the readable keys sit right after "format" in
    // both the JSON and the text table.
    for (const auto& [key, value] : record.items()) {
        object[key] = value;
        if (key == "format") add_readable(object, path, info);
    }
    return object;
}

constexpr const char* kAntennaPlace[] = {"antenna_latitude", "antenna_longitude",
                                         "antenna_altitude", "antenna_azimuth",
                                         "antenna_elevation"};

// Position, angle and power fields: 0.0 is what a recording without them carries.
bool unset_when_zero(const std::string& key) {
    // Prefix tests cover every key starting with "beacon_l" or "antenna_l".
    return key.starts_with("beacon_l") || key == "beacon_altitude" || key == "beacon_power" ||
           key.starts_with("antenna_l") || key == "antenna_altitude" || key == "antenna_azimuth" ||
           key == "antenna_elevation";
}

// The text form of one key: names beside codes, "unknown" for what the recording does not say.
std::string display_text(const Json& object, const std::string& key, const Json& value) {
    // Checked before the other rules, so a zero or null in these fields always shows as "unknown".
    if (unset_when_zero(key) &&
        (value.is_null() || (value.is_number() && value.get<double>() == 0.0)))
        return "unknown";
    // Relies on with_readable having added format_name and duration_hms to the same object.
    if (key == "format")
        return value_text(value) + " (" + object["format_name"].get<std::string>() + ")";
    if (key == "duration")
        return object["duration_hms"].get<std::string>() + " (" + value_text(value) + " \u00b5s)";
    if (key == "file_size" && value.is_number_unsigned()) return size_text(value.get<uintmax_t>());
    if (key == "sample_rate") return value_text(value) + " Hz";
    if (key == "lo_frequency" || key == "beacon_frequency")
        return value.is_number() && value.get<double>() == 0.0 ? "unknown"
                                                               : value_text(value) + " Hz";
    // Both keys are null when run_info cleared a recording without a start.
    if ((key == "start" || key == "start_us") && object["start_us"].is_null())
        return key == "start" ? "unknown (no start in the file or its name)" : "unknown";
    if (key == "beacon_polarisation") {
        const Json& name = object["beacon_polarisation_name"];
        return name.is_string() ? value_text(value) + " (" + name.get<std::string>() + ")"
                                : "unknown";
    }
    if (key == "antenna_id" && value == 0) return "unknown";
    // An empty code string means the recording names none.
    if ((key == "beacon_code" || key == "station_code" || key == "observer_code") && value == "")
        return "unknown";
    return value_text(value);
}

// Shown in the text form through another key.
bool folded(const std::string& key) {
    // These keys appear through another key's text or, for pps, in their own list after the table.
    return key == "pps" || key == "format_name" || key == "duration_hms" ||
           key == "beacon_polarisation_name";
}

// A blank line separates files. Values line up in one column: with "path" and "sample_rate" the
// width is 11, so each "key:" is padded to 12.
void print_text(const Json& object, bool first) {
    if (!first) std::fputc('\n', stdout);
    size_t width = 0;
    for (const auto& [key, value] : object.items())
        if (!folded(key)) width = std::max(width, key.size());
    for (const auto& [key, value] : object.items()) {
        if (folded(key)) continue;
        std::printf("%-*s %s\n", static_cast<int>(width + 1), (key + ":").c_str(),
                    display_text(object, key, value).c_str());
    }
    if (object.contains("pps")) {
        std::printf("pps:\n");
        // Positions are right-aligned in 12 columns; a mark without UTC text shows its raw
        // microseconds.
        for (const auto& mark : object["pps"])
            std::printf("  %12lld  %s\n", mark["position"].get<long long>(),
                        mark["time"].is_string()
                            ? mark["time"].get<std::string>().c_str()
                            : std::to_string(mark["time_us"].get<long long>()).c_str());
    }
}

// Each file is handled on its own: a failure sets the exit status and moves on to the next file.
int run_info(const InfoOptions& o) {
    int status = kExitOk;
    Json all = Json::array();
    bool first = true;
    for (const std::string& path : o.files) {
        std::string error;
        Json object;
        std::optional<Recording> recording = open_recording(path, &error);
        std::vector<KirvaPPS> marks;
        // A failed mark read counts as a failed open: the error is printed and the file is
        // skipped.
        if (recording && o.pps && !read_marks(*recording, path, marks, &error)) recording.reset();
        if (!recording) {
            status = kExitFailed;
            print_error(path, error);
            // In JSON the failed file still gets an entry with its path and error, so the array
            // keeps one object per file in order.
            if (o.json) {
                Json failed = path_json(path);
                failed["error"] = error;
                all.push_back(std::move(failed));
            }
            continue;
        }
        // The text form shows the exact path (escaped), the JSON form adds path_bytes for it.
        object = o.json ? path_json(path) : Json{{"path", path}};
        // Merges the record's keys, with the readable ones, after the path keys.
        object.update(with_readable(record_to_json(recording->info), path, recording->info));
        // A start of 0 is the record's "none", as `kirva timing` reads it: null, not 1970.
        if (!has_start(recording->info)) object["start"] = object["start_us"] = nullptr;
        // Only a station record states where its antenna is: elsewhere the library's zeros
        // mean "not known", as Python's NaN says it.
        if (!(recording->info.format & KIRVA_FORMAT_KIRVA))
            for (const char* key : kAntennaPlace)
                if (object[key] == 0.0) object[key] = nullptr;
        // A recording that opens but is not whole (cut short, marks missing) fails, with the
        // description printed all the same: it says how much there is.
        const std::string problem = explain_file(path);
        // A problem fails the exit status but does not skip the file: its description is still
        // printed.
        if (!problem.empty()) {
            object["problem"] = problem;
            print_error(path, problem);
            status = kExitFailed;
        }
        // The marks come last, after any "problem" key.
        if (o.pps) object["pps"] = marks_json(marks);
        if (o.json)
            all.push_back(std::move(object));
        else
            print_text(object, first);
        first = false;
    }
    // The JSON array is printed once after every file, so failed files still leave it complete.
    if (o.json)
        std::printf("%s\n", all.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    // Write errors on standard output, such as a full disk or a closed pipe, fail the run even
    // when every file succeeded.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("standard output", "write error");
        return kExitFailed;
    }
    return status;
}

}  // namespace

void add_info(CLI::App& app, Runner& run) {
    // The options live in a shared_ptr because both the callback and the runner it stores outlive
    // this function.
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand(
        "info", "Show the metadata of recordings (station, Spectrum Lab or plain WAV)");
    command->add_option("FILE", options->files, "Recordings to describe")->required();
    command->add_flag(
        "--json", options->json,
        "Print one JSON array with an object per file (the record's fields under "
        "their names in kirva.h, plus path, kind, start, start_us, duration_s, "
        "encoding, bits_per_sample, format_name, file_size, duration_hms, "
        "beacon_polarisation_name, and problem for a file that is not whole; start and "
        "start_us are null when the recording states no start, and so are the antenna's "
        "position and angles of a recording that is not a station recording)");
    command->add_flag("--pps", options->pps, "Also list the stored PPS marks");
    command->footer(
        "Any WAV of 16-bit PCM is described, whatever its name; a station name "
        "(RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_<antenna>.wav) adds its metadata. Positions "
        "and angles a recording does not carry show as \"unknown\". A file that fails is "
        "reported as \"kirva: FILE: message\" (with --json also as an object with \"path\" and "
        "\"error\"); a file that opens but is cut short is described, reported the same way "
        "(\"problem\" in JSON), and the exit status is then 1.");
    // The callback only sets run, so the command runs after parsing has finished, when main calls
    // run.
    command->callback([options, &run] {
        run = [options] { return run_guarded("info", [&] { return run_info(*options); }); };
    });
}

}  // namespace kirva_cli
