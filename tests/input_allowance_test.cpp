// What a hostile stream may cost the program: PNG chunks that declare gigabytes, and streams on
// standard input (PNG, JPEG, PNM) that never complete their image. Every row runs the real program
// and checks the exit status, the one line on standard error, the time and peak memory of the run,
// and that the old output is kept with no stray file beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/codec_support.h"
#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A refused run reads at most the 64 MiB metadata allowance and a small image's worth; it takes
// well under a second natively and stays far below this under the sanitizers. An emulator runs
// the reader some tens of times slower: a plain raster's endless blanks took 31 s under qemu on a
// busy machine, so there the bound is ten times as long, still far below a run that never ends.
const std::chrono::seconds kLongestRefusal{std::string(TARVEL_EMULATOR).empty() ? 30 : 300};
// Peak memory of a refused run beyond the test process's own, sanitizer runtime included; the
// chunk bombs used to take 2 GiB. The child's peak counts the pages it shared with this process
// before it started the program, so the bound is on top of this process's peak.
constexpr long kLargestRefusalKib = 200 * 1024;

long OwnPeakKib() {
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
// The address space a run gets where a limit can be set: a bomb that allocated its declared
// size would fail to, and end with status 4 instead.
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

std::string BigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The signature and the IHDR chunk of a width x height 8-bit RGB image.
std::string PngHeaderOf(uint32_t width, uint32_t height) {
    return "\x89PNG\r\n\x1a\n"s +
           PngChunk("IHDR", BigEndian32(width) + BigEndian32(height) + "\x08\x02\0\0\0"s);
}

std::string PngHeader() { return PngHeaderOf(4, 4); }

// 44 bytes: a PNG header, then a chunk of `type` that declares 0x7fffffff bytes and holds three.
std::string ChunkBomb(const char* type) {
    return PngHeader() + BigEndian32(0x7fffffff) + type + "abc";
}

// The rose JPEG up to the end of its scan header: entropy-coded data would follow.
std::string JpegThroughScanHeader() {
    const std::string jpeg = FixtureFile("rose.jpg");
    const std::size_t scan = jpeg.find("\xff\xda");
    const std::size_t length = static_cast<unsigned char>(jpeg[scan + 2]) << 8 |
                               static_cast<unsigned char>(jpeg[scan + 3]);
    return jpeg.substr(0, scan + 2 + length);
}

// A zlib stream's first deflate block, 1 MiB of zeros, after the stream's two header bytes; or
// with `header` false the block after it alone. That one reaches back only into zeros, so it may
// follow itself without end, and the stream never ends.
std::string ZeroDeflateBlocks(bool header) {
    z_stream stream = {};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    const std::string zeros(std::size_t{1} << 20, '\0');
    std::string out(deflateBound(&stream, zeros.size()) + 64, '\0');
    std::string blocks;
    for (int i = 0; i < 2; ++i) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_SYNC_FLUSH);
        const std::string block(out.data(), out.size() - stream.avail_out);
        if (header == (i == 0)) blocks = block;
    }
    deflateEnd(&stream);
    return blocks;
}

struct StreamCase {
    const char* name;
    std::string (*start)();  // the file, or what standard input begins with
    std::string endless;     // repeated on standard input without end; "" for a file
    std::string line;        // after "tarvel: <input>: "
    // How often `endless` is written before the feeder ends standard input; 0: without end. A
    // run that reads it all ends with another line.
    int repeats = 0;
    int status = 2;
    const char* memory = nullptr;  // --memory
    // Without the address-space limit, for an allocation the limit would make fail at once where
    // the peak memory shows it.
    bool unlimited = false;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// In the child: standard input from a pipe that a feeder fills with `start`, then `endless`
// until the program closes its end.
void FeedStandardInput(const std::string& start, const std::string& endless, int repeats) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) ::_exit(127);
    if (::fork() == 0) {
        ::close(pipeEnds[0]);
        ::signal(SIGPIPE, SIG_DFL);
        ::alarm(kSecondsBeforeKill);
        std::string block;
        while (block.size() < (64u << 10) && (repeats == 0 || block.empty())) block += endless;
        if (::write(pipeEnds[1], start.data(), start.size()) < 0) ::_exit(0);
        for (int i = 0; repeats == 0 || i < repeats; ++i) {
            if (::write(pipeEnds[1], block.data(), block.size()) <= 0) break;
        }
        ::_exit(0);
    }
    if (::dup2(pipeEnds[0], 0) < 0) ::_exit(127);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

class HostileStream : public testing::TestWithParam<StreamCase> {};

