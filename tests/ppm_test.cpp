/*
 * Checks the PPM layer from the bottom up: single header tokens, whole headers with their raster,
 * and then loading and saving real files. The reader tests feed strings through a MemoryStream, so
 * odd bytes and early ends are easy to place, while the file tests work in a temporary directory.
 * Accepted headers are compared by size and image block, refused ones by the reason in the
 * image_error. The last tests make the system refuse a write, once with a full device and once
 * with a file size limit in a child process, and check what is left at the path.
 */
#include "image/ppm.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/memory_stream.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// Takes the samples as one block without gaps between rows. The width is widened to size_t first,
// so the product is not computed in 32 bits.
std::string Block(const ImageRgb& image) {
    return std::string(reinterpret_cast<const char*>(image.data),
                       static_cast<std::size_t>(image.width) * image.height * 3);
}

// Reads `count` tokens and puts each in brackets, so that empty ones show: "P6" read three times
// gives [P6][][].
std::string ReadTokens(const std::string& bytes, int count) {
    MemoryStream in(bytes);
    // One more than the longest word, for the terminating NUL.
    char token[kPnmTokenLength + 1];
    std::string tokens;
    for (int i = 0; i < count; ++i) {
        ReadPnmToken(in.get(), token);
        tokens += "[" + std::string(token) + "]";
    }
    return tokens;
}

// A # starts a comment only where a word could start; inside "P6#x" it belongs to the word. The
// newline that ends the word is consumed with it, so the next character is the r of "rest". Binary
// rasters depend on this, as they begin right after the single character that ends the header.
TEST(ReadPnmToken, SkipsSpaceAndCommentsAndDiscardsTheCharacterAfterTheWord) {
    MemoryStream in(" \t\r\n# one\n#two\n\v\fP6#x\nrest");
    char token[kPnmTokenLength + 1];
    ReadPnmToken(in.get(), token);
    EXPECT_STREQ(token, "P6#x");
    EXPECT_EQ(std::getc(in.get()), 'r');
}

TEST(ReadPnmToken, GivesEmptyTokensAtTheEndOfTheInput) {
    EXPECT_EQ(ReadTokens("P6", 3), "[P6][][]");
    EXPECT_EQ(ReadTokens(" \n\t", 2), "[][]");
    EXPECT_EQ(ReadTokens("# ends here\n", 1), "[]");
}

// The limit of 255 is inclusive and does not count the # of a comment. The refused cases further
// down use 256.
TEST(ReadPnmToken, AcceptsWordsAndCommentsOfExactly255Characters) {
    std::string word(kPnmTokenLength, 'w');
    std::string comment = "#" + std::string(kPnmTokenLength, 'c') + "\n";
    EXPECT_EQ(ReadTokens(comment + word + " next", 2), "[" + word + "][next]");
}

struct GoodHeader {
    const char* name;
    std::string file;
    int32_t width;
    int32_t height;
    std::string data;  // the image block expected after reading
};

void PrintTo(const GoodHeader& c, std::ostream* os) { *os << c.name; }

class ReadPpmGoodHeader : public ::testing::TestWithParam<GoodHeader> {};

// Samples come back exactly as stored, even when the header states a maximum such as 15. A header
// that stops early is not an error in itself: in "P6 2" the height is an empty token that reads as
// 0, so the image is 2 by 0 with no data.
TEST_P(ReadPpmGoodHeader, ReadsSizeAndRasterAsTheyStand) {
    const GoodHeader& c = GetParam();
    MemoryStream in(c.file);
    RasterCount raster;
    // A null size check means that no size is refused by the caller. ReadPpm returns an image the
    // caller owns, hence the unique_ptr.
    std::unique_ptr<ImageRgb> image(ReadPpm(in.get(), nullptr, &raster));
    ASSERT_EQ(image->width, c.width);
    ASSERT_EQ(image->height, c.height);
    EXPECT_EQ(Block(*image), c.data);
    // The expected count follows from the header alone and is the same when the raster is missing
    // or short.
    EXPECT_EQ(raster.expected, static_cast<int64_t>(c.width) * c.height * 3);
}

