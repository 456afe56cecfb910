/*
 * Converts between the Spectrum Lab "key=number" text and SF_SL_INFO. Decoding reads tokens in
 * turn: known keys are matched in table order and stored, while unknown letter keys are skipped
 * but still need a number that parses. Encoding writes only the fields that carry a value. Both
 * run under a temporary C locale, so numbers use '.'.
 */
#include "sl_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <locale.h>

namespace kirva::sndfile {

namespace {

// A key prefix paired with a pointer to the SF_SL_INFO member it fills.
struct Key {
    const char* name;
    double SF_SL_INFO::*field;
};

// Compared in this order; the first that matches wins.
constexpr Key kKeys[] = {
    {"sr=", &SF_SL_INFO::sample_rate},    {"rf=", &SF_SL_INFO::radio_frequency},
    {"ut=", &SF_SL_INFO::unix_date_time}, {"sd=", &SF_SL_INFO::seconds_of_day},
    {"glat=", &SF_SL_INFO::latitude},     {"glon=", &SF_SL_INFO::longitude},
    {"masl=", &SF_SL_INFO::masl},         {"kmh=", &SF_SL_INFO::velocity},
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text is a file format: its numbers use "." whatever locale the calling program chose.
// uselocale changes the calling thread only.
class CLocaleScope {
public:
    CLocaleScope() {
        // The C locale is made once per process; if newlocale fails, previous_ stays null and the
        // thread's locale is left as it was.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        if (c_locale != locale_t{}) previous_ = uselocale(c_locale);
    }
    ~CLocaleScope() {
        if (previous_ != locale_t{}) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_{};
};

}  // namespace

int sl_text_decode(std::span<const char> bytes, SF_SL_INFO* info) {
    // Zeroed first, so keys absent from the text read as 0.
    std::memset(info, 0, sizeof *info);
    const CLocaleScope c_locale;
    // strtod needs a terminated string; the chunk's bytes need not have one.
    const std::string text(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\0'));
    const char* p = text.c_str();
    const char* const end = p + text.size();
    for (;;) {
        // The only successful exit is reaching the end directly after a number.
        if (p == end) return 1;
        while (is_space(*p)) ++p;
        const Key* key = nullptr;
        for (const Key& k : kKeys) {
            // The text's terminating NUL ends any compare that runs to the end of the text.
            if (std::strncmp(p, k.name, std::strlen(k.name)) == 0) {
                key = &k;
                break;
            }
        }
        const char* number;
        if (key != nullptr) {
            number = p + std::strlen(key->name);
        } else {
            while (is_ascii_letter(*p)) ++p;
            if (*p != '=') return 0;
            number = p + 1;
        }
        char* after = nullptr;
        const double value = std::strtod(number, &after);
        if (after == number) return 0;
        if (key != nullptr) info->*(key->field) = value;
        // The next token starts right after the number, so no separator is needed: "sr=1rf=2"
        // decodes both fields.
        p = after;
    }
}

std::optional<std::vector<char>> sl_text_encode(const SF_SL_INFO& in) {
    const CLocaleScope c_locale;
    std::vector<char> buf(1024);
    // This first pass only measures the whole text. If the full text exceeds 1023 characters, the
    // buffer grows to hold it. Each later append writes a piece of this same format, so the pieces
    // always fit.
    const int full = std::snprintf(
        buf.data(), buf.size(),
        "sr=%.12lg rf=%.12lf ut=%018.7lf sd=%.9lf glat=%.5lf glon=%.5lf masl=%.1lf kmh=%.1lf",
        in.sample_rate, in.radio_frequency, in.unix_date_time, in.seconds_of_day, in.latitude,
        in.longitude, in.masl, in.velocity);
    if (full < 0) return std::nullopt;
    if (full > 1023) buf.assign(static_cast<size_t>(full) + 1, '\0');

    size_t used = 0;
    bool failed = false;
    auto append = [&](const char* fmt, auto... values) {
        int n = std::snprintf(buf.data() + used, buf.size() - used, fmt, values...);
        if (n < 0) {
            failed = true;
            return;
        }
        // used is clamped to the last byte, so a truncated append cannot move past the buffer.
        used = std::min(used + static_cast<size_t>(n), buf.size() - 1);
    };
    append("sr=%.12lg", in.sample_rate);
    // Written as !(x == 0), so a NaN radio frequency is written. A NaN in ut, sd or the position
    // fails its comparison and is left out.
    if (!(in.radio_frequency == 0)) append(" rf=%.12lf", in.radio_frequency);
    if (in.unix_date_time > 0) append(" ut=%018.7lf", in.unix_date_time);
    if (in.seconds_of_day > 0) append(" sd=%.9lf", in.seconds_of_day);
    // The position fields go in as one group. Example: latitude 95 drops glat, glon, masl and kmh
    // together.
    if (in.latitude >= -90 && in.latitude <= 90 && in.longitude >= -180 && in.longitude <= 180)
        append(" glat=%.5lf glon=%.5lf masl=%.1lf kmh=%.1lf", in.latitude, in.longitude, in.masl,
               in.velocity);
    if (failed) return std::nullopt;
    buf.resize(used + 1);
    buf[used] = '\0';
    return buf;
}

}  // namespace kirva::sndfile
