/*
 * Converts an SF_KIRVA_INFO record to and from the 626-byte KIR1 body, in either byte order.
 * kir1_decode reads at the offsets in `field`, while kir1_encode appends the fields in sequence.
 * The two agree only while the write order follows those offsets.
 */
#include "kir1.h"

#include <cstring>

#include "station_items.h"

namespace kirva::sndfile {

// The sizes of the public records are pinned here, so a change to their layout fails the build.
static_assert(sizeof(SF_KIRVA_INFO) == 664, "SF_KIRVA_INFO must have the layout of KirvaFileInfo");
static_assert(sizeof(SF_KIRVA_PULSE) == 16);
static_assert(sizeof(SF_SL_INFO) == 64);

namespace field {
// Offsets of the fields in the 626-byte body.
constexpr size_t version = 0, sample_rate = 2, lo_frequency = 10, start = 18, n_pulses = 26,
                 beacon_latitude = 34, beacon_longitude = 42, beacon_altitude = 50,
                 beacon_frequency = 58, beacon_power = 66, beacon_polarisation = 74,
                 antenna_id = 76, antenna_latitude = 78, antenna_longitude = 86,
                 antenna_altitude = 94, antenna_azimuth = 102, antenna_elevation = 110,
                 beacon_code = 118, observer_code = 124, station_code = 130, description = 136,
                 reserved = 370;
// Each offset is the previous one plus its width. The codes at 118, 124 and 130 take 6 bytes each,
// the description runs 136 + 234 = 370, and the reserved 256 bytes end at 626.
constexpr size_t code_size = 6, description_size = 234, reserved_size = 256;
static_assert(reserved + reserved_size == kKir1BodySize);
}  // namespace field

void kir1_encode(ByteWriter& w, const SF_KIRVA_INFO& info, int64_t n_pulses) {
    w.u16(static_cast<uint16_t>(info.version));
    w.f64(info.sample_rate);
    w.f64(info.lo_frequency);
    w.u64(static_cast<uint64_t>(info.start));
    // The stored count comes from the argument, whatever info.n_pulses holds.
    w.u64(static_cast<uint64_t>(n_pulses));
    w.f64(info.beacon_latitude);
    w.f64(info.beacon_longitude);
    w.f64(info.beacon_altitude);
    w.f64(info.beacon_frequency);
    w.f64(info.beacon_power);
    w.u16(static_cast<uint16_t>(info.beacon_polarisation));
    w.u16(static_cast<uint16_t>(info.antenna_id));
    w.f64(info.antenna_latitude);
    w.f64(info.antenna_longitude);
    w.f64(info.antenna_altitude);
    w.f64(info.antenna_azimuth);
    w.f64(info.antenna_elevation);
    w.bytes(info.beacon_code, field::code_size);
    w.bytes(info.observer_code, field::code_size);
    w.bytes(info.station_code, field::code_size);
    w.bytes(info.description, field::description_size);
    // The reserved tail is written as zeros, and decode never reads it.
    w.zeros(field::reserved_size);
}

SF_KIRVA_INFO kir1_decode(std::span<const uint8_t> body, bool big_endian) {
    SF_KIRVA_INFO info;
    // The record is zeroed first, so any field whose bytes the body lacks reads as 0. With a
    // 100-byte body, antenna_longitude (86 + 8 = 94) is the last field filled, because
    // antenna_altitude needs bytes 94 to 101.
    std::memset(&info, 0, sizeof info);
    ByteReader r(body, big_endian);
    uint16_t u16v;
    uint64_t u64v;
    // Integers pass through a temporary and are stored only when the read succeeds; otherwise the
    // zero stays.
    if (r.u16(u16v, field::version)) info.version = u16v;
    r.f64(info.sample_rate, field::sample_rate);
    r.f64(info.lo_frequency, field::lo_frequency);
    if (r.u64(u64v, field::start)) info.start = static_cast<int64_t>(u64v);
    if (r.u64(u64v, field::n_pulses)) info.n_pulses = static_cast<int64_t>(u64v);
    r.f64(info.beacon_latitude, field::beacon_latitude);
    r.f64(info.beacon_longitude, field::beacon_longitude);
    r.f64(info.beacon_altitude, field::beacon_altitude);
    r.f64(info.beacon_frequency, field::beacon_frequency);
    r.f64(info.beacon_power, field::beacon_power);
    if (r.u16(u16v, field::beacon_polarisation)) info.beacon_polarisation = u16v;
    if (r.u16(u16v, field::antenna_id)) info.antenna_id = u16v;
    r.f64(info.antenna_latitude, field::antenna_latitude);
    r.f64(info.antenna_longitude, field::antenna_longitude);
    r.f64(info.antenna_altitude, field::antenna_altitude);
    r.f64(info.antenna_azimuth, field::antenna_azimuth);
    r.f64(info.antenna_elevation, field::antenna_elevation);
    // The codes and the description are copied as raw bytes, and no terminator is added.
    r.bytes(info.beacon_code, field::code_size, field::beacon_code);
    r.bytes(info.observer_code, field::code_size, field::observer_code);
    r.bytes(info.station_code, field::code_size, field::station_code);
    r.bytes(info.description, field::description_size, field::description);
    return info;
}

}  // namespace kirva::sndfile