// Six bytes, exactly the raster of the 2 by 1 image most cases describe.
const std::string kRaster = "abcdef";

// An octal escape takes at most three digits, so "2\0003" is a 2, a NUL and a 3: one word, whose
// number is 2. In "255\0ab cdefgh" the word runs on to the space, the space is dropped, and the
// raster starts at c. The longest number has 254 zeros and a 2, which is 255 characters.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadPpmGoodHeader,
    ::testing::Values(
        GoodHeader{"Canonical", "P6\n2 1\n255\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"CommentsBeforeTheMagicAndBetweenTokens",
                   "# made by hand\nP6\n# size\n2 1\n#depth\n# again\n255\n" + kRaster, 2, 1,
                   kRaster},
        GoodHeader{"EveryKindOfWhitespace", "P6\t \v2\f1\r255\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"HashGluedToTheWidth", "P6\n2#x 1\n255\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"MagicWithMoreCharacters", "P61 2 1 255\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"SignAndLeadingZeros", "P6 +002 0001 0255\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"NumberWith255Characters", "P6 " + std::string(254, '0') + "2 1 255\n" + kRaster,
                   2, 1, kRaster},
        GoodHeader{"MaxValueZero", "P6 2 1 0\n\xff\x80\x01\x02\x03\x04"s, 2, 1,
                   "\xff\x80\x01\x02\x03\x04"s},
        GoodHeader{"MaxValueNegative", "P6 2 1 -1\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"MaxValueNotANumber", "P6 2 1 deep\n" + kRaster, 2, 1, kRaster},
        GoodHeader{"MaxValue15LeavesSamplesUnscaled", "P6 2 1 15\n\x0f\xff\x00\x10\x80\x07"s, 2, 1,
                   "\x0f\xff\x00\x10\x80\x07"s},
        // The CR is the discarded character, so the LF becomes the first raster byte.
        GoodHeader{"CarriageReturnLineFeed", "P6\r\n2 1\r\n255\r\n" + kRaster, 2, 1, "\nabcde"},
        // Only whitespace ends a word: a NUL ends the number's digits but not the word.
        GoodHeader{"NulInsideAWord", "P6\0x 2\0003 1 255\n"s + kRaster, 2, 1, kRaster},
        GoodHeader{"NulAfterTheMaxValueJoinsItsWord", "P6 2 1 255\0ab cdefgh"s, 2, 1, "cdefgh"},
        GoodHeader{"EndOfFileInsideTheHeader", "P6 2", 2, 0, ""},
        GoodHeader{"NoRasterAfterTheHeader", "P6 1 1 255", 1, 1, "\0\0\0"s}),
    [](const ::testing::TestParamInfo<GoodHeader>& info) { return info.param.name; });

struct BadHeader {
    const char* name;
    std::string file;
    // Searched for within the reason, so the cases need not repeat the whole message.
    const char* reason;  // part of the image_error's reason
};

void PrintTo(const BadHeader& c, std::ostream* os) { *os << c.name; }

class ReadPpmBadHeader : public ::testing::TestWithParam<BadHeader> {};

TEST_P(ReadPpmBadHeader, ThrowsImageErrorSayingWhy) {
    const BadHeader& c = GetParam();
    MemoryStream in(c.file);
    try {
        std::unique_ptr<ImageRgb> image(ReadPpm(in.get()));
        FAIL() << "read a " << image->width << "x" << image->height << " image";
    } catch (const image_error& error) {
        EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.reason();
    }
}

// One character beyond the limit after the #. It ends with a newline, so its length is the only
// thing wrong with it.
const std::string kLongComment = "#" + std::string(kPnmTokenLength + 1, 'c') + "\n";

