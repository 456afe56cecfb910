// The state record of one open file of the layer.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "chunk_walk.h"
#include "layer_error.h"
#include "sndfile_kirva.h"
#include "station_items.h"
#include "views.h"
#include "wav_writer.h"

namespace kirva::sndfile {

enum class Kind {
    Plain,     // libsndfile alone: not a WAV, or a WAV coding the layer does not write itself
    WavRead,   // libsndfile reads a view of the file without its station chunks
    WavWrite,  // the layer writes header and tail, libsndfile the frames
};

inline constexpr uint32_t kMagic = 0x4B534E44;  // "KSND": a live handle of the layer

}  // namespace kirva::sndfile

struct KSNDFILE {
    uint32_t magic = kirva::sndfile::kMagic;
    kirva::sndfile::Kind kind = kirva::sndfile::Kind::Plain;
    int mode = 0;
    int fd = -1;
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    kirva::sndfile::StationItems items;
    std::optional<kirva::sndfile::MarkRange> file_marks;  // WavRead: "KIR2" in the file
    bool big_endian = false;                              // WavRead: RIFX
    int64_t data_declared = -1;                           // WavRead: "data" as stated
    int64_t data_held = -1;                               // WavRead: "data" bytes present
    kirva::sndfile::ErrorState errors;

    std::string log;      // the station-chunk lines
    std::string log_out;  // what ksf_log last returned

    kirva::sndfile::ReadView view;                      // WavRead
    std::unique_ptr<kirva::sndfile::WavWriter> writer;  // WavWrite
    bool write_called = false;
    bool auto_header = false;

    KSNDFILE() = default;
    KSNDFILE(const KSNDFILE&) = delete;
    KSNDFILE& operator=(const KSNDFILE&) = delete;
    ~KSNDFILE() {
        if (sf != nullptr) sf_close(sf);
        if (fd >= 0) ::close(fd);
        magic = 0;
    }
};
