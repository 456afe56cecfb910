/*
 * Converts between station records and JSON. record_to_json writes a KirvaFileInfo as an ordered
 * object, turning non-finite numbers and an unformattable start into null; apply_station_json goes
 * the other way, checking each key against the field tables of record_fields.h and the special
 * keys sample_rate, start and start_us, and refusing any key it does not know. parse_utc reads the
 * strict UTC text of start, and path_json gives a path as UTF-8 with its escaped bytes beside it
 * when it is not UTF-8.
 */
#include "record_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "cli_common.h"
#include "record_fields.h"
#include "text_utf8.h"

namespace kirva_cli {

namespace {

using nlohmann::json;

namespace fields = kirva_recording;

// A non-finite double has no JSON form: null says "not a number".
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Reads exactly n decimal digits from the front of s and consumes them: for "2013-03" with n 4,
// value becomes 2013 and s is left at "-03". A sign, a non-digit within the n characters or too
// short a text fails and leaves s unchanged.
bool read_digits(std::string_view& s, size_t n, int& value) {
    if (s.size() < n) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + n, value);
    if (ec != std::errc() || end != s.data() + n || s[0] == '-' || s[0] == '+') return false;
    s.remove_prefix(n);
    return true;
}

bool expect(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

// path is the text utf8_or_replaced gives; path_bytes, the escaped bytes, is added only when the
// path is not UTF-8.
nlohmann::ordered_json path_json(const std::string& path) {
    nlohmann::ordered_json j;
    j["path"] = utf8_or_replaced(path);
    if (!is_utf8(path)) j["path_bytes"] = escaped_bytes(path);
    return j;
}

// Finds the text field of that name and returns its text; a name no field has gives an empty
// string.
static std::string text_of(const KirvaFileInfo& info, std::string_view name) {
    for (const fields::TextField& f : fields::text_fields())
        if (name == f.name) return std::string(f.text(info));
    return "";
}

nlohmann::ordered_json record_to_json(const KirvaFileInfo& info) {
    nlohmann::ordered_json j;
    j["kind"] = kind_name(info);
    j["version"] = info.version;
    j["format"] = info.format;
    j["n_channels"] = info.n_channels;
    j["n_frames"] = info.n_frames;
    j["sample_rate"] = number(info.sample_rate);
    j["lo_frequency"] = number(info.lo_frequency);
    const std::string start = format_utc(info.start);
    // An empty text from format_utc becomes null, while start_us still carries the raw
    // microseconds.
    j["start"] = start.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(start);
    j["start_us"] = info.start;
    j["duration"] = info.duration;
    j["duration_s"] = static_cast<double>(info.duration) / 1e6;
    j["n_pps"] = info.n_pps;
    j["beacon_code"] = text_of(info, "beacon_code");
    j["beacon_latitude"] = number(info.beacon_latitude);
    j["beacon_longitude"] = number(info.beacon_longitude);
    j["beacon_altitude"] = number(info.beacon_altitude);
    j["beacon_frequency"] = number(info.beacon_frequency);
    j["beacon_power"] = number(info.beacon_power);
    j["beacon_polarisation"] = info.beacon_polarisation;
    j["antenna_id"] = info.antenna_id;
    j["antenna_latitude"] = number(info.antenna_latitude);
    j["antenna_longitude"] = number(info.antenna_longitude);
    j["antenna_altitude"] = number(info.antenna_altitude);
    j["antenna_azimuth"] = number(info.antenna_azimuth);
    j["antenna_elevation"] = number(info.antenna_elevation);
    j["observer_code"] = text_of(info, "observer_code");
    j["station_code"] = text_of(info, "station_code");
    j["description"] = text_of(info, "description");
    return j;
}

// Accepts only YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 6 digits and a final Z; the
// fraction is scaled to microseconds, so ".5" gives 500000 and ".000123" gives 123.
std::optional<KirvaTime> parse_utc(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!read_digits(s, 4, year) || !expect(s, '-') || !read_digits(s, 2, month) ||
        !expect(s, '-') || !read_digits(s, 2, day) || !expect(s, 'T') || !read_digits(s, 2, hour) ||
        !expect(s, ':') || !read_digits(s, 2, minute) || !expect(s, ':') ||
        !read_digits(s, 2, second))
        return std::nullopt;
    int micro = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        int digits = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            if (++digits > 6) return std::nullopt;
            micro = micro * 10 + (s.front() - '0');
            s.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 6; ++digits) micro *= 10;
    }
    // Anything after the seconds or fraction other than a single Z, a time-zone offset included,
    // is refused.
    if (s != "Z") return std::nullopt;
    // kirva_mktime normalises out-of-range fields; a date text must not rely on that.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const KirvaTime t = kirva_mktime(year, month, day, hour, minute, second, micro);
    // A negative time is refused, as is one that cannot be formatted.
    if (t < 0) return std::nullopt;
    // The date is formatted back and compared with the text: 2013-04-31 would normalise to 1 May,
    // give "2013-05-01" and fail.
    char check[32];
    if (kirva_format_time(check, "%Y-%M-%D", t) == nullptr) return std::nullopt;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%04d-%02d-%02d", year, month, day);
    if (std::strcmp(check, wanted) != 0) return std::nullopt;  // 31 April and the like
    return t;
}

