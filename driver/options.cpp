/*
 * Turns a named-form argument list into a NamedOptions by way of a table of rules.
 * ParseNamedOptions splits an option into name and value, FindRule looks the name up in Rules(),
 * and the rule's apply converts the value and stores it. A refusal is thrown as an OptionError:
 * kExitUsage for a malformed list, kExitBadInput for a value of the wrong kind. IsNamedForm is
 * asked beforehand which of the two command-line forms a list belongs to. A new option needs a
 * rule in Rules() and, separately, its lines in NamedHelpText.
 */
#include "driver/options.h"

#include <cmath>
#include <cstring>
#include <functional>

#include "driver/run.h"
#include "driver/usage.h"
#include "platform/printed_name.h"

namespace tarvel {
namespace {

// Does not return: callers such as ParseNamedOptions go on to use what they have just tested, for
// example a rule pointer, without a branch of their own.
void UsageError(const std::string& what) {
    throw OptionError{kExitUsage, what + "; see tarvel --help"};
}

// Does not return either, so a converted number is used after the call without a second test. The
// message for a quality of 0 reads "--quality 0: expected a whole number from 1 to 100".
void BadValue(const std::string& option, const std::string& value, const std::string& accepted) {
    throw OptionError{kExitBadInput, option + " " + value + ": expected " + accepted};
}

// What the option table accepts for the library's parameter `name`, in its words.
std::string Accepted(const char* name) {
    // The table holds names without the leading dashes, so `name` is "sigma", not "--sigma".
    for (const OptionInfo& option : OptionTable()) {
        if (std::strcmp(option.name, name) == 0) return option.range;
    }
    // A name missing from the table is no error here; the refusal would then end in "expected "
    // with nothing after it.
    return "";
}

// A file name given to `option`; an empty one names no file and is refused.
std::string FileName(const std::string& option, const std::string& value) {
    // "--labels=" arrives here as an empty value. In NamedOptions an empty file name means that
    // the output is not wanted, so storing it would silently drop what was asked for.
    if (value.empty()) UsageError(option + " needs a file name, not an empty one");
    return value;
}

// A finite decimal number of at least 0, converted as the nine-argument form converts it.
float NonNegativeNumber(const char* name, const std::string& value) {
    float number = 0.0f;
    // Both range tests are needed: a NaN passes `number < 0.0f`, because every ordered comparison
    // with it is false, and so does positive infinity. Zero itself is accepted.
    if (!ParseWholeFloat(value.c_str(), &number) || !std::isfinite(number) || number < 0.0f) {
        BadValue(std::string("--") + name, value, Accepted(name));
    }
    return number;
}

// `least` is itself accepted: with 0, "0" passes and "-1" is refused. No upper limit is tested
// here beyond what ParseWholeInt takes.
int32_t WholeNumberFrom(const char* name, const std::string& value, int32_t least) {
    int32_t number = 0;
    if (!ParseWholeInt(value.c_str(), &number) || number < least) {
        BadValue(std::string("--") + name, value, Accepted(name));
    }
    return number;
}

// The value among `names`, at its index; anything else is refused with the list of names.
int OneOf(const std::string& option, const std::string& value,
          const std::vector<std::string>& names) {
    // The comparison is of text, not of numbers, so for the names 16 and 32 a value of "016" is
    // refused.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (value == names[i]) return static_cast<int>(i);
    }
    std::string accepted;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first name gets no separator, the last one " or " and those between ", ": two names
        // give "drop or flatten", three would give "a, b or c".
        accepted += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    BadValue(option, value, accepted);
    // Not reached, as BadValue throws; it only gives the function a value on this path.
    return 0;
}

// A colour as --background takes it: "R,G,B" of whole numbers 0..255, or "#rrggbb".
void ParseColour(const std::string& value, uint8_t* rgb) {
    const char* accepted =
        "a colour R,G,B of whole numbers 0 to 255, such as 255,255,255, or "
        "#rrggbb, such as #ffffff";
    // The digits are checked before std::stoi sees them, because stoi would itself accept a sign
    // or leading space, as in "+f", and would throw an exception of its own on a pair with no
    // digit.
    if (value.size() == 7 && value[0] == '#' &&
        value.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
        for (int c = 0; c < 3; ++c) {
            // The pairs start at characters 1, 3 and 5: "#ff8000" gives 255, 128 and 0.
            rgb[c] = static_cast<uint8_t>(std::stoi(value.substr(1 + 2 * c, 2), nullptr, 16));
        }
        return;
    }
    std::size_t start = 0;
    for (int c = 0; c < 3; ++c) {
        // The first two samples end at the next comma and the third takes all that is left.
        // "10,20" fails at the second sample, where no comma is found, and "1,2,3,4" fails at the
        // third, whose text is "3,4".
        const std::size_t end = c < 2 ? value.find(',', start) : value.size();
        int32_t sample = -1;
        if (end == std::string::npos ||
            !ParseWholeInt(value.substr(start, end - start).c_str(), &sample) || sample < 0 ||
            sample > 255) {
            BadValue("--background", value, accepted);
        }
        // Samples are stored as they are read, so a refusal at a later one leaves `rgb` partly
        // written. The exception abandons the NamedOptions being filled, so nobody sees that.
        rgb[c] = static_cast<uint8_t>(sample);
        start = end + 1;
    }
}

// One option of the command line. `name` includes its dashes; `takesValue` decides whether the
// parser looks for a value at all; `apply` gets an empty string when it is false.
struct OptionRule {
    const char* name;
    bool takesValue;
    std::function<void(NamedOptions*, const std::string& value)> apply;
};

// Built at the first call and not changed after that, which lets FindRule hand out pointers into
// it. Rules are applied in the order of the command line and overwrite what they set, so the last
// of a repeated option wins, as does the later of --gray and --colour.
const std::vector<OptionRule>& Rules() {
    static const std::vector<OptionRule> rules = {
        {"--sigma", true,
         [](NamedOptions* o, const std::string& v) {
             o->run.sigma = NonNegativeNumber("sigma", v);
             o->sigmaText = v;
         }},
        {"--k", true,
         [](NamedOptions* o, const std::string& v) { o->run.k = NonNegativeNumber("k", v); }},
        {"--min", true,
         [](NamedOptions* o, const std::string& v) { o->run.min = WholeNumberFrom("min", v, 0); }},
        {"--no-smooth", false, [](NamedOptions* o, const std::string&) { o->run.smooth = false; }},
        {"--no-merge", false, [](NamedOptions* o, const std::string&) { o->run.merge = false; }},
        {"--sort", true,
         [](NamedOptions* o, const std::string& v) {
             try {
                 // Called only for the exception it throws on an unknown name; its result is
                 // dropped, because the run's parameters hold the sort as text. The exception is
                 // turned into an OptionError, the type ParseNamedOptions promises its callers.
                 SortNamed(v);
             } catch (const invalid_argument& error) {
                 throw OptionError{kExitBadInput, error.Describe("--sort", v)};
             }
             o->run.sort = v;
         }},
        {"--gray", false,
         [](NamedOptions* o, const std::string&) { o->space = ColourSpace::kGray; }},
        {"--colour", false,
         [](NamedOptions* o, const std::string&) { o->space = ColourSpace::kColour; }},
        {"--labels", true,
         [](NamedOptions* o, const std::string& v) { o->labels = FileName("--labels", v); }},
        {"--paint", true,
         [](NamedOptions* o, const std::string& v) {
             try {
                 o->paint = PaintNamed(v);
             } catch (const invalid_argument& error) {
                 throw OptionError{kExitBadInput, error.Describe("--paint", v)};
             }
         }},
        {"--format", true,
         [](NamedOptions* o, const std::string& v) {
             try {
                 o->format = PictureFormatNamed(v);
             } catch (const invalid_argument& error) {
                 throw OptionError{kExitBadInput, error.Describe("--format", v)};
             }
             // The format alone cannot show that it was asked for, since kPpm is also its initial
             // value. ChoosePictureFormat reads this flag to decide whether OUTPUT's extension
             // counts.
             o->formatGiven = true;
         }},
        {"--quality", true,
         [](NamedOptions* o, const std::string& v) {
             // The number is parsed straight into the options, so a value out of range such as 101
             // is already stored when it is refused; BadValue's exception discards it with the
             // rest.
             if (!ParseWholeInt(v.c_str(), &o->quality) || o->quality < 1 || o->quality > 100) {
                 BadValue("--quality", v, "a whole number from 1 to 100");
             }
         }},
        {"--label-bits", true,
         [](NamedOptions* o, const std::string& v) {
             // Index 0 is "16". Without this option labelBits stays 0, which leaves the width to
             // the label map's format.
             o->labelBits = OneOf("--label-bits", v, {"16", "32"}) == 0 ? 16 : 32;
         }},
        {"--stats", true,
         [](NamedOptions* o, const std::string& v) { o->stats = FileName("--stats", v); }},
        {"--quiet", false, [](NamedOptions* o, const std::string&) { o->quiet = true; }},
        {"--in-place", false, [](NamedOptions* o, const std::string&) { o->inPlace = true; }},
        {"--threads", true,
         [](NamedOptions* o, const std::string& v) {
             // Only the check is wanted here. The text is what is kept, so that an empty string
             // can still mean that no thread count was given, as distinct from "0" for every
             // processor.
             WholeNumberFrom("threads", v, 0);
             o->threads = v;
         }},
        {"--memory", true,
         [](NamedOptions* o, const std::string& v) {
             try {
                 o->memory = MemorySizeNamed(v);
             } catch (const invalid_argument& error) {
                 throw OptionError{kExitBadInput, error.Describe("--memory", v)};
             }
         }},
        {"--scratch", true,
         [](NamedOptions* o, const std::string& v) {
             // An empty scratch name stands for the default folder in NamedOptions, so an empty
             // value must not be stored as if it were a choice.
             if (v.empty()) UsageError("--scratch needs a folder, not an empty name");
             o->scratch = v;
         }},
        {"--alpha", true,
         [](NamedOptions* o, const std::string& v) {
             // Index 0 is "drop"; the order of the names in the list and the two outcomes must
             // stay in step.
             o->decoding.alpha =
                 OneOf("--alpha", v, {"drop", "flatten"}) == 0 ? Alpha::kDrop : Alpha::kFlatten;
         }},
        {"--background", true,
         [](NamedOptions* o, const std::string& v) {
             ParseColour(v, o->decoding.background);
             // Recorded rather than judged at once, because --alpha flatten may still follow on
             // the command line; RefuseLoneBackground decides after the last option.
             o->backgroundGiven = true;
         }},
        {"--no-auto-orient", false,
         [](NamedOptions* o, const std::string&) { o->decoding.autoOrient = false; }},
        {"--help", false, [](NamedOptions* o, const std::string&) { o->help = true; }},
        {"--version", false, [](NamedOptions* o, const std::string&) { o->version = true; }},
    };
    return rules;
}

// The one-letter spellings of options, as the command-line tools have them.
const char* LongName(const std::string& name) {
    // These spellings are matched whole. Any other single-dash word gets nullptr here and, having
    // no rule of its own, ends as an unknown option.
    if (name == "-h") return "--help";
    if (name == "-V") return "--version";
    return nullptr;
}

// Returns the rule for a full option name or a one-letter spelling, or nullptr. Names must match
// completely: "--sig" does not find --sigma.
const OptionRule* FindRule(const std::string& name) {
    const char* longName = LongName(name);
    for (const OptionRule& rule : Rules()) {
        // `longName` is null for all but the one-letter spellings, and std::strcmp must not be
        // given a null pointer.
        if (name == rule.name || (longName && std::strcmp(longName, rule.name) == 0)) return &rule;
    }
    return nullptr;
}

// True for "--" alone as well, but not for "-5" or "-". ParseNamedOptions relies on this to let a
// negative number through as a value, so that the rule can refuse it with its accepted range.
bool IsLongOption(const char* argument) { return std::strncmp(argument, "--", 2) == 0; }

// A word the named form reads as an option: it begins with "-" and is not "-" alone, which names
// standard input or output.
bool IsOption(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

// A background means something only to --alpha flatten.
void RefuseLoneBackground(const NamedOptions& options) {
    // Looks at the final state of the options, so it must run after the whole list is read; the
    // order of --alpha and --background then makes no difference.
    if (!options.backgroundGiven || options.decoding.alpha == Alpha::kFlatten) return;
    UsageError(
        "--background is the colour --alpha flatten puts transparent pixels on; give "
        "--alpha flatten with it");
}

}  // namespace

// The order of the tests matters. The scan for "--" comes first, so that even a list of nine
// arguments is the named form's when one of them begins that way; the counts come next, and the
// first argument is examined only when they have not settled it.
bool IsNamedForm(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (IsLongOption(argv[i])) return true;
    }
    // argc counts the program's name too, so 1 means no arguments and 3 means two.
    if (argc == 1 || argc == 3) return true;
    // Decided before the first argument is parsed, so a full nine-argument list with a mistyped
    // sigma stays with the nine-argument form.
    if (argc == kArgumentCount + 1) return false;
    float sigma = 0.0f;
    // "a.png b.png c.png" is the named form's, which then reports three file names, while "0.5 500
    // 20" is a nine-argument list cut short.
    return !ParseWholeFloat(argv[1], &sigma);
}

