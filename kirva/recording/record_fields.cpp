/*
 * Name tables of KirvaFileInfo's station fields, handed out as spans over constexpr arrays that
 * live for the whole program. Doubles and whole numbers are reached through pointers to members,
 * and text fields through byte offsets and array sizes taken with offsetof and sizeof.
 * is_derived_key lists the keys that are worked out from the file and are not stored in the
 * record.
 */
#include "record_fields.h"

#include <cstring>

namespace kirva_recording {

namespace {

constexpr DoubleField kDoubles[] = {
    {"lo_frequency", &KirvaFileInfo::lo_frequency},
    {"beacon_latitude", &KirvaFileInfo::beacon_latitude},
    {"beacon_longitude", &KirvaFileInfo::beacon_longitude},
    {"beacon_altitude", &KirvaFileInfo::beacon_altitude},
    {"beacon_frequency", &KirvaFileInfo::beacon_frequency},
    {"beacon_power", &KirvaFileInfo::beacon_power},
    {"antenna_latitude", &KirvaFileInfo::antenna_latitude},
    {"antenna_longitude", &KirvaFileInfo::antenna_longitude},
    {"antenna_altitude", &KirvaFileInfo::antenna_altitude},
    {"antenna_azimuth", &KirvaFileInfo::antenna_azimuth},
    {"antenna_elevation", &KirvaFileInfo::antenna_elevation},
};

// 0 to 65535 is the range of an unsigned 16-bit value, the width a station chunk stores.
constexpr IntField kInts[] = {
    {"version", &KirvaFileInfo::version, 0, 65535},
    {"beacon_polarisation", &KirvaFileInfo::beacon_polarisation, 0, 65535},
    {"antenna_id", &KirvaFileInfo::antenna_id, 0, 65535},
};

// Stringizing the member name keeps a field's key, offset and size from drifting apart; sizeof
// gives the whole array, terminator included.
#define KIRVA_TEXT_FIELD(name) \
    TextField { #name, offsetof(KirvaFileInfo, name), sizeof KirvaFileInfo::name }
constexpr TextField kTexts[] = {
    KIRVA_TEXT_FIELD(beacon_code),
    KIRVA_TEXT_FIELD(observer_code),
    KIRVA_TEXT_FIELD(station_code),
    KIRVA_TEXT_FIELD(description),
};
#undef KIRVA_TEXT_FIELD

// The first nine keys come from the frames, the marks or the file; the rest are only the readable
// extras of `kirva info`.
constexpr std::string_view kDerived[] = {"path", "kind", "format", "n_channels", "n_frames",
                                         "duration", "duration_s", "n_pps", "pps",
                                         // what `kirva info` adds for people
                                         "encoding", "bits_per_sample", "format_name", "file_size",
                                         "duration_hms", "beacon_polarisation_name", "problem"};

}  // namespace

std::string_view TextField::text(const KirvaFileInfo& info) const {
    const char* field = in(info);
    // strnlen is bounded by the array size, so an array without a NUL yields all `size` bytes and
    // never reads past the field.
    return {field, strnlen(field, size)};
}

std::span<const DoubleField> double_fields() { return kDoubles; }
std::span<const IntField> int_fields() { return kInts; }
std::span<const TextField> text_fields() { return kTexts; }

bool is_derived_key(std::string_view key) {
    // A linear scan over the sixteen derived keys.
    for (std::string_view derived : kDerived)
        if (key == derived) return true;
    return false;
}

}  // namespace kirva_recording
