// System calls on the file of an open recording: opening without blocking, positioned reads
// and writes that report what landed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk_walk.h"
#include "layer_error.h"

namespace kirva::sndfile {

// Opens a regular file for reading, or creates (and empties) one for reading and writing.  A
// FIFO or a device would block or misbehave, so it is opened without blocking and refused
// with SFE_KIRVA_NOT_A_FILE; other failures give the system's error.  The descriptor is
// returned in `fd`, blocking again.
Fault open_regular(const char* path, bool create, int& fd);

// Writes n bytes at offset; the number of bytes that landed, with errno telling why when it
// is fewer.
size_t pwrite_some(int fd, const void* buf, size_t n, int64_t offset);

// Reads a descriptor with pread, so the reads never disturb a file position.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd);
    int64_t length() const override { return length_; }
    bool read(int64_t offset, void* buf, size_t n) const override;

private:
    int fd_;
    int64_t length_ = 0;
};

}  // namespace kirva::sndfile