// Reads the list once from left to right. Options take effect as they are met, while file names
// are collected and judged only at the end, so the two may be mixed in any order. The first fault
// found is the one reported.
NamedOptions ParseNamedOptions(int argc, const char* const* argv) {
    NamedOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // After "--" every word is a file name, even another "--".
        if (optionsEnded || !IsOption(argv[i])) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Only the first "=" separates name and value, so "--labels=a=b.npy" names the file
        // "a=b.npy". Without one, `equals` is npos and substr takes the whole word as the name.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const OptionRule* rule = FindRule(name);
        if (rule == nullptr) UsageError("unknown option " + PrintedName(name));
        std::string value;
        // The "=" itself counts as giving a value: "--quiet=" is refused although nothing follows
        // it, and "--k=" hands an empty value to its rule.
        if (equals != std::string::npos) {
            if (!rule->takesValue) UsageError("option " + name + " takes no value");
            value = argument.substr(equals + 1);
        } else if (rule->takesValue) {
            // A following word that begins with "--" is read as the next option and not as the
            // value, so "--k --quiet" reports a missing value. A value that does begin with "--"
            // can be given after "=".
            if (i + 1 == argc || IsLongOption(argv[i + 1]))
                UsageError("option " + name + " needs a value");
            // Advancing `i` uses the word up, so the loop does not read it again as an option or a
            // file name; "--stats -" works this way.
            value = argv[++i];
        }
        rule->apply(&options, value);
        // Stops at the first --help or --version. Faults before it have already been thrown, words
        // after it are not read, and run.input and run.output stay empty, so a caller must test
        // these two flags before using the files.
        if (options.help || options.version) return options;
    }
    // INPUT and OUTPUT are told apart by position alone, so any other count is refused as a whole.
    // The final `true` is OptionError::withUsage.
    if (positional.size() != 2) {
        throw OptionError{kExitUsage,
                          "expected INPUT and OUTPUT, got " + std::to_string(positional.size()) +
                              (positional.size() == 1 ? " file name" : " file names"),
                          true};
    }
    RefuseLoneBackground(options);
    // An argument can be present and still empty, as when an unset shell variable is quoted, so
    // the count of two does not rule out an empty name.
    options.run.input = FileName("INPUT", positional[0]);
    options.run.output = FileName("OUTPUT", positional[1]);
    return options;
}

