// A file that appears whole or not at all: it is written under a temporary name beside its
// final place, synced, renamed, and the folder synced.  Every file the front ends create goes
// through here with that one policy: a file that has appeared is also on the disk, whether it
// is a recording, a picture or a table.  Until then a failure or an exception removes the
// temporary file, and so does Ctrl-C (SIGINT, SIGTERM, SIGHUP) in a program that asked for it
// with remove_on_signals().
#pragma once

#include <string>

namespace kirva_recording {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the pending temporary file and
// then die of the signal as the shell expects.  For programs that own their signals (the
// toolbox); an interpreter that turns Ctrl-C into an exception cleans up by unwinding instead.
// A signal the caller ignores (nohup) stays ignored.
void remove_on_signals();

class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // Creates an empty temporary file beside `final_path` (mode as a new file gets), named
    // ".NAME.kirva-XXXXXX.tmp": hidden and without the final ending, so folder scans pass it by.
    bool create(const std::string& final_path, std::string* error);
    const std::string& temp_path() const { return temp_; }

    // Syncs the temporary file, renames it to the final path (replacing an existing file only
    // when `replace`), and syncs the folder.
    bool commit(bool replace, std::string* error);

    // The system's error number of the last failure (0 when it was not the system's).
    int error_number() const { return errno_; }

    // Removes the temporary file now.
    void discard();

private:
    std::string final_;
    std::string temp_;
    bool pending_ = false;
    int errno_ = 0;
};

}  // namespace kirva_recording
