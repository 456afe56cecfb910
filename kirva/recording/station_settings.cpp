#include "station_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace kirva_recording {

namespace {

// Deepest nesting of arrays and objects in JSON text (brackets inside strings not counted), so
// that a hostile file is refused before a parser recurses through it.
int nesting_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::optional<nlohmann::json> read_station_settings(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Read in pieces up to the limit, so that a FIFO or a device without end is refused too.
    std::string text;
    char piece[65536];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        text.append(piece, static_cast<size_t>(in.gcount()));
        if (text.size() > kStationFileMax) {
            *error = "is larger than a station file can be (" +
                     std::to_string(kStationFileMax >> 20) + " MB)";
            return std::nullopt;
        }
    }
    if (nesting_depth(text) > kStationDepthMax) {
        *error = "not a JSON station file: nested deeper than " + std::to_string(kStationDepthMax) +
                 " levels";
        return std::nullopt;
    }
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        // `kirva info --json` prints an array: one station's object in it will do.
        if (j.is_array() && j.size() == 1) j = j[0];
        if (!j.is_object()) {
            *error = "not a JSON station file: an object (or an array of one object) is expected";
            return std::nullopt;
        }
        return j;
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        if (const auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
        *error = "not a JSON station file: " + what;
        return std::nullopt;
    }
}

}  // namespace kirva_recording
