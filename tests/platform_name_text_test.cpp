#include <gtest/gtest.h>

#include <string>

#include "platform/name_text.h"

using delvix::platform::printable_name;
using delvix::platform::to_upper;

namespace {

TEST(PrintableName, TerminalControlsBecomeOneQuestionMarkEach) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"a\x1b[31mb", "a?[31mb"},                // ESC
        {"bell\x07", "bell?"},                     // BEL
        {std::string("\x00\x01\x1f", 3), "???"},   // every byte below 20h
        {"del\x7f", "del?"},                       // DEL
        {"c\xc2\x9b" "31m", "c?31m"},              // the C1 CSI in UTF-8: one '?' for the pair
        {"\xc2\x80\xc2\x9f", "??"},                // both ends of the C1 range
        {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},          // C2 A0 is no control
        {"\xc2\x7f", "\xc2?"},                     // C2 before a byte outside 80h-9Fh stays
        {"end\xc2", "end\xc2"},                    // a lone C2 at the end stays
        {"\xc2\xc2\x9b", "\xc2?"},                 // the pair is the last two
        {"\x9b\x80\xff\x81", "\x9b\x80\xff\x81"},  // single high bytes: CP437 letters
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(printable_name(c.name), c.shown) << testing::PrintToString(c.name);
}

TEST(ToUpper, FoldsOnlyTheAsciiLetters) {
    std::string text = "az AZ 09 `{@[ \xe4\x84\xff";
    to_upper(text);
    EXPECT_EQ(text, "AZ AZ 09 `{@[ \xe4\x84\xff");
}

}  // namespace
