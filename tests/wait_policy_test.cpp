// The OpenMP runtime's idle threads sleep at once unless the user chose how they wait. The
// runtime's own report of its settings (OMP_DISPLAY_ENV=verbose, printed by its initialiser)
// shows what it really took: libgomp's spin count, or the LLVM runtime's block time, is 0 for
// passive waiting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

struct PolicyCase {
    const char* name;
    std::vector<std::string> environment;  // "NAME=value", set for the run alone
    bool passive;                          // whether the runtime must spin not at all
};

void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

// The runtime's spin before an idle thread sleeps, from its report; -1 when there is none.
long long ReportedSpin(const std::string& report) {
    for (const std::string setting : {"GOMP_SPINCOUNT = '", "KMP_BLOCKTIME='"}) {
        const std::size_t at = report.find(setting);
        if (at == std::string::npos) continue;
        const std::size_t digits = at + setting.size();
        const std::size_t end = report.find_first_not_of("0123456789", digits);
        if (end != std::string::npos && end > digits)
            return std::stoll(report.substr(digits, end - digits));
    }
    return -1;
}

class WaitPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(WaitPolicy, IsPassiveUnlessTheUserChoseOne) {
    const PolicyCase& c = GetParam();
    if (c.passive && !EmulatorWords().empty())
        GTEST_SKIP() << "an emulator need not let the program start itself again";
    TempDir scratch;
    const std::string input = std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm";
    ProgramSetup setup;
    setup.beforeExec = [&c] {
        for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"})
            ::unsetenv(name);
        ::setenv("OMP_DISPLAY_ENV", "verbose", 1);
        // The program's own thread request has to survive its new start.
        ::setenv("OMP_NUM_THREADS", "abc", 1);
        for (const std::string& variable : c.environment) {
            const std::size_t equals = variable.find('=');
            ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
    };
    ProgramRun run =
        RunTarvelProgram({"--quiet", input, scratch.File("out.ppm")}, scratch.path(), setup);
    EXPECT_EQ(run.status, 0) << run.err;
    const long long spin = ReportedSpin(run.err);
    ASSERT_GE(spin, 0) << "no spin count or block time in the runtime's report:\n" << run.err;
    if (c.passive) {
        EXPECT_EQ(spin, 0) << run.err;
    } else {
        EXPECT_GT(spin, 0) << run.err;
    }
    EXPECT_NE(run.err.find("tarvel: warning: OMP_NUM_THREADS \"abc\" is not a whole number"),
              std::string::npos)
        << run.err;
}

const PolicyCase kPolicyCases[] = {
    {"NoneChosen", {}, true},
    {"ActiveChosen", {"OMP_WAIT_POLICY=active"}, false},
    {"SpinCountChosen", {"GOMP_SPINCOUNT=1000"}, false},
    {"BlockTimeChosen", {"KMP_BLOCKTIME=50"}, false},
};

INSTANTIATE_TEST_SUITE_P(Environment, WaitPolicy, testing::ValuesIn(kPolicyCases),
                         [](const testing::TestParamInfo<PolicyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarvel
