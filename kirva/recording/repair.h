// Completing what a stopped recorder left: the one folder walk and the one way of repairing a
// file, shared by `kirva repair`, the recorder at start and its retry after a full disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kirva_recording {

struct RepairResult {
    enum Kind { Repaired, Complete, Removed, InUse, Failed };
    Kind kind = Failed;
    std::string path;     // the recording
    std::string message;  // the library's, for InUse and Failed
    int64_t frames = 0;
    int64_t marks = 0;
    // The line that tells an operator what happened: "PATH: repaired, N frames, M marks".
    std::string describe() const;
};

// The files a repair of `folder` looks at, in name order: in the folder and its subfolders
// two levels down (OUTDIR, its day folders and one more), each recording (*.wav, regular
// files) and each journal whose recording is missing.  With `unfinished_only`, only
// recordings with a journal beside them and such lone journals.  Links are not followed.
std::vector<std::string> repair_candidates(const std::string& folder, bool unfinished_only);

// Repairs one recording; a journal's path stands for its recording.  A recording that a
// recorder is writing is left alone (InUse).
RepairResult repair_recording(const std::string& path);

}  // namespace kirva_recording
