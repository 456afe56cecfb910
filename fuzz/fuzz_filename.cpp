// The file-name parser on arbitrary names: never reads past the text, never writes past the
// record's fields, and either succeeds with a consistent record or fails with code 20002.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "kirva_filename.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);  // stops at a NUL
    KirvaFileInfo info;
    std::memset(&info, 0, sizeof info);
    Error* error = nullptr;
    const int result = parse_filename(path.c_str(), &info, &error);
    if (result == 0) {
        if (error != nullptr || info.antenna_id < 1 || info.antenna_id > 7 ||
            std::strlen(info.station_code) != 6 || std::strlen(info.beacon_code) != 6)
            std::abort();
    } else {
        if (result != -1 || error == nullptr || error->code != KIRVA_ERROR_INVALID_FORMAT)
            std::abort();
        error_free(error);
    }
    if (info.observer_code[0] != '\0' || info.description[0] != '\0') std::abort();
    return 0;
}
