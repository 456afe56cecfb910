// The Spectrum Lab text decoder on any bytes, and the encoder on what it decoded.
#include <cstdint>
#include <span>

#include "sl_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SF_SL_INFO info;
    kirva::sndfile::sl_text_decode(std::span<const char>(reinterpret_cast<const char*>(data), size),
                                   &info);
    auto text = kirva::sndfile::sl_text_encode(info);
    if (text) {
        SF_SL_INFO again;
        kirva::sndfile::sl_text_decode(*text, &again);
    }
    return 0;
}
