// A recorder's output folder: made as `mkdir -p` makes it, and locked, one recorder per folder. The
// lock file stays in the folder (removing a lock file races with the next taker); the lock itself
// goes with the process, however it ends.
#pragma once

#include <string>

namespace kirva_recording {

inline constexpr const char* kFolderLockName = ".kirva-record.lock";

// Makes `folder` and its missing parents (mkdir -p); true when it is a folder afterwards.  A
// recorder calls it for every new file, so a folder someone removed comes back.
bool make_folders(const std::string& folder);

class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locks `folder` for this process and writes its process id into the lock file.  False
    // with *error set when another recorder holds it ("in use by another recorder (process
    // N)") or the lock file cannot be made.
    bool acquire(const std::string& folder, std::string* error);

private:
    int fd_ = -1;
};

}  // namespace kirva_recording
