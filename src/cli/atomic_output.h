// A file that appears whole or not at all: it is written under a temporary name beside its
// final place, synced, and renamed.  Until then a failure, an exception or Ctrl-C (SIGINT,
// SIGTERM, SIGHUP) removes the temporary file.
#pragma once

#include <string>

namespace kirva_cli {

// The file that writing to `path` replaces: `path` itself, or the file a symbolic link there
// names (the link stays, as editors keep it).  An existing output that is not a regular file
// (a device, a FIFO, a folder, a socket) is never replaced, whatever --force says: false with
// "'PATH' is not a regular file; not replaced" in *error.  Call it before the work, so that a
// wrong output fails at once.
bool output_target(const std::string& path, std::string* target, std::string* error);

class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // Creates an empty temporary file beside the file that `final_path` names (see
    // output_target; mode as a new file gets).
    bool create(const std::string& final_path, std::string* error);
    const std::string& temp_path() const { return temp_; }

    // Syncs the temporary file, renames it to the final path (replacing an existing file only
    // when `replace`), and syncs the folder.  Without `durable` nothing is synced: for output
    // that can be made again, the rename alone makes it appear whole or not at all.
    bool commit(bool replace, std::string* error, bool durable = true);

    // Removes the temporary file now.
    void discard();

private:
    std::string final_;
    std::string temp_;
    bool pending_ = false;
};

}  // namespace kirva_cli
