// kirva repair: completes station recordings whose recorder died (a power cut, SIGKILL, a full
// disk) from the whole frames on disk and the marks journal beside them.  A complete recording
// is left alone.  Safe to run twice and to interrupt.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_common.h"
#include "commands.h"
#include "repair.h"

namespace kirva_cli {

namespace {

struct RepairOptions {
    std::vector<std::string> paths;
};

// A Failed result goes to standard error with exit status 1; any other result is printed through
// `describe` and counts as success.
int repair_one(const std::string& path) {
    const kirva_recording::RepairResult r = kirva_recording::repair_recording(path);
    if (r.kind == kirva_recording::RepairResult::Failed) {
        std::fprintf(stderr, "kirva: %s\n", r.message.c_str());
        return kExitFailed;
    }
    std::printf("%s\n", r.describe().c_str());
    return kExitOk;
}

// Each path is handled in turn, and one that fails does not stop the rest. A folder expands to the
// candidates `repair_candidates` returns for it. std::max keeps the highest status seen.
int run_repair(const RepairOptions& o) {
    int status = kExitOk;
    for (const std::string& path : o.paths) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            print_error(path, "no such file or folder");
            status = kExitFailed;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& f : kirva_recording::repair_candidates(path, false))
                status = std::max(status, repair_one(f));
        } else {
            status = std::max(status, repair_one(path));
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

// Parsing only stores the run closure; the repair itself runs later through `run`. The shared
// options outlive the parser because both lambdas hold them.
void add_repair(CLI::App& app, Runner& run) {
    auto options = std::make_shared<RepairOptions>();
    CLI::App* command = app.add_subcommand(
        "repair", "Complete station recordings whose recorder stopped without closing them");
    command
        ->add_option("FILE|FOLDER", options->paths,
                     "Recordings, or folders whose .wav files (and their day folders') are "
                     "checked")
        ->required();
    command->footer(
        "A recording is completed from the whole frames on disk and the marks in its journal "
        "(FILE.journal) that fall inside them; its header and station chunks are rewritten, the "
        "file synced, then the journal removed. Only what a journal shows unfinished is "
        "changed: a complete recording, a file without a journal and a file in a layout it does "
        "not know are left byte for byte as they are. A recording that a running recorder holds "
        "is skipped. A recording of which no frame reached the disk is removed with its journal. "
        "A journal given as FILE stands for its recording. Exit status 1 when a file cannot be "
        "repaired.");
    command->callback([options, &run] {
        // The inner `[&]` refers to the copy of `options` held by the outer closure.
        run = [options] { return run_guarded("repair", [&] { return run_repair(*options); }); };
    });
}

}  // namespace kirva_cli
