// The programs are built hardened in every build type: position-independent, their
// relocations read-only after start-up (RELRO with BIND_NOW), a stack protector, and the
// C library's checked calls wherever the code is optimised.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/test_support.h"

using namespace test_support;

namespace {

std::string readelf(const std::string& option, const std::string& program) {
    RunResult r = run_capture({"readelf", "-W", option, program}, "/");
    EXPECT_EQ(r.status, 0) << option << " " << program << ": " << r.err;
    return r.out;
}

// Checked calls need the optimiser; an unoptimised Debug build of the tree has none.
bool expects_fortify() { return testing_installed_programs() || std::string(BUILD_TYPE) != "Debug"; }

}  // namespace

TEST(Hardening, EachProgramIsPieWithFullRelroStackProtectorAndFortify) {
    struct Check {
        const char* what;
        const char* option;
        const char* pattern;
    };
    const Check checks[] = {
        {"PIE", "-d", R"(\(FLAGS_1\).*\bPIE\b)"},
        {"RELRO", "-l", R"(\bGNU_RELRO\b)"},
        {"BIND_NOW", "-d", R"(\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b)"},
        {"stack protector", "--dyn-syms", R"(\b__stack_chk_fail\b)"},
        {"FORTIFY", "--dyn-syms", R"(\b__(mem|str|s?n?printf|fprintf|read|vsnprintf)\w*_chk\b)"},
    };
    for (const std::string& program : {delvix_bin(), fv_bin()}) {
        EXPECT_NE(readelf("-h", program).find("DYN (Position-Independent Executable file)"), std::string::npos)
            << program;
        for (const Check& c : checks) {
            if (std::string(c.what) == "FORTIFY" && !expects_fortify()) continue;
            EXPECT_TRUE(std::regex_search(readelf(c.option, program), std::regex(c.pattern)))
                << program << " lacks " << c.what;
        }
    }
}
