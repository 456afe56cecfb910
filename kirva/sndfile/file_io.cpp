/*
 * Opens recording files and gives positioned reads and writes that retry on their descriptors.
 * FdSource takes the file's length once, at construction, so the walk over the file sees a fixed
 * length.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kirva::sndfile {

Fault open_regular(const char* path, bool create, int& fd) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. O_TRUNC is left out so that
    // nothing is emptied before the type check.
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    fd = ::open(path, flags, 0666);
    if (fd < 0) return Fault::system(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int saved = errno;
        ::close(fd);
        fd = -1;
        return Fault::system(saved);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return Fault::of(SFE_KIRVA_NOT_A_FILE);
    }
    // An existing file is replaced, as O_TRUNC would, once it is known to be a regular file.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (create && ftruncate(fd, 0) != 0)) {
        const int saved = errno;
        ::close(fd);
        fd = -1;
        return Fault::system(saved);
    }
    return Fault::none();
}

size_t pwrite_some(int fd, const void* buf, size_t n, int64_t offset) {
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = pwrite(fd, p + done, n - done, offset + static_cast<int64_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) break;
        // A write that puts nothing would loop forever, so it ends with ENOSPC and errno still
        // gives the caller a reason.
        if (put == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

FdSource::FdSource(int fd) : fd_(fd) {
    struct stat st;
    // When fstat fails, length_ stays 0 and the file looks empty to its readers.
    if (fstat(fd_, &st) == 0) length_ = st.st_size;
}

bool FdSource::read(int64_t offset, void* buf, size_t n) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t got = pread(fd_, p, n, offset);
        if (got < 0 && errno == EINTR) continue;
        // got == 0 means the file ended before n bytes, so the read fails.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

}  // namespace kirva::sndfile
