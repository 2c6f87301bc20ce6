#include "run/report.h"

#include <cstdarg>
#include <cstdlib>
#include <vector>

namespace delvix::report {

std::FILE* copy_file = nullptr;
bool copy_on = false;

namespace {

const char* const USAGE_TEXT[] = {
    "\nUsage:",
    "\n\tdelvix [options] \"regexp\" filepattern[+] tempdir",
    "\nOPTIONS:",
    "\n@filename read options from file - MUST BE FIRST OPTION",
    "\n-o outfil copies the results to outfil as well as screen",
    "\n   AVOID SEARCHING outfil you will get into a loop",
    "\n-x regexp excludes files matching regexp",
    "\n          e.g. -x \"*\\.exe\" excludes files ending in .exe",
    "\n-i regexp only includes files matching regexp",
    "\n          e.g. -i \"*\\.txt\" only includes files ending in .txt",
    "\n",
    "\nREGULAR EXPRESSIONS: ",
    "\n\\    treat next char as literal",
    "\n.     match any single character",
    "\n*     match 0 or more characters",
    "\n|     preceeding expression OR following",
    "\n&     preceeding expression AND following",
    "\n",
    "\nThe optional + on the end of filepattern will cause delvix to",
    "\nsearch subdirectories too",
    "\nREGULAR EXPRESSIONS MUST BE ENCLOSED BY QUOTES",
};

std::string vformat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

}  // namespace

void report_text(std::string_view text) {
    fwrite_unlocked(text.data(), 1, text.size(), stdout);
    if (copy_on) fwrite_unlocked(text.data(), 1, text.size(), copy_file);
}

void report(const char* format, ...) {
    // Most reports are a short line per file: formatted on the stack, without an allocation.
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small)
        report_text(std::string_view(small, static_cast<size_t>(n)));
    else if (n >= 0)
        report_text(vformat(format, again));
    va_end(again);
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

std::string printable_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return out;
}

void fail_with_usage(std::string_view message) {
    std::fflush(stdout);
    std::fputs("\aERROR: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    for (const char* piece : USAGE_TEXT) std::fputs(piece, stderr);
    std::exit(1);
}

void fail_plain(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(1);
}

}  // namespace delvix::report
