// Prints the bytes a tarvel run estimates for its arrays, the figure it checks against the
// available memory before it allocates anything.
//
//   tarvel_run_estimate <width> <height> <isRgb> <doPreprocess> <sigma>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/arguments.h"
#include "engine/budget/run_budget.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s width height isRgb doPreprocess sigma\n", argv[0]);
        return 1;
    }
    const int32_t width = tarvel::ParseIntArgument(argv[1]);
    const int32_t height = tarvel::ParseIntArgument(argv[2]);
    std::string unsupported = tarvel::UnsupportedSizeReason(width, height);
    if (!unsupported.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[0], unsupported.c_str());
        return 2;
    }
    long long bytes = tarvel::EstimateRunBytes(width, height, tarvel::ParseFlagArgument(argv[3]),
                                               tarvel::ParseFlagArgument(argv[4]),
                                               tarvel::ParseFloatArgument(argv[5]));
    std::printf("%lld\n", bytes);
    return 0;
}
