#include <gtest/gtest.h>

#include <string>

#include "search/report_lines.h"

using namespace delvix::search;

// Names come from disks and archives: every line shows their control bytes as '?', so that
// no name can reach the terminal as an escape sequence, and keeps the report's exact text.
TEST(ReportLines, ShowEveryNameWithoutItsControlBytes) {
    const std::string name = "A\x1b[1mB\x7f.TXT";
    const std::string shown = "A?[1mB?.TXT";
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {searching_file_line("DOCS\\" + name), "->SEARCHING DOCS\\" + shown + "\n"},
        {searching_member_line("sub\\" + name), "--->SEARCHING sub\\" + shown + "\n"},
        {excluded_line(name), "!!!EXCLUDED: " + shown + "\n"},
        {archive_line(name), "==>ARCHIVE " + shown + "\n"},
        {lister_failed_line(name), "\n!!!FV.COM not found or failed on '" + shown + "'!!!\n"},
        {lister_reason_line(name + ": empty file"), "fv: " + shown + ": empty file\n"},
        {cannot_process_line("-" + name), "!!!Cannot process -" + shown + "\n"},
        {cannot_process_reason_line("X.ZIP", name, "bad\x01reason"), "delvix: X.ZIP: " + shown + ": bad?reason\n"},
        {failed_member_line("pkunzip -c", "D\\X.ZIP", name, "C:\\TMP\\"),
         "\n!!!pkunzip -c D\\X.ZIP " + shown + ">C:\\TMP\\delvix2.$$$ FAILED!!!\n"},
        {failed_member_line("pkunzip -c", "X.ZIP", "a.txt", ""), "\n!!!pkunzip -c X.ZIP a.txt>delvix2.$$$ FAILED!!!\n"},
        {failed_member_reason_line("X.ZIP", name, "bad data"), "delvix: X.ZIP: " + shown + ": bad data\n"},
        {cannot_open_message(name), "Cannot open '" + shown + "'"},
        {unrecognised_archive_message(name), "\nUnrecognised archive '" + shown + "'\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}
