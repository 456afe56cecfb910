/*
 * Finds and repairs what a stopped recorder left. repair_candidates lets collect walk the folder
 * to two levels below it in sorted name order, gathering .wav files and journals whose recording
 * is gone. repair_recording turns a journal's path into its recording's path, calls
 * kirva_repair_file and maps the returned status or error into a RepairResult. describe then gives
 * the operator's line for that result.
 */
#include "repair.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "journal.h"
#include "kirva.h"
#include "recording_file.h"

namespace kirva_recording {

namespace {

constexpr int kFolderDepth = 2;

// lstat counts any entry at the name, a dangling link included.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void collect(const std::string& folder, int depth, bool unfinished_only,
             std::vector<std::string>& out) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    // Any name starting with '.' is skipped, including "." and "..", which keeps the walk from
    // looping back on itself.
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir returns names in no set order; sorting makes the walk and its output repeat the same
    // way on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is never walked into and a link to a
        // .wav is not a regular file.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The top folder is depth 0, so with kFolderDepth 2 its subfolders (1) and their
            // subfolders (2) are read, and nothing deeper.
            if (depth < kFolderDepth) collect(path, depth + 1, unfinished_only, out);
        } else if (S_ISREG(st.st_mode) && name.size() > 4 && name.ends_with(".wav")) {
            if (!unfinished_only || present(journal_path(path))) out.push_back(path);
        } else if (is_journal_name(name) && !present(recording_of_journal(path))) {
            out.push_back(path);
        }
    }
}

}  // namespace

std::vector<std::string> repair_candidates(const std::string& folder, bool unfinished_only) {
    std::vector<std::string> out;
    collect(folder, 0, unfinished_only, out);
    return out;
}

RepairResult repair_recording(const std::string& path) {
    RepairResult r;
    // A journal's path is turned into its recording's, so the result always names the recording.
    r.path = path.ends_with(kJournalSuffix) ? recording_of_journal(path) : path;
    KirvaCount frames = 0, marks = 0;
    KirvaError* error = nullptr;
    const int status = kirva_repair_file(r.path.c_str(), nullptr, &frames, &marks, &error);
    r.frames = frames;
    r.marks = marks;
    // A negative status is an error; only the library's KIRVA_ERROR_IN_USE code makes it InUse,
    // and anything else, a missing record included, is Failed.
    if (status < 0) {
        r.kind = error != nullptr && error->code == KIRVA_ERROR_IN_USE ? RepairResult::InUse
                                                                       : RepairResult::Failed;
        // The library's text names the file (the recording or its journal) itself.
        r.message = take_error_text(error, (r.path + ": cannot be repaired").c_str());
        return r;
    }
    // Status 1 means repaired and 2 means removed; every other non-negative status counts as
    // complete.
    r.kind = status == 1   ? RepairResult::Repaired
             : status == 2 ? RepairResult::Removed
                           : RepairResult::Complete;
    return r;
}

std::string RepairResult::describe() const {
    switch (kind) {
        case Repaired:
            return path + ": repaired, " + std::to_string(frames) + " frames, " +
                   std::to_string(marks) + " marks";
        case Complete:
            return path + ": complete, left as it is, " + std::to_string(frames) + " frames, " +
                   std::to_string(marks) + " marks";
        case Removed: return path + ": no frame of it reached the disk; removed with its journal";
        case InUse: return path + ": in use by a running recorder; skipped";
        case Failed: break;
    }
    // Failed and any kind the switch does not return for fall through to the stored message.
    return message;
}

}  // namespace kirva_recording
