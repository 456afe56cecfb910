// decode_nmea on arbitrary characters, laid out as the demodulator leaves them: the data,
// then a '$' behind it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kirva_nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;  // a burst holds at most 40960 / 9 characters
    std::vector<char> buffer(size + 1);
    if (size > 0) std::memcpy(buffer.data(), data, size);
    buffer[size] = '$';
    double lat = 0.0, lng = 0.0, alt = 0.0;
    std::vector<char> copy = buffer;  // decoding writes into its input
    decode_nmea(buffer.data(), static_cast<int>(size), &lat, &lng, &alt);
    decode_nmea(copy.data(), static_cast<int>(size), &lat, &lng, &alt, true);
    return 0;
}
