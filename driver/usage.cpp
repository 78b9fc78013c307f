/*
 * Builds the usage texts as strings and prints nothing, which leaves the choice of stream to the
 * caller. The nine-argument form has a text of its own, while both texts of the named form start
 * from one shared synopsis.
 */
#include "driver/usage.h"

namespace tarvel {

// The blanks before some line ends are part of the text.
std::string UsageText(const char* program) {
    // The program name must not be null, since it is appended as a C string. It appears in the
    // first line only; the example keeps its fixed name.
    return std::string("usage: ") + program +
           " sigma k min input output doPreprocess doPostprocess sort isRgb\n"
           "   sigma:  float, parameter of gauss filter \n"
           "   k:      integer, controlls merging \n"
           "   min:    minimum area of segments (postporcess) \n"
           "   input:  portable pixelmap (uncompressed) \n"
           "   output: portable pixelmap (uncompressed)\n"
           "   doPreprocess: 0 - without preprocess,  1 - with preprocess\n"
           "   doPostprocess: 0 - without postprocess,  1 - with postprocess\n"
           "   sort: s   - std::sort\n"
           "   sort: csf - counting sort, bin index truncated, one thread (also any other token)\n"
           "   sort: csr - counting sort, bin index rounded, one thread\n"
           "   isRgb: 1 - RGB image, 0 - Gray-level (8 bit) images.\n"
           "example: tarvel.exe 0.5 500 20 dragon.ppm dragonOut.ppm 1 1 csr 1 \n";
}

namespace {

// Has no newline, because NamedUsageText continues the same line and NoArgumentsText ends it.
const char kNamedSynopsis[] = "usage: tarvel [options] INPUT OUTPUT";

}  // namespace

std::string NamedUsageText() { return std::string(kNamedSynopsis) + "; see tarvel --help\n"; }

std::string NoArgumentsText() {
    return std::string(kNamedSynopsis) + "\n" + kNamedSummary +
           "\n"
           "Every option is in tarvel --help, the whole manual in man tarvel.\n";
}

}  // namespace tarvel