// Applies a station object to info key by key, so fields it does not name keep their values; it
// stops at the first bad or unknown key, with the keys before it already applied.
bool apply_station_json(const nlohmann::json& object, KirvaFileInfo& info, std::string* error) {
    if (!object.is_object()) {
        *error = "a station file holds one JSON object";
        return false;
    }
    std::optional<KirvaTime> start_text, start_us;
    for (const auto& [key, value] : object.items()) {
        if (fields::is_derived_key(key)) continue;
        auto wrong = [&](const std::string& what) {
            *error = "\"" + key + "\" must be " + what;
            return false;
        };
        // null is what `kirva info --json` prints for "not known": the record keeps its own.
        if (value.is_null()) continue;
        if (key == "sample_rate") {
            if (!value.is_number() || !(value.get<double>() > 0.0) ||
                !std::isfinite(value.get<double>()))
                return wrong("a positive number (frames per second)");
            info.sample_rate = value.get<double>();
            continue;
        }
        if (key == "start") {
            if (!value.is_string())
                return wrong("a UTC time such as \"2013-03-23T12:35:19.000000Z\"");
            start_text = parse_utc(value.get<std::string>());
            if (!start_text) return wrong("a UTC time such as \"2013-03-23T12:35:19.000000Z\"");
            continue;
        }
        if (key == "start_us") {
            // Up to the last time that has a date text (9999-12-31).
            if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
                format_utc(value.get<int64_t>()).empty())
                return wrong("a whole number of microseconds since 1970, up to the year 9999");
            start_us = value.get<int64_t>();
            continue;
        }
        // A key is checked against every table; known stays false only when no table has it.
        bool known = false;
        for (const fields::DoubleField& f : fields::double_fields()) {
            if (key != f.name) continue;
            if (!value.is_number() || !std::isfinite(value.get<double>())) return wrong("a number");
            info.*f.member = value.get<double>();
            known = true;
        }
        for (const fields::IntField& f : fields::int_fields()) {
            if (key != f.name) continue;
            // Versions before 3 hold relative mark times; a station file gives UTC marks.
            const int min = key == "version" ? 3 : f.min;
            if (!value.is_number_integer() || value.get<int64_t>() < min ||
                value.get<int64_t>() > f.max)
                return wrong("a whole number from " + std::to_string(min) + " to " +
                             std::to_string(f.max));
            info.*f.member = static_cast<int32_t>(value.get<int64_t>());
            known = true;
        }
        for (const fields::TextField& f : fields::text_fields()) {
            if (key != f.name) continue;
            // f.size counts the terminating NUL, so a field of size 8 takes at most 7 bytes.
            if (!value.is_string() || value.get<std::string>().size() >= f.size)
                return wrong("a text of at most " + std::to_string(f.size - 1) + " bytes");
            const std::string text = value.get<std::string>();
            if (text.find('\0') != std::string::npos) return wrong("a text without NUL bytes");
            char* field = f.in(info);
            // Zeroing the whole field first leaves no bytes of the old text after the new one and
            // keeps it terminated.
            std::memset(field, 0, f.size);
            std::memcpy(field, text.data(), text.size());
            known = true;
        }
        if (!known) {
            *error = "unknown key \"" + key + "\"";
            return false;
        }
    }
    // start and start_us may both be given only when they agree; either one sets info.start, and
    // with both they are equal.
    if (start_text && start_us && *start_text != *start_us) {
        *error = "\"start\" and \"start_us\" give different times";
        return false;
    }
    if (start_us) info.start = *start_us;
    if (start_text) info.start = *start_text;
    return true;
}

}  // namespace kirva_cli
