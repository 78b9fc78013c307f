// The named command-line form: `tarvel [options] INPUT OUTPUT`.
//
// Options begin with "--" and take their value as the next argument or after "=" (`--k 300`,
// `--k=300`); "-h" and "-V" are --help and --version. Any other word that begins with "-" (but
// "-" alone, standard input or output) is taken for an option too, and refused, so that a
// mistyped option never becomes a file name; "--" alone ends the options, so that a file name may
// begin with "-". Parsing is strict: an unknown option, a missing value or a value given to a
// switch is a usage error
// (status 1), and a value that is not wholly of the accepted kind is a parameter error
// (status 2). The segmentation parameters are converted exactly as the nine-argument form converts
// its arguments, so the same values give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/engine.h"
#include "driver/arguments.h"
#include "tarvel/tarvel.h"

namespace tarvel {

enum class ColourSpace { kAsInput, kGray, kColour };

struct NamedOptions {
    // The parameters and the two files as the nine-argument form holds them, from the library's
    // defaults; the colour is decided once the input is read, from `space`.
    Arguments run{ParametersFor(Options{}, true), "", ""};
    ColourSpace space = ColourSpace::kAsInput;
    Paint paint = Paint::kIndex;
    bool formatGiven = false;  // --format names the picture's format; else OUTPUT's extension
    FileFormat format = FileFormat::kPpm;
    int quality = kDefaultJpegQuality;  // of a JPEG picture, 1..100
    std::string labels;                 // empty: no label map
    int labelBits = 0;  // bits a label: 16 or 32, or 0 for the label map format's own
    std::string stats;  // empty: no statistics; "-": standard output
    bool quiet = false;
    bool inPlace = false;  // OUTPUT may be the input, replaced once the picture is complete
    std::string threads;   // a whole number, 0 for every processor; empty: as OMP_NUM_THREADS says
    int64_t memory = 0;    // bytes the run may take (Options::memory); 0: what the machine offers
    std::string scratch;   // the scratch folder's parent (Options::scratch); empty: TMPDIR, /tmp
    Decoding decoding;    // --alpha, --background, --no-auto-orient
    bool backgroundGiven = false;
    bool help = false;
    bool version = false;
    std::string sigmaText = "0.5";  // as given, for messages
};

// An argument list the named form refuses: the exit status and the line for standard error.
struct OptionError {
    int status;
    std::string message;
    bool withUsage = false;  // the named form's short usage follows the line
};

// Whether argv[1] .. argv[argc - 1] is meant for the named form: some argument begins with "--",
// or there are no arguments or exactly two, or any count but nine whose first is not a number (a
// forgotten OUTPUT, three file names). Nine, or a list that begins with a number (the sigma of a
// nine-argument list that is one short or one long, a negative one too) is the nine-argument
// form's, whatever its other words begin with.
bool IsNamedForm(int argc, const char* const* argv);

// Parses argv[1] .. argv[argc - 1]. Throws OptionError. With --help or --version the rest of the
// list is not checked for INPUT and OUTPUT.
NamedOptions ParseNamedOptions(int argc, const char* const* argv);

// The --help text: every option with its default.
std::string NamedHelpText(const char* program);

}  // namespace tarvel