TEST_P(HostileStream, IsRefusedInBoundedTimeAndMemory) {
    const StreamCase& c = GetParam();
    TempDir logs;
    TempDir scratch;
    const std::string start = c.start();
    const bool fromStandardInput = !c.endless.empty();
    const std::string input = fromStandardInput ? "-" : scratch.File("in.png");
    if (!fromStandardInput) WriteFile(input, start);
    const std::string output = scratch.File("out.png");
    const std::string oldOutput = "the previous picture\n";
    WriteFile(output, oldOutput);
    ProgramSetup setup;
    setup.beforeExec = [&] {
        if (fromStandardInput) FeedStandardInput(start, c.endless, c.repeats);
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer runtime reserves terabytes of address space, and qemu-user would apply
        // the limit to the emulator's own mappings.
        if (std::string(TARVEL_EMULATOR).empty() && !c.unlimited) {
            struct rlimit limit = {kAddressSpace, kAddressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        }
#endif
    };

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> arguments = {"--quiet", input, output};
    // The figures of a refusal for memory count each thread's working memory: one thread, so
    // that they do not depend on the machine's processors.
    if (c.memory != nullptr) {
        arguments.insert(arguments.begin(), {"--memory", c.memory, "--threads", "1"});
    }
    ProgramRun run = RunTarvelProgram(arguments, logs.path(), setup);
    const auto took = std::chrono::steady_clock::now() - began;

    ASSERT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err,
              "tarvel: " + (fromStandardInput ? "standard input"s : input) + ": " + c.line + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_LT(took, kLongestRefusal);
    EXPECT_LT(run.peakKib, OwnPeakKib() + kLargestRefusalKib);
    EXPECT_EQ(ReadFile(output), oldOutput);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"out.png"};
    if (!fromStandardInput) {
        expected.insert(expected.begin(), "in.png");
        EXPECT_EQ(ReadFile(input), start);
    }
    EXPECT_EQ(names, expected);
}

const StreamCase kStreamCases[] = {
    {"TextChunkDeclaring2GiB", [] { return ChunkBomb("tEXt"); }, "",
     "PNG: tEXt: chunk data is too large"},
    {"CompressedTextChunkDeclaring2GiB", [] { return ChunkBomb("zTXt"); }, "",
     "PNG: zTXt: chunk data is too large"},
    {"SuggestedPaletteDeclaring2GiB", [] { return ChunkBomb("sPLT"); }, "",
     "PNG: sPLT: chunk data is too large"},
    {"PngHeaderThenEndlessEmptyImageData", PngHeader, PngChunk("IDAT", ""),
     "PNG: the stream goes on past 65 MiB without completing its 4x4 image"},
    // Each 1 MiB of zeros is 1 KiB of data: counting what is read would let 64 GiB be
    // inflated. The 300 MiB fed inflate to 75000 times the image; all of it read would end with
    // "the file ends inside the image".
    {"PngImageThenDataInflatingWithoutEnd",
     [] { return PngHeader() + PngChunk("IDAT", ZeroDeflateBlocks(true)); },
     PngChunk("IDAT", ZeroDeflateBlocks(false)),
     "PNG: the image data goes on past the last row of its 4x4 image", 300},
    {"InterlacedPngImageThenDataInflatingWithoutEnd",
     [] {
         return "\x89PNG\r\n\x1a\n"s +
                PngChunk("IHDR", BigEndian32(4) + BigEndian32(4) + "\x08\x02\0\0\x01"s) +
                PngChunk("IDAT", ZeroDeflateBlocks(true));
     },
     PngChunk("IDAT", ZeroDeflateBlocks(false)),
     "PNG: the image data goes on past the last row of its 4x4 image", 300},
    // The header alone used to make libpng allocate and clear two 6 GiB rows before the run
    // was admitted. The chunk after the image data makes the file long enough for the image. (A
    // width of 2147483647 would also reach a signed overflow in the tiled engine's planning.)
    {"PngHeaderDeclaringA2147000000PixelRow",
     [] {
         return PngHeaderOf(2147000000, 1) + PngChunk("IDAT", ZeroDeflateBlocks(true)) +
                PngChunk("paDd", std::string(std::size_t{7} << 20, 'p'));
     },
     "",
     "not enough memory: a 2147000000x1 image needs about 210907 MiB, 100 MiB allowed (out of "
     "core about 285432 MiB)",
     0, 4, "100M", true},
    // 1 KiB of data cannot inflate to 36 MB: refused once admitted, before the run (in memory
    // or out of core) starts on the rows there are.
    {"PngFileTooShortForItsImage",
     [] { return PngHeaderOf(4000, 3000) + PngChunk("IDAT", ZeroDeflateBlocks(true)); }, "",
     "PNG: the file ends inside the image: its last " +
         std::to_string(ZeroDeflateBlocks(true).size() + 4) +
         " bytes cannot hold the 36000000 bytes of its 4000x3000 image"},
    {"JpegStartMarkerThenEndlessZeros", [] { return "\xff\xd8"s; }, "\0"s,
     "JPEG: no image header in the first 64 MiB of the stream"},
    {"JpegScanThenEndlessZeros", JpegThroughScanHeader, "\0"s,
     "JPEG: the stream goes on past 65 MiB without completing its 70x46 image"},
    {"PnmMagicThenEndlessComments", [] { return "P6\n"s; }, "#\n",
     "more than 64 MiB of blanks and comments without a word"},
    {"PlainPnmRasterThenEndlessBlanks", [] { return "P2\n2 2\n255\n1"s; }, " ",
     "more than 64 MiB of blanks and comments without a word"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, HostileStream, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarvel
