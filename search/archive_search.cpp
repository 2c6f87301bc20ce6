#include "search/archive_search.h"

#include <algorithm>

#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "platform/archivers.h"
#include "platform/file_ops.h"
#include "run/param_table.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_totals.h"
#include "search/directory_walk.h"
#include "search/lister_run.h"
#include "search/member_check.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

constexpr std::string_view LISTING_FILE = "delvix1.$$$";
constexpr std::string_view MEMBER_FILE = "delvix2.$$$";

struct ExtractorEntry {
    std::string_view extension;
    std::string_view prefix;
};

constexpr ExtractorEntry EXTRACTORS[] = {
    {".ZIP", "pkunzip -c "}, {".PAK", "pak p "}, {".ARC", "arc p "},
    {".LZH", "lharc p "},    {".ZOO", "zoo xp "}, {".ARJ", "arj p "},
};

std::string printable(std::string_view s) { return report::printable_name(s); }

void search_member(const std::string& archive, std::string_view prefix, const std::string& member_path,
                   std::string_view columns, const std::string& member_temp_path) {
    std::string command = std::string(prefix) + " " + archive + " " + member_path + ">" + member_temp_path;
    int status = platform::run_extractor(prefix, archive, member_path, member_temp_path);
    // Several archivers exit 0 for a missing or corrupt member: the header decides.
    if (status == 0 && !extracted_member_matches(member_temp_path, parse_member_columns(columns))) status = 1;
    if (status != 0) {
        ++totals.failed_files;
        report::report("\n!!!%s FAILED!!!\n", printable(command).c_str());
        return;
    }
    ++totals.files_searched;
    report::report("--->SEARCHING %s\n", printable(member_path).c_str());
    search_text_file(member_temp_path);
    platform::delete_file(member_temp_path);
}

}  // namespace

std::string_view extractor_prefix(std::string_view upper_extension) {
    for (const ExtractorEntry& e : EXTRACTORS)
        if (e.extension == upper_extension) return e.prefix;
    return {};
}

bool fetch_listing_line(std::FILE* file, std::string& line) {
    line.clear();
    while (line.size() < run::LISTING_LINE_LIMIT - 1) {
        int c = getc_unlocked(file);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

void search_archive(const std::string& path) {
    report::report("==>ARCHIVE %s\n", printable(path).c_str());
    const std::string listing_path = run::temp_dir + std::string(LISTING_FILE);
    int status = run_lister(path, listing_path);
    if (status != 0 && status != 3) {
        report::report("\n!!!FV.COM not found or failed on '%s'!!!\n", printable(path).c_str());
        return;
    }
    std::string_view prefix = extractor_prefix(upper_extension(path));
    if (prefix.empty()) report::fail_plain("\nUnrecognised archive '%s'\n", printable(path).c_str());

    const std::string member_temp_path = run::temp_dir + std::string(MEMBER_FILE);
    std::FILE* listing = platform::fopen_for_reading(listing_path);
    if (!listing) report::fail_plain("\nTemporary file '%s' not found", printable(listing_path).c_str());

    std::string line;
    bool more = true;
    while ((more = fetch_listing_line(listing, line)) && line[0] != '=') {
    }
    std::string inner_dir;
    while (more && fetch_listing_line(listing, line) && line[0] != '=') {
        size_t backslash = line.find('\\');
        if (backslash != std::string::npos) {
            inner_dir = line.substr(0, backslash + 1);
            std::replace(inner_dir.begin(), inner_dir.end(), '/', '\\');
            continue;
        }
        unsigned char first = static_cast<unsigned char>(line[0]);
        if (first <= ' ' || first >= 0x80) continue;
        size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string name = line.substr(0, blank);
        if (name[0] == '-') {
            report::report("!!!Cannot process %s\n", printable(name).c_str());
            continue;
        }
        std::string member_path = inner_dir + name;
        std::string upper_name = name;
        for (char& c : upper_name) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
        if (expr::is_excluded(upper_name) || !expr::is_included(upper_name)) continue;
        search_member(path, prefix, member_path, std::string_view(line).substr(blank), member_temp_path);
    }
    std::fclose(listing);
    platform::delete_file(listing_path);
}

}  // namespace delvix::search
