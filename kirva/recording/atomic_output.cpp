#include "atomic_output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace kirva_recording {

namespace {

// The one temporary file of the process, for the signal handler: unlink is async-signal-safe.
char g_temp_path[PATH_MAX];
volatile sig_atomic_t g_armed = 0;
// Set once by remove_on_signals(); until then the globals above stay untouched, so threads of
// an interpreter may create outputs side by side.
bool g_handlers = false;

extern "C" void on_fatal_signal(int sig) {
    if (g_armed) unlink(g_temp_path);
    // Die of the signal as the shell expects (Ctrl-C gives 130).
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void remove_on_signals() {
    if (g_handlers) return;
    g_handlers = true;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool sync_path(const std::string& path, int flags, std::string* error, int* failed_errno) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        *failed_errno = errno;
        *error = "cannot open " + path + " to sync it: " + errno_text(errno);
        return false;
    }
    const bool ok = fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!ok && err != EINVAL) {  // EINVAL: a folder that cannot be synced on this file system
        *failed_errno = err;
        *error = "cannot sync " + path + ": " + errno_text(err);
        return false;
    }
    return true;
}

std::string not_regular(const std::string& path) {
    return "'" + path + "' is not a regular file; not replaced";
}

}  // namespace

bool output_target(const std::string& path, std::string* target, std::string* error) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        *error = "an empty name names no file";
        return false;
    }
    // Follow the links at the last component only, as open() would; a link that names no
    // file yet gets it created.  40 is the kernel's own limit on links in one lookup.
    std::string name = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0) {
            // Nothing there yet: its folder must exist, or the work would be done for nothing.
            const fs::path folder =
                fs::path(name).has_parent_path() ? fs::path(name).parent_path() : ".";
            struct stat fst {};
            if (errno == ENOENT && stat(folder.c_str(), &fst) != 0) {
                *error = "cannot be created in " + folder.string() + ": " + errno_text(errno);
                return false;
            }
            break;
        }
        if (S_ISREG(st.st_mode)) break;
        if (!S_ISLNK(st.st_mode) || hops == 40) {
            *error = not_regular(path);
            return false;
        }
        std::error_code failed;
        const fs::path link = fs::read_symlink(name, failed);
        if (failed) {
            *error = "cannot follow the link " + path + ": " + failed.message();
            return false;
        }
        name = link.is_absolute() ? link.string() : (fs::path(name).parent_path() / link).string();
    }
    *target = name;
    return true;
}

AtomicOutput::~AtomicOutput() { discard(); }

bool AtomicOutput::create(const std::string& final_path, std::string* error) {
    namespace fs = std::filesystem;
    errno_ = 0;
    if (!output_target(final_path, &final_, error)) return false;
    const fs::path target(final_);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Cut so that a long name still fits a file name's limit.
    const std::string name = target.filename().string().substr(0, 200);
    constexpr char kSuffix[] = ".tmp";
    std::string pattern = (folder / ("." + name + ".kirva-XXXXXX" + kSuffix)).string();
    if (pattern.size() >= sizeof g_temp_path) {
        *error = "the output path is too long";
        return false;
    }
    const int fd = mkstemps(pattern.data(), static_cast<int>(sizeof kSuffix - 1));
    if (fd < 0) {
        errno_ = errno;
        *error = "cannot create a file in " + folder.string() + ": " + errno_text(errno);
        return false;
    }
    // mkstemp makes the file private; the recording gets the mode of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temp_ = pattern;
    if (g_handlers) {
        g_armed = 0;
        std::memcpy(g_temp_path, temp_.c_str(), temp_.size() + 1);
        g_armed = 1;
    }
    pending_ = true;
    return true;
}

bool AtomicOutput::commit(bool replace, std::string* error) {
    errno_ = 0;
    if (!pending_) {
        *error = "nothing to commit";
        return false;
    }
    if (!sync_path(temp_, O_RDONLY, error, &errno_)) return false;
    // A device or FIFO put at the final path meanwhile is not replaced either.
    if (struct stat st{};
        lstat(final_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *error = not_regular(final_);
        return false;
    }
    bool renamed;
    if (replace) {
        renamed = rename(temp_.c_str(), final_.c_str()) == 0;
    } else {
        // Without replacing: a file that appeared at the final path meanwhile is kept.
        renamed =
            renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) == 0;
        if (!renamed && (errno == EINVAL || errno == ENOSYS)) {
            renamed = link(temp_.c_str(), final_.c_str()) == 0;
            if (renamed) unlink(temp_.c_str());
        }
    }
    if (!renamed) {
        errno_ = errno;
        *error = errno == EEXIST
                     ? final_ + " appeared while it was being written; it is kept"
                     : "cannot rename " + temp_ + " to " + final_ + ": " + errno_text(errno);
        return false;
    }
    if (g_handlers) g_armed = 0;
    pending_ = false;
    const std::filesystem::path target(final_);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    return sync_path(folder, O_RDONLY | O_DIRECTORY, error, &errno_);
}

void AtomicOutput::discard() {
    if (!pending_) return;
    if (g_handlers) g_armed = 0;
    unlink(temp_.c_str());
    pending_ = false;
}

}  // namespace kirva_recording
