// Makes a folder of sample recordings for the demo: a station recording of version 3 with
// PPS marks, a plain WAV named by the convention, a Spectrum Lab recording and one file
// that fails to open.
#include <cstdio>

#include "tools/samples.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string error = samples::make_demo_folder(argv[1]);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf("Sample recordings written to %s\n", argv[1]);
    return 0;
}
