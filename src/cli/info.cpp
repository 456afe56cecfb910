// kirva info: what soxi and ffprobe tell about audio, for the three kinds of recording, with the
// station metadata and the PPS marks.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "commands.h"
#include "record_json.h"

namespace kirva_cli {

namespace {

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
    bool pps = false;
};

using Json = nlohmann::ordered_json;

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

std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "-";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void print_text(const Json& object, bool first) {
    if (!first) std::fputc('\n', stdout);
    size_t width = 0;
    for (const auto& [key, value] : object.items())
        if (key != "pps") width = std::max(width, key.size());
    for (const auto& [key, value] : object.items()) {
        if (key == "pps") continue;
        std::printf("%-*s %s\n", static_cast<int>(width + 1), (key + ":").c_str(),
                    value_text(value).c_str());
    }
    if (object.contains("pps")) {
        std::printf("pps:\n");
        for (const auto& mark : object["pps"])
            std::printf("  %12lld  %s\n", mark["position"].get<long long>(),
                        mark["time"].is_string() ? mark["time"].get<std::string>().c_str()
                                                 : std::to_string(mark["time_us"].get<long long>()).c_str());
    }
}

int run_info(const InfoOptions& o) {
    int status = kExitOk;
    Json all = Json::array();
    bool first = true;
    for (const std::string& path : o.files) {
        std::string error;
        Json object;
        std::optional<Recording> recording = open_recording(path, &error);
        std::vector<KirvaPPS> marks;
        if (recording && o.pps && !read_marks(*recording, path, marks, &error)) recording.reset();
        if (!recording) {
            status = kExitFailed;
            print_error(path, error);
            if (o.json) all.push_back({{"path", path}, {"error", error}});
            continue;
        }
        object["path"] = path;
        object.update(record_to_json(recording->info));
        if (o.pps) object["pps"] = marks_json(marks);
        if (o.json)
            all.push_back(std::move(object));
        else
            print_text(object, first);
        first = false;
    }
    if (o.json)
        std::printf("%s\n", all.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("standard output", "write error");
        return kExitFailed;
    }
    return status;
}

void setup(CLI::App& app, Runner& run) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand(
        "info", "Show the metadata of recordings (station, Spectrum Lab or plain WAV)");
    command->add_option("FILE", options->files, "Recordings to describe")->required();
    command->add_flag("--json", options->json,
                      "Print one JSON array with an object per file (the record's fields under "
                      "their names in kirva.h, plus path, kind, start, start_us, duration_s)");
    command->add_flag("--pps", options->pps, "Also list the stored PPS marks");
    command->footer(
        "A file that fails is reported as \"kirva: FILE: message\" (with --json also as an "
        "object with \"path\" and \"error\"); the exit status is then 1.");
    command->callback([options, &run] {
        run = [options] { return run_guarded("info", [&] { return run_info(*options); }); };
    });
}

const bool registered = register_command(10, setup);

}  // namespace

}  // namespace kirva_cli
