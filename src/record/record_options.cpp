/*
 * Parses the duration and size texts of the record options. Both use one number scanner that takes
 * digits and dots only, so text with a sign or an exponent is rejected.
 */
#include "record_options.h"

#include <charconv>
#include <cmath>

namespace kirva_cli {

namespace {

// A number at the start of text, removed from it.
std::optional<double> take_number(std::string_view& text) {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
    // The end check rejects text such as "1.2.3", which from_chars would stop reading part of the
    // way through.
    if (ec != std::errc() || end != text.data() + n) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

}  // namespace

std::optional<int64_t> parse_duration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double total = 0;
    bool any = false;
    while (!text.empty()) {
        const std::optional<double> v = take_number(text);
        if (!v) return std::nullopt;
        double unit = 1;
        // Only a lone number may omit its unit: "90" is 90 s, while "1h30" fails at the second
        // number.
        if (!text.empty()) {
            switch (text.front()) {
                case 's': unit = 1; break;
                case 'm': unit = 60; break;
                case 'h': unit = 3600; break;
                case 'd': unit = 86400; break;
                default: return std::nullopt;
            }
            text.remove_prefix(1);
        } else if (any) {
            return std::nullopt;  // "1h30" is ambiguous
        }
        total += *v * unit;
        any = true;
    }
    // "1h30m" gives 3600 + 1800 = 5400 s, so 5 400 000 000 µs. The 1e12 s cap keeps the
    // microseconds below the int64 limit.
    if (!std::isfinite(total) || total < 0 || total > 1e12) return std::nullopt;
    return static_cast<int64_t>(std::llround(total * 1e6));
}

std::optional<uint64_t> parse_size(std::string_view text) {
    const std::optional<double> v = take_number(text);
    if (!v) return std::nullopt;
    double unit = 1;
    if (!text.empty()) {
        switch (text.front()) {
            case 'k':
            case 'K': unit = 1024.0; break;
            case 'M': unit = 1024.0 * 1024; break;
            case 'G': unit = 1024.0 * 1024 * 1024; break;
            case 'T': unit = 1024.0 * 1024 * 1024 * 1024; break;
            case 'B': unit = 1; break;
            default: return std::nullopt;
        }
        // A "B" unit is left in place, so that the next line clears it: "2GiB", "2GB", "2G" and
        // "7B" all parse.
        if (text.front() != 'B') text.remove_prefix(1);
        if (text == "iB" || text == "B") text = {};
    }
    // 1.8e19 is below 2^64 (about 1.84e19), so the cast cannot overflow; "1.5M" gives 1572864.
    if (!text.empty() || *v * unit > 1.8e19) return std::nullopt;
    return static_cast<uint64_t>(*v * unit);
}

double nominal_rate(double stated_rate) { return kirva_nominal_rate(stated_rate); }

}  // namespace kirva_cli
