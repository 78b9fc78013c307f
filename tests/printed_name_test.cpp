// File names as messages print them: control bytes escaped so that a name keeps its line.
#include "platform/printed_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel {
namespace {

using namespace std::string_literals;

TEST(PrintedName, EscapesControlBytesAndBackslashesAndKeepsEveryOtherByte) {
    struct Case {
        std::string name;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"photo.png", "photo.png"},
        {"", ""},
        {"a b/c-d_e.ppm", "a b/c-d_e.ppm"},
        {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},  // UTF-8 as it is
        {"\xff\x80", "\xff\x80"},                // and any byte from 0x80
        {"a\tb", "a\\tb"},
        {"line\nbreak", "line\\nbreak"},
        {"over\rwrite", "over\\rwrite"},
        {"\x1b[31mred\x1b[0m", "\\033[31mred\\033[0m"},
        {"bell\a", "bell\\007"},
        {"\x01\x1f\x7f", "\\001\\037\\177"},
        {"back\\slash", "back\\\\slash"},
        {"\\n", "\\\\n"},                // a backslash and an n, told apart from a newline
        {"~ and space", "~ and space"},  // 0x7e and 0x20, the bytes next to the escaped ones
        {"nul\0byte"s, "nul\\000byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintedName(c.name), c.printed) << c.printed;
}

}  // namespace
}  // namespace tarvel
