// Which form an argument list is in, and what the named form's options hold.
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel {
namespace {

// Points into `arguments`, which must outlive it.
std::vector<const char*> Argv(const std::vector<std::string>& arguments) {
    // The program name takes slot 0 as in a real argv, so nine arguments make a count of 10. No
    // null pointer ends the vector, so the count alone bounds it.
    std::vector<const char*> argv = {"tarvel"};
    // The loop must bind by reference: c_str() of a per-iteration copy would dangle once that
    // iteration ends.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return argv;
}

TEST(Options, AnOptionTwoArgumentsOrNoLeadingNumberMakeTheNamedForm) {
    const std::vector<std::string> nine = {"0.5", "500", "20", "in", "out", "1", "1", "csr", "1"};
    std::vector<std::string> nineWithOption = nine;
    nineWithOption[8] = "--colour";
    const std::vector<std::string> eight(nine.begin(), nine.end() - 1);
    std::vector<std::string> ten = nine;
    ten.emplace_back("extra");
    std::vector<std::string> nineNamesFirst = nine;
    nineNamesFirst[0] = "in";
    // Nine arguments with no "--" are the nine-argument form's whatever they hold: a negative
    // sigma or k is a value there, and so is a word with one "-".
    std::vector<std::string> nineNegative = nine;
    nineNegative[0] = "-5";
    nineNegative[1] = "-300";
    std::vector<std::string> nineWithDashWord = nine;
    nineWithDashWord[7] = "-q";
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, true},
        {{"in"}, true},
        {{"0.5"}, false},
        {{"in", "out"}, true},
        {{"-", "-"}, true},
        {{"in", "out", "third"}, true},
        {{"-k", "in", "out"}, true},
        {{"1e3", "in", "out"}, false},
        {eight, false},
        {ten, false},
        {nineNamesFirst, false},
        {nineNegative, false},
        {nineWithDashWord, false},
        {{"-h"}, true},
        {{"-5", "in"}, true},
        {{"--help"}, true},
        {{"in", "--quiet"}, true},
        {nine, false},
        {nineWithOption, true}};
    for (const auto& [arguments, named] : cases) {
        std::vector<const char*> argv = Argv(arguments);
        EXPECT_EQ(IsNamedForm(static_cast<int>(argv.size()), argv.data()), named)
            << arguments.size() << " arguments";
    }
}

TEST(Options, DefaultsAndValuesAreTheNineArgumentFormsConversions) {
    const std::vector<std::string> defaultArguments = {"in", "out"};
    std::vector<const char*> defaults = Argv(defaultArguments);
    NamedOptions d = ParseNamedOptions(static_cast<int>(defaults.size()), defaults.data());
    EXPECT_EQ(d.run.sigma, 0.5f);
    EXPECT_EQ(d.run.k, 500.0f);
    EXPECT_EQ(d.run.min, 20);
    EXPECT_TRUE(d.run.smooth && d.run.merge);
    EXPECT_EQ(d.run.sort, "csr");
    EXPECT_EQ(d.space, ColourSpace::kAsInput);
    EXPECT_EQ(d.paint, Paint::kIndex);
    EXPECT_FALSE(d.formatGiven);
    EXPECT_EQ(d.run.input, "in");
    EXPECT_EQ(d.run.output, "out");

    const std::vector<std::string> givenArguments = {
        "--sigma=0.1", "--k",  "16777217",     "--min", "-0",        "--gray", "--colour",
        "--paint",     "mean", "--format=png", "in",    "--threads", "3",      "out"};
    std::vector<const char*> given = Argv(givenArguments);
    NamedOptions g = ParseNamedOptions(static_cast<int>(given.size()), given.data());
    EXPECT_EQ(g.run.sigma, ParseFloatArgument("0.1"));
    EXPECT_EQ(g.run.k, 16777216.0f);  // the float nearest to the decimal value
    EXPECT_EQ(g.run.min, 0);
    EXPECT_EQ(g.space, ColourSpace::kColour);  // the last of --gray and --colour counts
    EXPECT_EQ(g.paint, Paint::kMean);
    EXPECT_TRUE(g.formatGiven);
    EXPECT_EQ(g.format, FileFormat::kPng);
    EXPECT_EQ(g.threads, "3");
    EXPECT_EQ(g.run.output, "out");
}

}  // namespace
}  // namespace tarvel
