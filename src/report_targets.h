// What kirva-report works through: its arguments, each a folder to scan or a recording, with
// the ones already covered by another argument left out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct Target {
    std::string arg;
    // A recording named itself, rather than a folder to scan.
    bool is_file = false;
};

// Anything that exists and is not a folder is a file; everything else is taken as a folder,
// so one that is missing fails as its scan does.  Paths are compared after resolving links:
// a folder named twice, or lying inside another folder named, is kept once (the outer one),
// and so is a file named twice or lying in a folder named, when that folder's scan takes it.
// A note on standard error names each argument left out.  *n_named_other_case counts the
// files named here that a folder's scan will also count as left out for the case of their
// extension (".WAV"), though they are processed.
std::vector<Target> plan_targets(int argc, char** argv, std::size_t* n_named_other_case);
