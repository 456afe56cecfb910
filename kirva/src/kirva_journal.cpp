// The marks journal of a recording being written, and completing a recording whose writer
// stopped.  A recorder learns its PPS marks while the frames stream in, but "KIR2" goes behind
// the frames only at close; until then the marks live in a small text journal beside the file,
// appended and synced at the moments the file's header is synced.  Text, one mark a line, so
// that a line torn by a power cut is recognisable (no line end) and an operator can read it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "error.h"
#include "kirva.h"
#include "sndfile_kirva.h"

namespace {

constexpr std::string_view kJournalHead = "kirva-journal 1\n";
// Lines: "pps <position> <time>" for a mark; "frames <n>" once a repair has settled how many
// whole frames the recording keeps, so that a repair interrupted later keeps the same frames.

std::string journal_name(const char* path, const char* journal_path) {
    return journal_path != nullptr ? std::string(journal_path) : std::string(path) + ".journal";
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void system_error(KirvaError** error, const std::string& path) {
    error_set(error, KIRVA_ERROR_SYSTEM, "%s: %s", path.c_str(), std::strerror(errno));
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

// Makes a new or removed name in the folder of `path` durable.
void sync_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

// Appends text to the journal (creating it with its first line) and syncs it.
bool append(const std::string& journal, std::string_view text, KirvaError** error) {
    Fd fd;
    fd.fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd.fd < 0) {
        system_error(error, journal);
        return false;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_set(error, KIRVA_ERROR_SYSTEM, "%s: not a regular file", journal.c_str());
        return false;
    }
    const bool created = st.st_size == 0;
    if ((created && !write_all(fd.fd, kJournalHead)) || !write_all(fd.fd, text) ||
        fdatasync(fd.fd) != 0) {
        system_error(error, journal);
        return false;
    }
    if (created) sync_folder(journal);
    return true;
}

struct Journal {
    bool exists = false;
    std::vector<KirvaPPS> marks;
    KirvaCount frames = -1;  // settled by an earlier repair; -1: not yet
    Fd lock;                 // held while the journal is applied
};

// A journal larger than this is no journal of ours: a day of marks is some 3 MB.
constexpr off_t kJournalLimit = off_t{64} << 20;

// Opens the journal without following a link or waiting on a FIFO, takes its lock (a writer
// holds it while the recording is open) and reads its whole lines; a torn last line (no line
// end) is what a crash leaves and is ignored, as is anything after a line that does not read.
bool read_journal(const std::string& journal, Journal& out, KirvaError** error) {
    out.lock.fd = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (out.lock.fd < 0) {
        if (errno == ENOENT) return true;
        system_error(error, journal);
        return false;
    }
    out.exists = true;
    struct stat st {
    }, now{};
    if (fstat(out.lock.fd, &st) != 0) {
        system_error(error, journal);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kJournalLimit) {
        error_set(error, KIRVA_ERROR_SYSTEM, "%s: not a journal (%s); left as it is",
                  journal.c_str(), S_ISREG(st.st_mode) ? "too large" : "not a regular file");
        return false;
    }
    if (flock(out.lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            error_set(error, KIRVA_ERROR_IN_USE,
                      "%s: in use by a running recorder (its journal is locked); left as it is",
                      journal.c_str());
        else
            system_error(error, journal);
        return false;
    }
    // A writer may have completed the recording and removed the journal meanwhile.
    if (::stat(journal.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        error_set(error, KIRVA_ERROR_IN_USE, "%s: changed while it was opened; left as it is",
                  journal.c_str());
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out.lock.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            system_error(error, journal);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::string_view rest = text;
    if (rest.empty()) return true;  // created, then stopped before its first line landed
    if (rest.substr(0, kJournalHead.size()) != kJournalHead) {
        error_set(error, KIRVA_ERROR_SYSTEM, "%s: not a Kirva journal; left as it is",
                  journal.c_str());
        return false;
    }
    rest.remove_prefix(kJournalHead.size());
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        int64_t a = 0, b = 0;
        char tail = 0;
        if (std::sscanf(line.c_str(), "pps %" SCNd64 " %" SCNd64 "%c", &a, &b, &tail) == 2)
            out.marks.push_back(KirvaPPS{a, b});
        else if (std::sscanf(line.c_str(), "frames %" SCNd64 "%c", &a, &tail) == 1 && a >= 0)
            out.frames = a;
        else
            break;
    }
    return true;
}

// The marks that fall inside the kept frames, in increasing order of position.
std::vector<KirvaPPS> marks_within(const std::vector<KirvaPPS>& marks, KirvaCount frames) {
    std::vector<KirvaPPS> kept;
    for (const KirvaPPS& m : marks)
        if (m.position >= 0 && m.position < frames &&
            (kept.empty() || m.position > kept.back().position))
            kept.push_back(m);
    return kept;
}

// Two sets of marks joined, by increasing position; of two at one position the first set's.
std::vector<KirvaPPS> joined(std::vector<KirvaPPS> a, const std::vector<KirvaPPS>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(),
                     [](const KirvaPPS& x, const KirvaPPS& y) { return x.position < y.position; });
    a.erase(
        std::unique(a.begin(), a.end(),
                    [](const KirvaPPS& x, const KirvaPPS& y) { return x.position == y.position; }),
        a.end());
    return a;
}

bool contains_all(const std::vector<KirvaPPS>& in, const std::vector<KirvaPPS>& marks) {
    return std::all_of(marks.begin(), marks.end(), [&](const KirvaPPS& m) {
        return std::any_of(in.begin(), in.end(), [&](const KirvaPPS& x) {
            return x.position == m.position && x.time == m.time;
        });
    });
}

void remove_journal(const std::string& journal) {
    ::unlink(journal.c_str());
    sync_folder(journal);
}

void layer_error(KirvaError** error, const char* path) {
    error_set(error, KIRVA_ERROR_SYSTEM, "%s: %s", path, ksf_strerror(nullptr));
}

}  // namespace

extern "C" KIRVA_API int kirva_append_journal(const char* path, const char* journal_path,
                                              const KirvaPPS* pps, KirvaCount n_pps,
                                              KirvaError** error) {
    KIRVA_CHECK(path != NULL || journal_path != NULL);
    KIRVA_CHECK(n_pps == 0 || pps != NULL);
    try {
        std::string text;
        char line[64];
        for (KirvaCount i = 0; i < n_pps; ++i) {
            std::snprintf(line, sizeof line, "pps %" PRId64 " %" PRId64 "\n", pps[i].position,
                          pps[i].time);
            text += line;
        }
        return append(journal_name(path, journal_path), text, error) ? 0 : -1;
    } catch (const std::bad_alloc&) {
        error_set_oom(error);
        return -1;
    }
}

extern "C" KIRVA_API int kirva_repair_file(const char* path, const char* journal_path,
                                           KirvaCount* n_frames, KirvaCount* n_pps,
                                           KirvaError** error) {
    if (path == nullptr) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "A path is required");
        return -1;
    }
    try {
        const std::string journal = journal_name(path, journal_path);
        Journal j;
        if (!read_journal(journal, j, error)) return -1;
        auto done = [&](KirvaCount frames, KirvaCount marks, int result) {
            if (n_frames != nullptr) *n_frames = frames;
            if (n_pps != nullptr) *n_pps = marks;
            return result;
        };
        struct stat st {};
        if (j.exists && ::lstat(path, &st) != 0 && errno == ENOENT) {
            // Stopped between creating the journal and the recording.
            if (!j.marks.empty()) {
                error_set(error, KIRVA_ERROR_SYSTEM,
                          "%s: no recording beside its journal, which holds %zu marks; left as "
                          "it is",
                          path, j.marks.size());
                return -1;
            }
            remove_journal(journal);
            return done(0, 0, 2);
        }
        if (j.exists && ksf_holds_no_frame(path)) {
            // Stopped before a frame reached the disk: nothing to keep.
            if (::unlink(path) != 0) {
                system_error(error, path);
                return -1;
            }
            sync_folder(path);
            remove_journal(journal);
            return done(0, 0, 2);
        }
        SF_KIRVA_WRITTEN state;
        if (ksf_inspect_written(path, &state) != SFE_NO_ERROR) {
            layer_error(error, path);
            return -1;
        }
        static_assert(sizeof(KirvaPPS) == sizeof(SF_KIRVA_PULSE));
        std::vector<KirvaPPS> in_file(static_cast<size_t>(state.kir2_entries));
        if (!in_file.empty() &&
            ksf_read_written_marks(path, &state, reinterpret_cast<SF_KIRVA_PULSE*>(in_file.data()),
                                   state.kir2_entries) != SFE_NO_ERROR) {
            layer_error(error, path);
            return -1;
        }
        KirvaCount frames = state.whole_frames;
        std::vector<KirvaPPS> marks;
        if (state.complete) {
            if (!j.exists) return done(frames, state.kir2_entries, 0);
            const std::vector<KirvaPPS> journaled = marks_within(j.marks, frames);
            if (contains_all(in_file, journaled)) {
                // Completed, then stopped before the journal was removed.
                remove_journal(journal);
                return done(frames, state.kir2_entries, 0);
            }
            if (!in_file.empty() || !state.data_last) {
                error_set(error, KIRVA_ERROR_SYSTEM,
                          "%s: complete, but its journal holds marks the file lacks; both left "
                          "as they are",
                          path);
                return -1;
            }
            // Closed without its marks (a full disk): they are added behind the frames.
            marks = journaled;
        } else {
            if (!j.exists) {
                error_set(error, KIRVA_ERROR_SYSTEM,
                          "%s: not complete, and no journal shows that a recorder was writing "
                          "it; left as it is",
                          path);
                return -1;
            }
            if (!state.completable) {
                error_set(error, KIRVA_ERROR_SYSTEM,
                          "%s: not complete, and not in a layout a repair can complete; left "
                          "as it is",
                          path);
                return -1;
            }
            // A frame count settled by an earlier repair holds only where the file agrees.
            if (j.frames >= state.stated_frames && j.frames <= state.whole_frames)
                frames = j.frames;
            if (j.frames != frames) {
                char line[48];
                std::snprintf(line, sizeof line, "frames %" PRId64 "\n", frames);
                if (!append(journal, line, error)) return -1;
            }
            marks = joined(marks_within(in_file, frames), marks_within(j.marks, frames));
        }
        if (ksf_complete_written(path, reinterpret_cast<const SF_KIRVA_PULSE*>(marks.data()),
                                 static_cast<int64_t>(marks.size()), frames) != SFE_NO_ERROR) {
            layer_error(error, path);
            return -1;
        }
        // The journal goes only once the file holds what it said, synced.
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
            system_error(error, journal);
            return -1;
        }
        sync_folder(journal);
        return done(frames, static_cast<KirvaCount>(marks.size()), 1);
    } catch (const std::bad_alloc&) {
        error_set_oom(error);
        return -1;
    }
}
