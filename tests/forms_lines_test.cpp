// The pieces of the grep and JSON forms' lines: JSON strings for any bytes, paths as typed,
// member names, grep's colours and the matched stretches they mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/matcher.h"
#include "forms/form_lines.h"
#include "forms/json_text.h"
#include "forms/output_form.h"

using namespace delvix;

namespace {

// append_json_string adds to what out already holds, so starting from an empty string leaves the
// literal alone, quotes included.
std::string json(std::string_view bytes) {
    std::string out;
    forms::append_json_string(out, bytes);
    return out;
}

}  // namespace

TEST(JsonText, EveryByteStringGivesValidJsonThatTellsItsBytes) {
    struct Case {
        // A string with its own length, since some cases hold a NUL byte: built from a bare
        // literal, the bytes of "nul\0here" would stop at nul.
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
        {std::string("nul\0here", 8), R"("nul\u0000here")"},
        {"\x7f", "\"\x7f\""},
        // Valid UTF-8 of two, three and four bytes, and the highest code point, pass as they are.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        // CP437 bytes, stray continuation bytes and bytes no UTF-8 has: one escape each.
        {"\x82t\xe9", R"("\udc82t\udce9")"},
        {"\x80\xbf\xfe\xff", R"("\udc80\udcbf\udcfe\udcff")"},
        // Overlong forms, a UTF-16 surrogate, a code point past U+10FFFF.
        {"\xc0\xaf", R"("\udcc0\udcaf")"},
        {"\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
        // A sequence cut short, at the end and before an ASCII byte.
        {"ab\xe2\x82", R"("ab\udce2\udc82")"},
        {"\xe2\x82z", R"("\udce2\udc82z")"},
    };
    for (const Case& c : cases) EXPECT_EQ(json(c.bytes), c.expected) << "bytes: " << c.bytes;
}

TEST(FormLines, PathsKeepTheDirectoryAsTypedAndTheNamesAsStored) {
    struct Case {
        std::string typed_dir;
        std::string dos_path;
        std::string expected;
    } cases[] = {
        {"", "a.txt", "a.txt"},
        {"", "Sub\\Deeper\\a.TXT", "Sub/Deeper/a.TXT"},
        {"../Mixed/", "../MIXED/x\\y.txt", "../Mixed/x/y.txt"},
        {"Dos\\Dir\\", "DOS\\DIR\\sub\\f", "Dos\\Dir\\sub/f"},
    };
    for (const Case& c : cases) {
        forms::FormShape shape;
        shape.typed_dir = c.typed_dir;
        shape.search_dir_length = c.typed_dir.size();
        EXPECT_EQ(forms::shown_path(shape, c.dos_path), c.expected);
    }
    // The inner call's result serves as the archive name of the outer one, so each level of
    // nesting adds one pair of braces. Unlike shown_path, member_name leaves the backslash in the
    // member's path.
    EXPECT_EQ(forms::member_name(forms::member_name("outer.zip", "inner.arc"), "docs\\a.txt"),
              "outer.zip{inner.arc}{docs\\a.txt}");
}

TEST(FormLines, OutputFormsAreNamedInEitherCase) {
    // Each accepted word names a form other than the one held before it, so a call that returned
    // true without storing anything would fail the next check.
    forms::OutputForm form = forms::OutputForm::report;
    EXPECT_TRUE(forms::parse_output_form("GrEp", form));
    EXPECT_EQ(form, forms::OutputForm::grep);
    EXPECT_TRUE(forms::parse_output_form("JSON", form));
    EXPECT_EQ(form, forms::OutputForm::json);
    EXPECT_TRUE(forms::parse_output_form("report", form));
    EXPECT_EQ(form, forms::OutputForm::report);
    // The whole word has to match: a prefix such as gre and a longer word such as grepx are both
    // refused.
    for (const char* word : {"", "gre", "grepx", "jsonl", "text"}) EXPECT_FALSE(forms::parse_output_form(word, form)) << word;
}

TEST(FormLines, ColouredLinesMarkNameSeparatorsAndEveryMatch) {
    forms::FormShape shape;
    shape.colour = true;
    // Names are wrapped in colour 35 and the separators, braces and colon, in 36. Each piece is
    // closed before the next one opens.
    const std::string head = forms::grep_head(shape, "a.zip", "b.txt", true);
    EXPECT_EQ(head,
              "\33[35m\33[Ka.zip\33[m\33[K\33[36m\33[K{\33[m\33[K\33[35m\33[Kb.txt\33[m\33[K"
              "\33[36m\33[K}\33[m\33[K\33[36m\33[K:\33[m\33[K");
    // Without colour the head holds no escapes at all, and the control byte in the name shows as a
    // question mark.
    shape.colour = false;
    EXPECT_EQ(forms::grep_head(shape, "a\x01.txt", "", false), "a?.txt:");

    // Each subexpression's stretches, left to right; the first of two overlapping ones wins.
    struct Case {
        // Letters match in either case. The star in HEL*O stops at the first o, giving hello and
        // not "hello wo", while the star that ends X* runs to the end of the line. In abcd, AB
        // takes places 0 and 1 and B.D would take 1 to 3, so the later one goes unmarked.
        std::string expression;
        std::string line;
        std::string marked;  // [ ] around each coloured stretch
    } cases[] = {
        {"NEEDLE", "a needle and a Needle", "a [needle] and a [Needle]"},
        {"HEL*O|WOR", "hello world", "[hello] [wor]ld"},
        {"AB&B.D", "abcd", "[ab]cd"},
        {"A.C", "abcabc", "[abc][abc]"},
        {"X*", "axbx", "a[xbx]"},
        {"ZZZ|A", "aaa", "[a][a][a]"},
    };
    for (const Case& c : cases) {
        expr::Matcher matcher;
        ASSERT_TRUE(expr::make_matcher(matcher, c.expression));
        std::string out;
        forms::append_coloured_grep_line(out, "", c.line, expr::matched_spans(matcher, c.line));
        std::string marked;
        // The loop header has no step because each branch moves i by what it consumed: 11 bytes
        // for an opening sequence, 6 for a closing one, 1 for plain text.
        for (size_t i = 0; i < out.size();) {
            if (out.compare(i, 11, "\33[01;31m\33[K") == 0) {
                marked += '[';
                i += 11;
            } else if (out.compare(i, 6, "\33[m\33[K") == 0) {
                marked += ']';
                i += 6;
            } else {
                marked += out[i++];
            }
        }
        EXPECT_EQ(marked, c.marked + "\n") << c.expression;
    }
}

TEST(FormLines, JsonObjectsOfEachKind) {
    std::string line;
    // The head carries everything before the text, and append_json_match adds the text, the
    // closing brace and the newline. Path and member are separate fields, so braces or a colon in
    // a name cannot be taken for separators.
    forms::append_json_match(line, forms::json_match_head("d/a{b}.zip", "x\\y.txt", true), "it's \"here\"");
    EXPECT_EQ(line, R"({"type":"match","path":"d/a{b}.zip","member":"x\\y.txt","text":"it's \"here\""})" "\n");
    line.clear();
    // The flag, not the empty string, says that there is no member: false gives null.
    forms::append_json_match(line, forms::json_match_head("a:b.txt", "", false), "t");
    EXPECT_EQ(line, R"({"type":"match","path":"a:b.txt","member":null,"text":"t"})" "\n");
    EXPECT_EQ(forms::json_problem_line("failed", "z.zip", "m", true, "CRC 1, header says 2"),
              R"({"type":"failed","path":"z.zip","member":"m","reason":"CRC 1, header says 2"})" "\n");
    EXPECT_EQ(forms::json_problem_line("failed", "z.zip", "", false, "not an archive"),
              R"({"type":"failed","path":"z.zip","member":null,"reason":"not an archive"})" "\n");
    EXPECT_EQ(forms::json_excluded_line("X.EXE"), R"({"type":"excluded","name":"X.EXE"})" "\n");
    // Six different numbers, so two counts written under each other's names would show.
    EXPECT_EQ(forms::json_summary_line({1, 2, 3, 4, 5, 6}),
              R"({"type":"summary","archives_searched":1,"files_searched":2,"characters_searched":3,)"
              R"("expressions_found":4,"files_excluded":5,"failed_files":6})" "\n");
}
