/*
 * Creates a recorder's output folder with any missing parents, then takes an exclusive,
 * non-blocking flock on a lock file inside it. The lock lasts as long as the FolderLock keeps its
 * descriptor. acquire opens and checks the lock file, locks it, and writes the process id so that
 * a second recorder can name the holder in its error. The destructor closes the descriptor, which
 * releases the lock.
 */
#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kirva_recording {

bool make_folders(const std::string& folder) {
    // Starting the search at 1 keeps the leading slash of an absolute path: for "/a/b" the
    // prefixes tried are "/a" and "/a/b". EEXIST is accepted here, so the final stat decides
    // whether a folder is really there.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string path = folder.substr(0, at);
        if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::acquire(const std::string& folder, std::string* error) {
    const std::string path = folder + "/" + kFolderLockName;
    // O_NOFOLLOW refuses a link at the lock's name, and O_NONBLOCK stops open from waiting on a
    // FIFO. fstat then rejects anything that is not a regular file.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char pid[32] = {};
        // The holder's process id is read back for the message: at most 31 bytes, with trailing
        // newlines and spaces trimmed.
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (err != EWOULDBLOCK) {
            *error = path + ": cannot be locked: " + std::strerror(err);
            return false;
        }
        std::string who(pid, n > 0 ? static_cast<size_t>(n) : 0);
        while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
        *error = "in use by another recorder" + (who.empty() ? "" : " (process " + who + ")");
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // The file is truncated first so that a shorter id does not leave digits of a longer one
    // behind. A failure at this step is ignored.
    if (ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the note of who holds it.
    }
    fd_ = fd;
    return true;
}

}  // namespace kirva_recording
