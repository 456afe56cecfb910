/*
 * Turns kirva-report's arguments into targets in three passes. Each argument is classified by stat
 * and keyed by its resolved path. Arguments repeating an earlier one, or lying inside a folder
 * argument, are dropped with a note. Kept files whose ".wav" extension differs in case and that
 * lie in a kept folder are counted. An argument whose key is empty is always kept and never drops
 * another.
 */
#include "report_targets.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include <glib.h>

namespace {

struct Planned {
    Target target;
    // The resolved path that identifies the argument; empty when it cannot be resolved.
    std::string key;
    bool dropped = false;
};

std::string real_path(const std::string& path) {
    // With no buffer, realpath allocates the result, which is freed on return; a path that cannot
    // be resolved, such as a missing one, gives the empty string.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// A recording is known by its resolved folder and its own name: the report goes beside the
// name as given, whatever a link in its place points to.
std::string file_key(const std::string& path) {
    char* dir = g_path_get_dirname(path.c_str());
    char* name = g_path_get_basename(path.c_str());
    std::string folder = real_path(dir);
    // A file in the root folder gives "/name" rather than "//name"; in "/home/a" it gives
    // "/home/a/name".
    std::string key = folder.empty() ? std::string() : (folder == "/" ? "/" : folder + "/") + name;
    g_free(dir);
    g_free(name);
    return key;
}

bool is_inside(const std::string& inner, const std::string& outer) {
    if (outer == "/") return inner.size() > 1 && inner[0] == '/';
    // The '/' check keeps "/a/bc" from counting as inside "/a/b"; a path equal to the folder is
    // not inside it.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

}  // namespace

std::vector<Target> plan_targets(int argc, char** argv, std::size_t* n_named_other_case) {
    std::vector<Planned> planned;
    for (int i = 0; i < argc; ++i) {
        Planned p;
        p.target.arg = argv[i];
        struct stat st {};
        p.target.is_file = stat(argv[i], &st) == 0 && !S_ISDIR(st.st_mode);
        p.key = p.target.is_file ? file_key(p.target.arg) : real_path(p.target.arg);
        planned.push_back(std::move(p));
    }
    for (size_t i = 0; i < planned.size(); ++i) {
        Planned& p = planned[i];
        if (p.key.empty()) continue;
        // The scan stops once p is dropped. Only an earlier kept twin counts as the same, so the
        // first occurrence stays, while a covering folder drops p wherever it stands in the list.
        for (size_t j = 0; j < planned.size() && !p.dropped; ++j) {
            const Planned& q = planned[j];
            if (j == i || q.key.empty()) continue;
            bool same =
                j < i && !q.dropped && q.key == p.key && q.target.is_file == p.target.is_file;
            // A folder's scan takes the recordings below it whose names end in ".wav".
            bool covered = !q.target.is_file && is_inside(p.key, q.key) &&
                           (!p.target.is_file || g_str_has_suffix(p.key.c_str(), ".wav"));
            if (same || covered) {
                p.dropped = true;
                std::fprintf(stderr, "kirva-report: %s: %s '%s'; processed once\n",
                             p.target.arg.c_str(), same ? "same as" : "inside",
                             q.target.arg.c_str());
            }
        }
    }
    *n_named_other_case = 0;
    for (const auto& p : planned) {
        // The length guard keeps the case-insensitive test from reading before the key's start; a
        // key ending exactly in ".wav" is skipped, so "x.WAV" is counted and "x.wav" is not.
        if (p.dropped || !p.target.is_file || p.key.size() < 4 ||
            g_str_has_suffix(p.key.c_str(), ".wav") ||
            g_ascii_strcasecmp(p.key.c_str() + p.key.size() - 4, ".wav") != 0)
            continue;
        for (const auto& q : planned) {
            if (!q.dropped && !q.target.is_file && !q.key.empty() && is_inside(p.key, q.key)) {
                ++*n_named_other_case;
                break;
            }
        }
    }
    std::vector<Target> targets;
    for (auto& p : planned)
        if (!p.dropped) targets.push_back(std::move(p.target));
    return targets;
}