// The defaults and accepted names in the text are typed by hand, not taken from Rules() or
// NamedOptions: a change to a rule, or to a default such as the JPEG quality of 95, has to be
// repeated here.
std::string NamedHelpText(const char* program) {
    return std::string("usage: ") + program + " [options] INPUT OUTPUT\n" + kNamedSummary +
           "\n"
           "INPUT is read by its content: PNG, JPEG, TIFF (its first page only) or PNM (P2, P3,\n"
           "P5, P6), up to 16 bits a sample, scaled to 0..255, and turned as its Exif or TIFF\n"
           "orientation says. \"-\" reads standard input. OUTPUT \"-\" writes the picture to\n"
           "standard output, and the stage lines go to standard error. Every other word that\n"
           "begins with \"-\" is an option; \"--\" ends the options, so that a file name may\n"
           "begin with \"-\".\n"
           "\n"
           "Input:\n"
           "  --alpha drop|flatten\n"
           "                    what is done with alpha that is not fully opaque: drop it and\n"
           "                    keep the colours as stored, or flatten the colours onto the\n"
           "                    background, round((c*a + b*(255-a))/255) on 8-bit values;\n"
           "                    either is warned about (default drop)\n"
           "  --background R,G,B|#rrggbb\n"
           "                    the colour --alpha flatten puts pixels on (default 0,0,0)\n"
           "  --no-auto-orient  keep the stored order of a photograph whose Exif or TIFF\n"
           "                    orientation says it is turned (default: turn it as viewers do)\n"
           "\n"
           "Segmentation:\n"
           "  --sigma S         width of the Gaussian smoothing first (default 0.5)\n"
           "  --k K             merge constant: larger mostly gives fewer, larger regions,\n"
           "                    not at every step (see man tarvel) (default 500)\n"
           "  --min N           merge regions of fewer than N pixels into a neighbour (default "
           "20)\n"
           "  --no-smooth       do not smooth first (default: smooth)\n"
           "  --no-merge        do not merge small regions (default: merge)\n"
           "  --sort s|csr|csf  edge sort: comparison, counting with rounded or truncated bins\n"
           "                    (default csr)\n"
           "  --gray            segment the luminance (default for a gray input)\n"
           "  --colour          segment the colours (default for a colour input)\n"
           "Outputs:\n"
           "  --paint index|mean|boundaries|random\n"
           "                    the picture: colours from each region's index, each region's mean\n"
           "                    colour, the input with region boundaries in red 255,0,0, or a\n"
           "                    vivid colour from each region's label (default index)\n"
           "  --format png|jpeg|tiff|ppm\n"
           "                    the picture's format whatever OUTPUT's name, also by the other\n"
           "                    extensions' names jpg, tif and pnm (default: by its\n"
           "                    extension: .png, .jpg/.jpeg, .tif/.tiff, .ppm/.pnm; PPM for\n"
           "                    a name without one or \"-\"; any other one is refused)\n"
           "  --quality Q       quality of a JPEG picture, 1 to 100 (default 95)\n"
           "  --labels FILE     label map: regions numbered 0..n-1 in the raster order of their\n"
           "                    first pixel; FILE.npy int32, FILE.tif or .tiff unsigned 32-bit,\n"
           "                    FILE.pgm or FILE.png 16-bit (at most 65535 regions)\n"
           "                    (default: none)\n"
           "  --label-bits 16|32\n"
           "                    bits a label in a TIFF label map (default 32; 16 holds at most\n"
           "                    65535 regions)\n"
           "  --stats FILE      size, bounding box and mean colour of every region as JSON;\n"
           "                    \"-\" for standard output (default: none)\n"
           "  --quiet           no stage lines and no region count (default: print them)\n"
           "  --in-place        let OUTPUT be INPUT, replaced once the picture is complete\n"
           "                    (default: an output that is the input is refused)\n"
           "  --threads N       threads to run, 0 for every processor (default: OMP_NUM_THREADS,\n"
           "                    else every processor)\n"
           "  --memory SIZE     memory the run may take, such as 512M or 16G (K, M, G, T: powers\n"
           "                    of 1024); a run that needs more goes out of core, tile by tile\n"
           "                    through a scratch folder, to the same output; one that cannot\n"
           "                    (too little even so, or --sort s) is refused with status 4\n"
           "                    before anything is read past the header (default: what the\n"
           "                    machine offers)\n"
           "  --scratch DIR     where a run out of core keeps its scratch folder, removed when\n"
           "                    it ends (default: TMPDIR, else /tmp)\n"
           "  --help (-h)       this text\n"
           "  --version (-V)    the version\n"
           "\n"
           "Exit status: 0 done, 1 usage error, 2 unusable input or parameter, 3 an output not\n"
           "written, 4 not enough memory.\n"
           "The nine-argument form, tarvel sigma k min input output doPreprocess doPostprocess\n"
           "sort isRgb, works as before; see man tarvel.\n";
}

}  // namespace tarvel