// The number cases lie just outside int32_t: 2147483648 is one above its largest value and
// -2147483649 one below its smallest. "P 6" fails because the space ends the word after P. A
// comment cut off by the end of the file is refused, although one that ends in a newline there
// only gives an empty token.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadPpmBadHeader,
    ::testing::Values(
        BadHeader{"AsciiMagic", "P3 2 1 255\n1 2 3 4 5 6", "magic number is not P6"},
        BadHeader{"LowerCaseMagic", "p6 2 1 255\n" + kRaster, "magic number is not P6"},
        BadHeader{"OneCharacterMagic", "P 6 2 1 255\n" + kRaster, "magic number is not P6"},
        BadHeader{"EmptyFile", "", "magic number is not P6"},
        BadHeader{"OnlyAComment", "# nothing else\n", "magic number is not P6"},
        BadHeader{"MaxValue256", "P6 2 1 256\n" + kRaster, "maximum value 256 is above 255"},
        BadHeader{"WidthPast32Bits", "P6 2147483648 1 255\n", "width 2147483648 is outside"},
        BadHeader{"HeightPast32Bits", "P6 1 -2147483649 255\n", "height -2147483649 is outside"},
        BadHeader{"MaxValuePast32Bits", "P6 1 1 99999999999999999999999\n",
                  "maximum value 99999999999999999999999 is outside"},
        BadHeader{"CommentOf256Characters", "P6\n" + kLongComment + "2 1 255\n" + kRaster,
                  "comment longer than 255 characters"},
        BadHeader{"CommentBeforeTheMagicOf256Characters", kLongComment + "P6 2 1 255\n",
                  "comment longer than 255 characters"},
        BadHeader{"CommentReachingTheEndOfTheFile", "P6 2 1\n# no line end",
                  "comment runs to the end of the file"},
        BadHeader{"WordOf256Characters", "P6 " + std::string(kPnmTokenLength + 1, '7') + " 1 255\n",
                  "word longer than 255 characters"}),
    [](const ::testing::TestParamInfo<BadHeader>& info) { return info.param.name; });

TEST(ReadPpm, PassesHeaderNumbersAtThe32BitLimitsToTheSizeCheck) {
    // A type local to this test, so catching it proves that the exception came from the callback
    // and passed through ReadPpm unchanged.
    struct Refused {};
    MemoryStream in("P6 2147483647 -2147483648 255\n");
    int32_t width = 0;
    int32_t height = 0;
    // Throwing from the check stops ReadPpm before it goes on with a size like this one.
    auto record = [&](int32_t w, int32_t h) {
        width = w;
        height = h;
        throw Refused();
    };
    EXPECT_THROW(ReadPpm(in.get(), record), Refused);
    EXPECT_EQ(width, INT32_MAX);
    EXPECT_EQ(height, INT32_MIN);
}

// A maximum of 256 is refused first, so a size check may assume that the maximum was already
// accepted.
TEST(ReadPpm, SizeCheckRunsAfterTheMaxValueTest) {
    MemoryStream in("P6 2 1 256\n");
    bool checked = false;
    EXPECT_THROW(ReadPpm(in.get(), [&](int32_t, int32_t) { checked = true; }), image_error);
    EXPECT_FALSE(checked);
}

// Of the 18 bytes needed only 10 arrive. The first row takes 3 * 3 = 9, so the tenth is the first
// byte of row 1, and the remaining 8 must be zero.
TEST(ReadPpm, TruncatedRasterFillsWhatArrivedAndLeavesTheRestBlack) {
    std::string raster = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a";
    MemoryStream in("P6\n3 2\n255\n" + raster);
    RasterCount count;
    std::unique_ptr<ImageRgb> image(ReadPpm(in.get(), nullptr, &count));
    EXPECT_EQ(Block(*image), raster + std::string(8, '\0'));
    EXPECT_EQ(image->rows[1][0], 0x0a);  // the red sample of the fourth pixel
    EXPECT_EQ(count.read, 10);
    EXPECT_EQ(count.expected, 18);
}

