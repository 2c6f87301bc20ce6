#include "run/param_table.h"

#include <cstdio>
#include <string_view>

#include "platform/file_ops.h"
#include "run/report.h"

namespace delvix::run {

namespace {

constexpr int CTRL_Z = 0x1A;
constexpr std::string_view WORD_SEPARATORS = "\n\r\t ";

// Reads the option file in DOS text mode: CR LF reads as a newline, Ctrl-Z ends the
// file, and a line is fetched in pieces of at most 254 characters. Unlike the fetch it
// imitates, a last line without a newline is used, and a read error ends the file.
void read_option_file(ParamTable& table, std::FILE* file) {
    std::string piece;
    bool at_end = false;
    while (!at_end && table.params.size() < MAX_PARAMS) {
        piece.clear();
        while (piece.size() < LISTING_LINE_LIMIT - 1) {
            int c = getc_unlocked(file);
            if (c == '\r') {
                int next = getc_unlocked(file);
                if (next == '\n') {
                    c = '\n';
                } else if (next != EOF) {
                    ungetc(next, file);
                }
            }
            if (c == EOF || c == CTRL_Z) {
                at_end = true;
                break;
            }
            piece.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        add_words(table, piece);
    }
}

}  // namespace

void add_words(ParamTable& table, std::string_view line) {
    size_t i = 0;
    while (i < line.size() && table.params.size() < MAX_PARAMS) {
        i = line.find_first_not_of(WORD_SEPARATORS, i);
        if (i == std::string_view::npos) break;
        size_t end = line.find_first_of(WORD_SEPARATORS, i);
        if (end == std::string_view::npos) end = line.size();
        // A NUL ends the word as it ends the C string that echoes it and names files: the
        // echo and the search see the same text. A word that begins with it is no word.
        std::string_view word = line.substr(i, end - i);
        word = word.substr(0, word.find('\0'));
        if (!word.empty()) table.params.emplace_back(word);
        i = end;
    }
}

size_t collect_parameters(ParamTable& table, int argc, char** argv) {
    int first_to_copy = 1;
    if (argc > 1 && argv[1][0] == '@') {
        first_to_copy = 2;
        const char* name = argv[1] + 1;
        std::FILE* file = platform::fopen_for_reading(name);
        if (!file) report::fail_with_usage(report::format_text("Cannot open option file '%s'", name));
        read_option_file(table, file);
        std::fclose(file);
    }
    for (int i = first_to_copy; i < argc; ++i) {
        if (table.params.size() >= MAX_PARAMS) report::fail_with_usage("Too many parameters - max is 255");
        table.params.emplace_back(argv[i]);
    }
    return table.params.size();
}

}  // namespace delvix::run
