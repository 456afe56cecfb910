// kirva repair: completes station recordings whose recorder died (a power cut, SIGKILL, a full
// disk) from the whole frames on disk and the marks journal beside them.  A complete recording
// is left alone.  Safe to run twice and to interrupt.
#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_common.h"
#include "commands.h"

namespace kirva_cli {

namespace {

struct RepairOptions {
    std::vector<std::string> paths;
};

// The recordings in a folder and its subfolders (OUTDIR and its day folders), in name order.
void collect(const std::string& folder, std::vector<std::string>& out, int depth) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && depth < 2)
            collect(path, out, depth + 1);
        else if (S_ISREG(st.st_mode) && name.size() > 4 && name.ends_with(".wav"))
            out.push_back(path);
        else if (S_ISREG(st.st_mode) && name.ends_with(".wav.journal") &&
                 stat(path.substr(0, path.size() - 8).c_str(), &st) != 0)
            out.push_back(path);  // a journal whose recording was never created
    }
}

int repair_one(const std::string& path) {
    if (path.ends_with(".journal")) {
        // A recorder stopped between creating the journal and its recording: nothing to keep.
        if (unlink(path.c_str()) != 0) {
            print_error(path, std::string("cannot be removed: ") + std::strerror(errno));
            return kExitFailed;
        }
        std::printf("%s: no recording beside it, removed\n", path.c_str());
        return kExitOk;
    }
    KirvaCount frames = 0, marks = 0;
    KirvaError* error = nullptr;
    const int r = kirva_repair_file(path.c_str(), nullptr, &frames, &marks, &error);
    if (r < 0) {
        print_error(path, error != nullptr && error->message != nullptr ? error->message
                                                                        : "cannot be repaired");
        if (error != nullptr) kirva_free_error(error);
        return kExitFailed;
    }
    std::printf("%s: %s, %lld frames, %lld marks\n", path.c_str(),
                r == 1 ? "repaired" : "complete, left as it is", static_cast<long long>(frames),
                static_cast<long long>(marks));
    return kExitOk;
}

int run_repair(const RepairOptions& o) {
    int status = kExitOk;
    for (const std::string& path : o.paths) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            print_error(path, "no such file or folder");
            status = kExitFailed;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> files;
            collect(path, files, 0);
            for (const std::string& f : files) status = std::max(status, repair_one(f));
        } else {
            status = std::max(status, repair_one(path));
        }
    }
    std::fflush(stdout);
    return status;
}

void setup(CLI::App& app, Runner& run) {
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
        "(FILE.journal) that fall inside them; its header and station chunks are rewritten and "
        "the journal removed. A complete recording is left alone. Exit status 1 when a file "
        "cannot be repaired.");
    command->callback([options, &run] {
        run = [options] { return run_guarded("repair", [&] { return run_repair(*options); }); };
    });
}

const bool registered = register_command(70, setup);

}  // namespace

}  // namespace kirva_cli