// The stream holds 23 bytes after the header, but the reader stops at the 18 that 3 * 2 pixels
// need and does not count or report the rest.
TEST(ReadPpm, IgnoresBytesAfterTheRaster) {
    std::string raster = "ABCDEFGHIJKLMNOPQR";
    MemoryStream in("P6\n3 2\n255\n" + raster + "tail\n");
    RasterCount count;
    std::unique_ptr<ImageRgb> image(ReadPpm(in.get(), nullptr, &count));
    EXPECT_EQ(Block(*image), raster);
    EXPECT_EQ(count.read, 18);
    EXPECT_EQ(count.expected, 18);
}

class PpmFile : public ::testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(PpmFile, LoadThenSaveKeepsTheCanonicalFileByteForByte) {
    // The raster includes NUL, newline, carriage return, tab and space, so skipping white space or
    // translating line ends anywhere between load and save would change the file. The s suffix
    // keeps the NUL from ending the string.
    std::string file =
        "P6\n3 2\n255\n"
        "\x00\x01\x02\x10\x20\x30\xff\xfe\xfd\n\r\t abcde"s;
    WriteFile(dir_.File("in.ppm"), file);
    std::unique_ptr<ImageRgb> image(LoadPpm(dir_.File("in.ppm")));
    std::string reason;
    ASSERT_TRUE(SavePpm(*image, dir_.File("out.ppm"), &reason)) << reason;
    EXPECT_EQ(ReadFile(dir_.File("out.ppm")), file);
}

// The comments, the spacing and the maximum of 15 are not kept: the saved header is in the
// canonical form with 255. The samples are written as they were read, without scaling.
TEST_F(PpmFile, SaveWritesItsOwnHeaderWhateverTheInputSpacing) {
    std::string raster = "ABCDEFGHIJKLMNOPQR";
    WriteFile(dir_.File("in.ppm"), "# hand made\nP6 \t3\n# two rows\n  2 15\n" + raster);
    std::unique_ptr<ImageRgb> image(LoadPpm(dir_.File("in.ppm")));
    std::string reason;
    ASSERT_TRUE(SavePpm(*image, dir_.File("out.ppm"), &reason)) << reason;
    EXPECT_EQ(ReadFile(dir_.File("out.ppm")), "P6\n3 2\n255\n" + raster);
}

TEST_F(PpmFile, SaveOfAnEmptyImageWritesTheHeaderAlone) {
    ImageRgb empty(0, 0);
    std::string reason;
    ASSERT_TRUE(SavePpm(empty, dir_.File("empty.ppm"), &reason)) << reason;
    EXPECT_EQ(ReadFile(dir_.File("empty.ppm")), "P6\n0 0\n255\n");
}

TEST_F(PpmFile, SaveTruncatesALongerExistingFile) {
    WriteFile(dir_.File("out.ppm"), std::string(1000, 'x'));
    ImageRgb image(1, 1);
    // Only the first sample is set. The two zero bytes expected in the file show that a new
    // ImageRgb starts out black.
    image.data[0] = 'r';
    std::string reason;
    ASSERT_TRUE(SavePpm(image, dir_.File("out.ppm"), &reason)) << reason;
    EXPECT_EQ(ReadFile(dir_.File("out.ppm")), "P6\n1 1\n255\nr\0\0"s);
}

