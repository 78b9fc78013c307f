// Runs the whole program, from the nine arguments through the input file to the output file, on
// small images and parameters decoded from the fuzz input, once on one thread and once on
// several. Every accepted run must write a well-formed image of the input's size, and both runs
// the same bytes.
//
// Input layout (missing bytes read as zero):
//   byte 0, 1    width and height, 1 + byte % 64
//   byte 2       bit 0 doPreprocess, bit 1 doPostprocess, bit 2 isRgb, bits 3-4 the sort token
//   byte 3-6     sigma, the bits of a float, passed on as text
//   byte 7-10    k, likewise
//   byte 11-14   min, a 32-bit integer
//   the rest     the raster, padded with zeros to width * height * 3 bytes
#include <omp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "driver/arguments.h"
#include "driver/run.h"
#include "smooth/gauss_mask.h"

namespace {

constexpr int kLargestSide = 64;
constexpr int kParameterBytes = 15;
// Wider masks only repeat border samples on images this small, at a cost that grows with sigma.
constexpr float kLargestSigma = 16.0f;
constexpr int kSeveralThreads = 3;
const char* const kSortTokens[] = {"s", "csr", "csf", "x"};

// Swallows the stage report lines, which would otherwise flood the fuzzer's own output.
class DiscardBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

DiscardBuffer discard;
std::ostream reports(&discard);
// The program's standard error of the current run, shown only when a check fails.
std::ostringstream errors;
std::string workDirectory;
std::string inputPath;
std::string outputPath;

void RemoveWorkFiles() {
    std::remove(inputPath.c_str());
    std::remove(outputPath.c_str());
    rmdir(workDirectory.c_str());
}

void Require(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "pipeline_fuzz: %s\n%s", what.c_str(), errors.str().c_str());
    std::abort();
}

struct Case {
    int32_t width;
    int32_t height;
    bool doPreprocess;
    bool doPostprocess;
    bool isRgb;
    const char* sort;
    std::string sigma;
    std::string k;
    std::string min;
    std::string raster;
};

std::string FloatText(const uint8_t* bits) {
    float value;
    std::memcpy(&value, bits, sizeof value);
    char text[32];
    // Nine significant digits bring every finite float back unchanged.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

Case Decode(const uint8_t* data, size_t size) {
    uint8_t parameters[kParameterBytes] = {};
    std::memcpy(parameters, data, size < kParameterBytes ? size : kParameterBytes);
    Case run;
    run.width = 1 + parameters[0] % kLargestSide;
    run.height = 1 + parameters[1] % kLargestSide;
    run.doPreprocess = parameters[2] & 1;
    run.doPostprocess = parameters[2] & 2;
    run.isRgb = parameters[2] & 4;
    run.sort = kSortTokens[(parameters[2] >> 3) & 3];
    run.sigma = FloatText(parameters + 3);
    run.k = FloatText(parameters + 7);
    int32_t min;
    std::memcpy(&min, parameters + 11, sizeof min);
    run.min = std::to_string(min);
    size_t rasterBytes = static_cast<size_t>(run.width) * run.height * 3;
    run.raster.assign(rasterBytes, '\0');
    if (size > kParameterBytes) {
        size_t available = size - kParameterBytes;
        std::memcpy(&run.raster[0], data + kParameterBytes,
                    available < rasterBytes ? available : rasterBytes);
    }
    return run;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs tarvel on `run` with `threads` threads; returns its exit status.
int RunProgram(const Case& run, int threads) {
    std::remove(outputPath.c_str());
    errors.str("");
    omp_set_num_threads(threads);
    const char* argv[] = {"tarvel",
                          run.sigma.c_str(),
                          run.k.c_str(),
                          run.min.c_str(),
                          inputPath.c_str(),
                          outputPath.c_str(),
                          run.doPreprocess ? "1" : "0",
                          run.doPostprocess ? "1" : "0",
                          run.sort,
                          run.isRgb ? "1" : "0",
                          nullptr};
    return tarvel::RunTarvel(tarvel::kArgumentCount + 1, argv, reports, errors);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char directory[] = "/tmp/tarvel-pipeline-fuzz-XXXXXX";
    if (!mkdtemp(directory)) {
        std::perror("pipeline_fuzz: mkdtemp");
        std::exit(1);
    }
    workDirectory = directory;
    inputPath = workDirectory + "/in.ppm";
    outputPath = workDirectory + "/out.ppm";
    std::atexit(RemoveWorkFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Case run = Decode(data, size);
    std::string header =
        "P6\n" + std::to_string(run.width) + " " + std::to_string(run.height) + "\n255\n";
    {
        std::ofstream input(inputPath, std::ios::binary | std::ios::trunc);
        input << header << run.raster;
        Require(static_cast<bool>(input), "cannot write the input file");
    }

    float sigma = tarvel::ParseFloatArgument(run.sigma.c_str());
    if (run.doPreprocess && !tarvel::GaussMaskFits(sigma)) {
        int status = RunProgram(run, 1);
        Require(status == tarvel::kExitBadInput,
                "unusable sigma " + run.sigma + " gave status " + std::to_string(status));
        Require(!FileExists(outputPath), "output written although sigma was refused");
        return 0;
    }
    if (run.doPreprocess && sigma > kLargestSigma) return 0;

    int status = RunProgram(run, 1);
    Require(status == tarvel::kExitSuccess, "one thread: status " + std::to_string(status));
    std::string single = ReadFile(outputPath);
    Require(single.size() == header.size() + run.raster.size() &&
                single.compare(0, header.size(), header) == 0,
            "output is not a " + std::to_string(run.width) + "x" + std::to_string(run.height) +
                " image");

    status = RunProgram(run, kSeveralThreads);
    Require(status == tarvel::kExitSuccess, "several threads: status " + std::to_string(status));
    Require(ReadFile(outputPath) == single, "output differs between one and several threads");
    return 0;
}
