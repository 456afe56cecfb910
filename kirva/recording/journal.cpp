/*
 * Names a recording's journal and locks it. A writer takes an exclusive flock through
 * JournalLock::acquire and keeps the descriptor open for as long as it holds the lock, and
 * journal_in_use tries a shared non-blocking flock to see whether a writer holds it now. The lock
 * lives in the open descriptor, so closing it in release, the destructor or a move assignment
 * gives the lock up. A moved-from lock holds -1, so only one object closes each descriptor.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kirva_recording {

namespace {

// A repair holds a journal only while it completes one file.
constexpr auto kLockWait = std::chrono::seconds(5);

}  // namespace

std::string journal_path(const std::string& recording) {
    return recording + std::string(kJournalSuffix);
}

bool is_journal_name(std::string_view name) {
    // The bound leaves at least one character before ".wav.journal": "x.wav.journal" has 13
    // characters, one more than the 4 + 8 required.
    return name.size() > 4 + kJournalSuffix.size() && name.ends_with(".wav.journal");
}

std::string recording_of_journal(const std::string& journal) {
    // A name without the suffix comes back unchanged, so a caller may pass either a journal or a
    // recording.
    return journal.ends_with(kJournalSuffix)
               ? journal.substr(0, journal.size() - kJournalSuffix.size())
               : journal;
}

JournalLock::~JournalLock() { release(); }

JournalLock::JournalLock(JournalLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// The self-assignment guard keeps release() from closing the descriptor this object is about to
// keep.
JournalLock& JournalLock::operator=(JournalLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void JournalLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool JournalLock::acquire(const std::string& journal, std::string* error) {
    // Dropping any earlier lock first means a failed acquire leaves nothing held.
    release();
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        // O_NOFOLLOW refuses a link at the journal's name, and O_CREAT makes the journal with mode
        // 0644 when it is missing.
        const int fd =
            ::open(journal.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = journal + ": " + std::strerror(errno);
            return false;
        }
        struct stat mine {
        }, now{};
        if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
            ::close(fd);
            *error = journal + ": not a regular file";
            return false;
        }
        // The non-blocking lock fails with EWOULDBLOCK while another process holds it; that case
        // falls through to a retry every 10 ms.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A repair that held it may have removed it meanwhile: lock the one at the name.
            if (::stat(journal.c_str(), &now) == 0 && now.st_ino == mine.st_ino &&
                now.st_dev == mine.st_dev) {
                fd_ = fd;
                return true;
            }
        } else if (errno != EWOULDBLOCK) {
            *error = journal + ": cannot be locked: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        ::close(fd);
        // The deadline is checked only after a failed try, so the first attempt is always made and
        // the wait ends about 5 s after the call.
        if (std::chrono::steady_clock::now() > deadline) {
            *error = journal + ": locked by another process";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool journal_in_use(const std::string& journal) {
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is granted unless someone holds the exclusive one, so only EWOULDBLOCK counts
    // as busy; a missing journal or any other error reads as not in use.
    const bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

}  // namespace kirva_recording
