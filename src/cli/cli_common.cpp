#include "cli_common.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kirva_cli {

void print_error(std::string_view file, std::string_view message) {
    std::fprintf(stderr, "kirva: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
                 static_cast<int>(message.size()), message.data());
}

std::string explain_file(const std::string& path) {
    char* text = kirva_explain_file(path.c_str(), kOpenFlags);
    if (text == nullptr) return {};
    std::string problem(text);
    std::free(text);
    return problem;
}

std::optional<Recording> open_recording(const std::string& path, std::string* error) {
    Recording recording;
    KirvaError* failure = nullptr;
    recording.file.reset(kirva_open_file(path.c_str(), kOpenFlags, &recording.info, &failure));
    if (!recording.file) {
        if (error != nullptr) {
            *error = failure != nullptr && failure->message != nullptr ? failure->message
                                                                       : "cannot be opened";
            // The library's message names the fault ("Invalid format"); say what the file is.
            const std::string why = explain_file(path);
            if (!why.empty()) *error += " (" + why + ")";
        }
        if (failure != nullptr) kirva_free_error(failure);
        return std::nullopt;
    }
    return recording;
}

bool has_start(const KirvaFileInfo& info) { return info.start != 0; }

std::string kind_name(const KirvaFileInfo& info) {
    if (info.format & KIRVA_FORMAT_KIRVA) return "station";
    if (info.format & KIRVA_FORMAT_SL) return "spectrum_lab";
    return "wav";
}

std::string format_utc(KirvaTime t) {
    char text[32];
    if (kirva_format_time(text, "%Y-%M-%DT%h:%m:%s.%uZ", t) == nullptr) return "";
    return text;
}

int run_guarded(std::string_view file, const std::function<int()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        print_error(file, e.what());
        return kExitFailed;
    }
}

}  // namespace kirva_cli
