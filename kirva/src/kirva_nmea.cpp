// NMEA sentence reading for the GPS decoder.
//
// A burst holds characters that the demodulator assembled from serial bits; any of them may
// be damaged, so every field is read within its own bounds and a field that does not convert
// never turns into a value.
#include "kirva_nmea.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// The field table of one sentence: field 0 is the type ("$GPRMC"), field n follows the
// n-th comma.  No NMEA 0183 sentence comes near this many fields.
constexpr int kMaxFields = 64;
constexpr int kMinFields = 10;

struct Sentence {
    std::array<std::string_view, kMaxFields> fields;
    int n_fields = 0;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view skip_spaces(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

// "%Nd": optional leading blanks, then at most `width` characters of an optional sign and
// decimal digits; at least one digit.  Advances `s` behind what it read.
std::optional<int> scan_int(std::string_view& s, int width) {
    std::string_view t = skip_spaces(s);
    size_t n = 0;
    bool negative = false;
    if (n < t.size() && (t[n] == '+' || t[n] == '-')) {
        negative = t[n] == '-';
        ++n;
    }
    const size_t first_digit = n;
    int value = 0;
    while (n < t.size() && static_cast<int>(n) < width && t[n] >= '0' && t[n] <= '9') {
        value = value * 10 + (t[n] - '0');
        ++n;
    }
    if (n == first_digit) return std::nullopt;
    s = t.substr(n);
    return negative ? -value : value;
}

// "%lf": optional leading blanks, an optional sign, then a decimal number.
std::optional<double> scan_double(std::string_view s) {
    s = skip_spaces(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return negative ? -value : value;
}

// Value of one checksum character: digits by value, anything else by its code minus 55, so
// that 'A' to 'F' give 10 to 15 (lower case is not hexadecimal here).
int checksum_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return static_cast<int8_t>(c) - 55;
}

// Reads the sentence that starts at the first '$' at or after `pos`, checks its checksum and
// its CR LF, cuts it into fields, and moves `pos` behind the LF.
bool read_sentence(char* nmea, int n_chars, int& pos, Sentence& sentence, NmeaFault& fault) {
    int i = pos;
    while (i < n_chars && nmea[i] != '$') ++i;
    fault = NmeaFault::kNoSentence;
    if (i >= n_chars) return false;
    fault = NmeaFault::kGarbled;

    int field_start = i;
    int checksum = 0;
    sentence.n_fields = 0;
    int j = i + 1;
    for (; j < n_chars && nmea[j] != '*'; ++j) {
        checksum ^= static_cast<int8_t>(nmea[j]);
        if (nmea[j] == ',') {
            // A sentence with more fields than the table holds is no NMEA sentence: refused.
            if (sentence.n_fields + 1 >= kMaxFields) return false;
            sentence.fields[sentence.n_fields++] =
                std::string_view(nmea + field_start, static_cast<size_t>(j - field_start));
            nmea[j] = '\0';
            field_start = j + 1;
        }
    }
    sentence.fields[sentence.n_fields++] =
        std::string_view(nmea + field_start, static_cast<size_t>(j - field_start));

    // The '*' must be followed by two checksum characters, CR and LF within the data.
    if (j >= n_chars - 4) return false;
    if (checksum_digit(nmea[j + 1]) * 16 + checksum_digit(nmea[j + 2]) != checksum) return false;
    if (nmea[j + 3] != '\r' || nmea[j + 4] != '\n') return false;
    pos = j + 5;
    return true;
}

// Three two-digit numbers, as in hhmmss and ddmmyy; any fraction behind them is ignored.
std::optional<std::array<int, 3>> scan_three_pairs(std::string_view s) {
    std::array<int, 3> values{};
    for (int& value : values) {
        auto v = scan_int(s, 2);
        if (!v) return std::nullopt;
        value = *v;
    }
    return values;
}

// $GPRMC: time from field 1 (hhmmss), date from field 9 (ddmmyy).  A receiver without a fix
// sends them empty: no time then, rather than one made of unset values.
KirvaTime rmc_time(const Sentence& s) {
    auto hms = scan_three_pairs(s.fields[1]);
    auto dmy = scan_three_pairs(s.fields[9]);
    if (!hms || !dmy) return -1;
    const int y = (*dmy)[2];
    const int year = y < 12 ? 2100 + y : 2000 + y;
    return kirva_mktime(year, (*dmy)[1], (*dmy)[0], (*hms)[0], (*hms)[1], (*hms)[2], 0);
}

// ddmm.mmmm (latitude, deg_width 2) or dddmm.mmmm (longitude, deg_width 3); 0.0 when the
// field does not convert.
double angle(std::string_view field, int deg_width, std::string_view hemisphere,
             std::string_view negative_hemisphere) {
    std::string_view rest = field;
    auto degrees = scan_int(rest, deg_width);
    if (!degrees || field.size() <= static_cast<size_t>(deg_width)) return 0.0;
    auto minutes = scan_double(field.substr(static_cast<size_t>(deg_width)));
    if (!minutes) return 0.0;
    const double value = *degrees + *minutes / 60.0;
    return hemisphere == negative_hemisphere ? -value : value;
}

void read_gga(const Sentence& s, double* lat, double* lng, double* alt) {
    *lat = angle(s.fields[2], 2, s.fields[3], "S");
    *lng = angle(s.fields[4], 3, s.fields[5], "W");
    *alt = scan_double(s.fields[9]).value_or(0.0);
}

}  // namespace

namespace {

enum class Kind { kRmc, kGga, kOther };

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// "$GPRMC" and "$GPGGA" only, or with any_talker the same sentences from any two-letter
// talker ("$GNRMC", "$GLGGA", ...), as multi-constellation receivers send them.
Kind sentence_kind(std::string_view type, bool any_talker, bool* other_talker) {
    if (type == "$GPRMC") return Kind::kRmc;
    if (type == "$GPGGA") return Kind::kGga;
    if (type.size() != 6 || !is_upper(type[1]) || !is_upper(type[2])) return Kind::kOther;
    const std::string_view formatter = type.substr(3);
    const Kind kind = formatter == "RMC"   ? Kind::kRmc
                      : formatter == "GGA" ? Kind::kGga
                                           : Kind::kOther;
    if (any_talker) return kind;
    *other_talker = kind != Kind::kOther;
    return Kind::kOther;
}

}  // namespace

KirvaTime decode_nmea(char* nmea, int n_chars, double* lat, double* lng, double* alt,
                      bool any_talker, NmeaFault* fault) {
    NmeaFault unused;
    NmeaFault& why = fault != nullptr ? *fault : unused;
    KirvaTime result = 0;
    int pos = 0;
    Sentence sentence;
    for (int n = 0; n < 2; ++n) {
        if (!read_sentence(nmea, n_chars, pos, sentence, why)) return -1;
        bool other_talker = false;
        const Kind kind = sentence_kind(sentence.fields[0], any_talker, &other_talker);
        why = other_talker ? NmeaFault::kOtherTalker : NmeaFault::kOtherSentence;
        if (kind == Kind::kOther) return -1;
        if (sentence.n_fields < kMinFields) return -1;
        if (kind == Kind::kRmc) {
            // The later $GPRMC of the two decides, even when its fields do not convert.
            result = rmc_time(sentence);
        } else {
            read_gga(sentence, lat, lng, alt);
        }
    }
    why = result == 0 ? NmeaFault::kNoRmc : result == -1 ? NmeaFault::kNoFix : NmeaFault::kNone;
    return result;
}
