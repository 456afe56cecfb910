// The baseline of the toolbox's start-up and reading: a program that links libsndfile alone,
// opens FILE and reads it in 64K-frame blocks (without FILE it only starts and exits).
#include <sndfile.h>

#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    SF_INFO info{};
    SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
    if (file == nullptr) return 1;
    std::vector<short> block(static_cast<size_t>(65536) * static_cast<size_t>(info.channels));
    long long sum = 0;
    sf_count_t n;
    while ((n = sf_readf_short(file, block.data(), 65536)) > 0) sum += block[0];
    sf_close(file);
    return sum == 1 ? 2 : 0;  // uses what was read, so the reading cannot be left out
}
