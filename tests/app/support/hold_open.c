/* Preloaded into a program under test to hold it at a chosen point: the first time it opens a
 * file or folder whose path ends in $KIRVA_TEST_HOLD, it creates the file $KIRVA_TEST_HOLD_FLAG
 * and waits, with the file or folder open, until the test removes that flag (30 s at most).
 * The test knows then exactly where the program is and can signal it there. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef DIR* (*opendir_fn)(const char*);

static atomic_int held;

static open_fn next_open(const char* name) { return (open_fn)dlsym(RTLD_NEXT, name); }

static void hold_if_named(const char* path) {
    const char* suffix = getenv("KIRVA_TEST_HOLD");
    const char* flag = getenv("KIRVA_TEST_HOLD_FLAG");
    if (suffix == NULL || flag == NULL || path == NULL) return;
    size_t n = strlen(path), m = strlen(suffix);
    if (n < m || strcmp(path + n - m, suffix) != 0) return;
    if (atomic_exchange(&held, 1)) return;
    int fd = next_open("open")(flag, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    const struct timespec pause = {0, 5 * 1000 * 1000};
    for (int i = 0; i < 6000 && access(flag, F_OK) == 0; ++i) nanosleep(&pause, NULL);
}

static mode_t mode_argument(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    int fd = next_open("open")(path, flags, mode);
    if (fd >= 0) hold_if_named(path);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    int fd = next_open("open64")(path, flags, mode);
    if (fd >= 0) hold_if_named(path);
    return fd;
}

DIR* opendir(const char* path) {
    DIR* dir = ((opendir_fn)dlsym(RTLD_NEXT, "opendir"))(path);
    if (dir != NULL) hold_if_named(path);
    return dir;
}
