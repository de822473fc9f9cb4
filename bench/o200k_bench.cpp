// Times o200k_base counting inside one process, one core: for each text file
// named on the command line, the median CPU time of five counts. Prints one
// JSON object per line: {"file", "bytes", "tokens", "seconds"}. Driven by
// bench/o200k_bench.mjs, which times the npm package's encoder on the same texts.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "review/tokenizer.hpp"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    tallow::o200k_count("warm up the table");
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        std::vector<double> runs;
        uint64_t tokens = 0;
        for (int k = 0; k < 5; ++k) {
            double t0 = cpu_seconds();
            tokens = tallow::o200k_count(text);
            runs.push_back(cpu_seconds() - t0);
        }
        std::sort(runs.begin(), runs.end());
        std::printf("{\"file\":\"%s\",\"bytes\":%zu,\"tokens\":%llu,\"seconds\":%.6f}\n", argv[i], text.size(),
                    static_cast<unsigned long long>(tokens), runs[2]);
    }
    return 0;
}
