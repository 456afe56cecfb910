// The virtual files that libsndfile reads and writes through: the view of a WAV being read
// (its station chunks cut out), the sample data of a WAV being written, and a sink that lets
// libsndfile judge a format without touching the disk.
#pragma once

#include <sndfile.h>

#include <array>
#include <cstdint>
#include <vector>

#include "chunk_walk.h"
#include "layer_error.h"

namespace kirva::sndfile {

// A WAV being read, as libsndfile sees it.  Pass with `this` as the user data of `io`.
struct ReadView {
    int fd = -1;
    std::vector<ViewSegment> segments;
    sf_count_t length = 0;
    sf_count_t pos = 0;
    // libsndfile parses a header with many reads of a few bytes each: small reads are served
    // from one block read ahead, reads of a block or more go to the file directly.
    std::array<uint8_t, 4096> ahead{};
    sf_count_t ahead_offset = 0;
    sf_count_t ahead_length = 0;

    void set_segments(std::vector<ViewSegment> s);
    static SF_VIRTUAL_IO io;
};

// The sample data of a WAV being written: the bytes from `offset` on, `length` of them.  A
// write that does not land whole (a full disk) keeps only whole frames, reports what it kept
// and records the system's error in `errors`.
struct RawData {
    int fd = -1;
    sf_count_t offset = 0;
    sf_count_t length = 0;
    sf_count_t pos = 0;
    int block_align = 1;
    ErrorState* errors = nullptr;

    static SF_VIRTUAL_IO io;
};

// Takes whatever is written and forgets it.
struct NullSink {
    sf_count_t pos = 0;
    sf_count_t length = 0;

    static SF_VIRTUAL_IO io;
};

}  // namespace kirva::sndfile
