// The marks journal beside a recording being written: its name, and the lock its writer holds
// on it so that a repair or a second recorder never touches a file in use.
#pragma once

#include <string>
#include <string_view>

namespace kirva_recording {

inline constexpr std::string_view kJournalSuffix = ".journal";

// The journal of a recording: PATH.journal.
std::string journal_path(const std::string& recording);
// True for a name that ends as a station recording's journal does ("x.wav.journal").
bool is_journal_name(std::string_view name);
// The recording a journal belongs to (the name without ".journal").
std::string recording_of_journal(const std::string& journal);

// A writer's exclusive lock on a recording's journal, held while the recording is open.  The
// lock follows the journal through a rename; it is released when this is destroyed, which the
// writer does only after it removed the journal.
class JournalLock {
public:
    JournalLock() = default;
    ~JournalLock();
    JournalLock(JournalLock&& other) noexcept;
    JournalLock& operator=(JournalLock&& other) noexcept;
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

    // Creates (or opens) the journal at `journal` and locks it, waiting a little for a repair
    // that holds it.  False with *error set when it cannot.
    bool acquire(const std::string& journal, std::string* error);
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

// True when a writer holds the lock of this journal now.
bool journal_in_use(const std::string& journal);

}  // namespace kirva_recording