TEST_F(PpmFile, LoadReportsAFileThatCannotBeOpenedWithTheSystemsReason) {
    struct Case {
        std::string path;
        const char* reason;
    };
    // On Linux, fopen in read mode accepts a directory and only the first read fails with EISDIR,
    // so the second case needs more than a check that the open succeeded.
    const Case cases[] = {{dir_.File("missing.ppm"), "cannot open: No such file or directory"},
                          {dir_.path(), "cannot open: Is a directory"}};
    for (const Case& c : cases) {
        try {
            // LoadPpm hands over ownership, so the delete frees the image if the load succeeds
            // against expectation.
            delete LoadPpm(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const image_error& error) {
            EXPECT_EQ(error.reason(), c.reason) << c.path;
        }
    }
}

TEST_F(PpmFile, LoadReportsAFileWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // The content is a valid image, so the missing permission is the only thing that can make the
    // load fail.
    WriteFile(dir_.File("locked.ppm"), "P6 1 1 255\nabc");
    ASSERT_EQ(::chmod(dir_.File("locked.ppm").c_str(), 0), 0);
    try {
        delete LoadPpm(dir_.File("locked.ppm"));
        ADD_FAILURE() << "the locked file was read";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "cannot open: Permission denied");
    }
}

TEST_F(PpmFile, SaveIntoAMissingFolderFailsWithTheReasonAndCreatesNothing) {
    ImageRgb image(2, 2);
    std::string path = dir_.File("no/such/folder/out.ppm");
    std::string reason;
    EXPECT_FALSE(SavePpm(image, path, &reason));
    EXPECT_EQ(reason, "cannot create: No such file or directory");
    // The reason is optional: a caller that needs only the result may pass null, and the failure
    // is still reported.
    EXPECT_FALSE(SavePpm(image, path, nullptr));
    // Looks at the topmost missing folder, which would exist if any part of the path had been
    // created.
    EXPECT_FALSE(PathExists(dir_.File("no")));
}

TEST(PpmDevice, SaveToAFullDeviceFailsAndLeavesTheDeviceInPlace) {
    struct stat before;
    if (::stat("/dev/full", &before) != 0) GTEST_SKIP() << "no /dev/full";
    ImageRgb image(4, 4);
    std::string reason;
    EXPECT_FALSE(SavePpm(image, "/dev/full", &reason));
    EXPECT_EQ(reason, "cannot write: No space left on device");
    struct stat after;
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    // A failed save removes a regular file it leaves half written. A device must be spared, since
    // a process with enough rights, such as root, could really delete /dev/full.
    EXPECT_TRUE(S_ISCHR(after.st_mode));
}

// Saves `image` in a process whose files may not grow past `limit` bytes, where a write beyond
// fails with EFBIG instead of raising SIGXFSZ. Ends the process with status 0 when SavePpm
// failed for that reason. (Standard error is a file too, under the same limit.)
[[noreturn]] void SaveWithFileSizeLimit(const ImageRgb& image, const std::string& path,
                                        rlim_t limit) {
    // Sets the soft and the hard limit. An unprivileged process cannot raise the hard limit again,
    // so this may only run in a process that is about to end.
    struct rlimit fileSize = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    std::signal(SIGXFSZ, SIG_IGN);
    std::string reason;
    bool saved = SavePpm(image, path, &reason);
    // Status 1 covers both a save that succeeded and one that failed for another reason, so the
    // parent's check for 0 accepts only the expected failure.
    std::exit(!saved && reason == "cannot write: File too large" ? 0 : 1);
}

// The file would need 11 + 3 * 2 * 3 = 29 bytes, so with a limit of 11 the write fails partway.
// EXPECT_EXIT runs the save in a child process, which keeps the limit and the exit away from the
// other tests.
TEST_F(PpmFile, SaveRemovesARegularFileLeftHalfWritten) {
    std::string path = dir_.File("half.ppm");
    ImageRgb image(3, 2);
    // The 11-byte header fits, the raster does not.
    EXPECT_EXIT(SaveWithFileSizeLimit(image, path, 11), ::testing::ExitedWithCode(0), "");
    // Checked in the parent: what the child did to the file system outlasts it, unlike its limit
    // and its signal setting.
    EXPECT_FALSE(PathExists(path));
}

}  // namespace
}  // namespace tarvel
