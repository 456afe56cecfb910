#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "mem.h"
#include "owned.h"
#include "str.h"

namespace {

// On this system a backslash is an ordinary character of a name; only "/" separates.
constexpr char separator = '/';

constexpr size_t copy_block_size = 32768;

// Release of owned blocks on every path out of a function; keeps errno for the caller.
using kirva::Owned;

// An open descriptor, closed at scope exit without disturbing errno, so a failing step's
// errno survives the clean-up.  close() closes now and reports the result.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ < 0) return;
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The prefix exists as a folder afterwards, or -1 with errno.
int ensure_folder(const char* prefix, uint16_t mode) {
    struct stat st;
    if (::stat(prefix, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    if (::mkdir(prefix, mode) == 0) return 0;
    // Another process may have made it between the test and the creation.
    if (errno == EEXIST && ::stat(prefix, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
    }
    return -1;
}

// --- walker ---

bool build_entry_path(DirWalk* w, const char* name) {
    bool join = w->dir_path[w->dir_path_len - 1] != separator;
    size_t name_len = std::strlen(name);
    size_t len = w->dir_path_len + (join ? 1 : 0) + name_len;
    if (w->entry_path == nullptr || len > w->entry_path_len) {
        auto* grown = static_cast<char*>(mem_realloc(w->entry_path, len + 1));
        if (grown == nullptr) return false;
        w->entry_path = grown;
    }
    char* end = std::copy_n(w->dir_path, w->dir_path_len, w->entry_path);
    if (join) *end++ = separator;
    std::memcpy(end, name, name_len + 1);
    w->entry_path_len = len;
    return true;
}

bool push_folder(DirWalk* w, const char* path) {
    if (w->stack_len == w->stack_capacity) {
        long capacity = w->stack_capacity + 256;
        auto* grown = static_cast<char**>(
            mem_realloc(w->stack, static_cast<size_t>(capacity) * sizeof(char*)));
        if (grown == nullptr) return false;
        w->stack = grown;
        w->stack_capacity = capacity;
    }
    char* copy = str_dup(path);
    if (copy == nullptr) return false;
    w->stack[w->stack_len++] = copy;
    return true;
}

// Leaves the finished folder for the one pushed last.
bool descend(DirWalk* w) {
    ::closedir(w->dir);
    w->dir = nullptr;
    std::free(w->dir_path);
    w->dir_path = w->stack[--w->stack_len];
    w->dir_path_len = std::strlen(w->dir_path);
    w->dir = ::opendir(w->dir_path);
    return w->dir != nullptr;
}

// --- lock ---

constexpr int lock_attempts = 100;

// The process id written in the lock file; 0 when there is none to read.
unsigned long read_pid(int fd) {
    char text[32];
    ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n <= 0) return 0;
    const char* begin = text;
    const char* end = text + n;
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    unsigned long pid = 0;
    if (std::from_chars(begin, end, pid).ec != std::errc()) return 0;
    return pid;
}

// Another process with this id exists (it may belong to another user).  Our own id is not
// another instance; 0 and ids that no process can have name none.
bool names_other_process(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
    auto id = static_cast<pid_t>(pid);
    if (id == ::getpid()) return false;
    return ::kill(id, 0) == 0 || errno == EPERM;
}

// The descriptor still names the file at path: nobody removed or replaced it meanwhile.
bool still_at_path(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (::fstat(fd, &by_fd) != 0 || ::stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

bool write_own_pid(int fd) {
    std::string text = std::to_string(static_cast<unsigned long>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    return write_all(fd, text.data(), text.size());
}

int flock_retrying(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// A lock file that this process may read but not write, such as one left by another user's
// instance, still tells whether that instance runs.
bool read_only_lock_names_other_process(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || flock_retrying(fd.get()) != 0) return false;
    return names_other_process(read_pid(fd.get()));
}

}  // namespace

int file_exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? 1 : 0;
}

int dir_exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int dir_create(const char* path, uint16_t mode) { return ::mkdir(path, mode); }

int dir_create_with_parents(const char* path, uint16_t mode) {
    KIRVA_CHECK(path != NULL);
    Owned<char> copy(str_dup(path));
    if (!copy) return -1;
    char* cursor = copy.get();
    // Leading separators stay part of every prefix.
    while (*cursor == separator) ++cursor;
    for (;;) {
        char* end = cursor;
        while (*end != '\0' && *end != separator) ++end;
        char found = *end;
        *end = '\0';
        if (ensure_folder(copy.get(), mode) != 0) return -1;
        if (found == '\0') return 0;
        *end = found;
        cursor = end;
        while (*cursor == separator) ++cursor;
        if (*cursor == '\0') return 0;
    }
}

char* dir_cwd(void) {
    for (size_t size = 512;; size *= 2) {
        Owned<char> buffer(static_cast<char*>(mem_alloc(size)));
        if (!buffer) return nullptr;
        if (::getcwd(buffer.get(), size) != nullptr) return str_dup(buffer.get());
        if (errno != ERANGE) return nullptr;
    }
}

int dir_walk_open(DirWalk* dir_walk, const char* path) {
    KIRVA_CHECK(dir_walk != NULL && path != NULL);
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    char* copy = str_dup(path);
    if (copy == nullptr) {
        int saved = errno;
        ::closedir(dir);
        errno = saved;
        return -1;
    }
    *dir_walk = DirWalk{dir, copy, std::strlen(copy), nullptr, 0, nullptr, 0, 0};
    return 0;
}

const char* dir_walk_read(DirWalk* dir_walk) {
    KIRVA_CHECK(dir_walk != NULL);
    DirWalk* w = dir_walk;
    if (w->dir == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(w->dir);
        if (entry == nullptr) {
            if (errno != 0 || w->stack_len == 0) return nullptr;
            if (!descend(w)) return nullptr;
            continue;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!build_entry_path(w, name)) return nullptr;
        struct stat st;
        if (::stat(w->entry_path, &st) != 0) return nullptr;
        if (!S_ISDIR(st.st_mode)) {
            if (str_has_suffix(name, ".wav")) return w->entry_path;
            continue;
        }
        if (!push_folder(w, w->entry_path)) return nullptr;
    }
}

void dir_walk_close(DirWalk* dir_walk) {
    if (dir_walk == nullptr) return;
    int saved = errno;
    std::free(dir_walk->dir_path);
    std::free(dir_walk->entry_path);
    if (dir_walk->dir != nullptr) ::closedir(dir_walk->dir);
    for (long i = 0; i < dir_walk->stack_len; ++i) std::free(dir_walk->stack[i]);
    std::free(dir_walk->stack);
    *dir_walk = DirWalk{};
    errno = saved;
}

int file_copy(const char* src_path, const char* dest_path, unsigned int flags) {
    Owned<char> buffer(static_cast<char*>(mem_alloc(copy_block_size)));
    if (!buffer) return -1;

    Fd src(::open(src_path, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) return -1;
    struct stat src_st;
    if (::fstat(src.get(), &src_st) != 0) return -1;

    // Opened without O_TRUNC: a destination that is the source itself must be recognised
    // before anything is cut away.
    int dest_flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (flags & FILE_COPY_EXCLUSIVE) dest_flags |= O_EXCL;
    Fd dest(::open(dest_path, dest_flags, src_st.st_mode & 07777));
    if (!dest.valid()) return -1;
    struct stat dest_st;
    if (::fstat(dest.get(), &dest_st) != 0) return -1;
    if (dest_st.st_dev == src_st.st_dev && dest_st.st_ino == src_st.st_ino) {
        errno = EINVAL;
        return -1;
    }
    if (S_ISREG(dest_st.st_mode) && ::ftruncate(dest.get(), 0) != 0) return -1;

    for (;;) {
        ssize_t n = ::read(src.get(), buffer.get(), copy_block_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        if (!write_all(dest.get(), buffer.get(), static_cast<size_t>(n))) return -1;
    }

    if (flags & FILE_COPY_KEEP_TIMES) {
        const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
        if (::futimens(dest.get(), times) != 0) return -1;
    }
    if (dest.close() != 0) return -1;
    if (src.close() != 0) return -1;
    return 0;
}

int file_copy_attrs(const char* src_path, const char* dest_path) {
    struct stat st;
    if (::stat(src_path, &st) != 0) return -1;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dest_path, times, 0) != 0) return -1;
    if (::chmod(dest_path, st.st_mode & 07777) != 0) return -1;
    return 0;
}

// The test of the file and the writing of our id happen under an exclusive flock on the lock
// file, so of two instances starting together exactly one takes it: the other then reads a
// live id.  An instance that waited on a file that was meanwhile removed starts again.
int app_lock(const char* path, Error** error) {
    KIRVA_CHECK(path != NULL);
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        Fd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd.valid() && read_only_lock_names_other_process(path)) {
            error_set(error, KIRVA_ERROR_SYSTEM,
                      "Another instance of the application is already running");
            return -1;
        }
        if (!fd.valid() || flock_retrying(fd.get()) != 0) break;
        if (!still_at_path(fd.get(), path)) continue;
        if (names_other_process(read_pid(fd.get()))) {
            error_set(error, KIRVA_ERROR_SYSTEM,
                      "Another instance of the application is already running");
            return -1;
        }
        if (!write_own_pid(fd.get()) || fd.close() != 0) {
            error_set(error, KIRVA_ERROR_SYSTEM, "Failed to write lock file '%s'", path);
            return -1;
        }
        return 0;
    }
    error_set(error, KIRVA_ERROR_SYSTEM, "Failed to open lock file '%s'", path);
    return -1;
}

void app_unlock(const char* path) { ::unlink(path); }

char* app_root_of(const char* executable_path) {
    std::string_view path(executable_path);
    size_t last = path.rfind(separator);
    if (last == std::string_view::npos || last == 0) return nullptr;
    size_t before = path.rfind(separator, last - 1);
    if (before == std::string_view::npos) return nullptr;
    // A program in a folder just below the root has the root as its installation root.
    if (before == 0) return str_dup("/");
    return str_ndup(executable_path, before);
}

char* app_root(void) {
    // readlink does not say when it cut the path short: a result that fills the buffer may
    // be cut, so ask again with more room.
    for (size_t size = 256; size <= (size_t{1} << 20); size *= 2) {
        Owned<char> buffer(static_cast<char*>(mem_alloc(size)));
        if (!buffer) return nullptr;
        ssize_t n = ::readlink("/proc/self/exe", buffer.get(), size);
        if (n < 0) return nullptr;
        if (static_cast<size_t>(n) < size) {
            buffer.get()[n] = '\0';
            return app_root_of(buffer.get());
        }
    }
    errno = ENAMETOOLONG;
    return nullptr;
}

long ceil2(long x) {
    if (x <= 1) return 1;
    if (x > (1L << 30)) return x;
    long power = 1;
    while (power < x) power <<= 1;
    return power;
}

char* format_date_time(const DateTime* dt, char* str) {
    date_time_format(dt, str, 17, "%Y-%m-%dT%H:%M");
    return str;
}

int date_time_file(DateTime* dt, const char* filename, Error** error) {
    char beacon[7], location[7], antenna[7];
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    int matched = -1;  // set only when the name goes on to ".wav"
    int converted = std::sscanf(filename, "RAD_%6[^_]_%4d%2d%2d_%2d%2d_%6[^_]_%6[^.].wav%n", beacon,
                                &year, &month, &day, &hour, &minute, location, antenna, &matched);
    if (converted < 8 || matched < 0) {
        error_set(error, KIRVA_ERROR_SYSTEM, "'%s' is not a valid KIRVA filename", filename);
        return -1;
    }
    return date_time(dt, year, month, day, hour, minute, 0, 0);
}
