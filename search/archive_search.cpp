#include "search/archive_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/member_reader.h"
#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "platform/file_ops.h"
#include "platform/host_path.h"
#include "run/report.h"
#include "run/run_driver.h"
#include "run/run_totals.h"
#include "search/directory_walk.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

// Named in a failed member's report, as the file the member would have been printed into;
// no such file is made.
constexpr std::string_view MEMBER_FILE = "delvix2.$$$";

// The found lines of a member are held until its check has passed; past this much they are
// dropped, and the member is decoded once more to print them.
constexpr size_t HELD_LINES_LIMIT = 4u << 20;

struct ExtractorEntry {
    std::string_view extension;
    std::string_view prefix;
};

constexpr ExtractorEntry EXTRACTORS[] = {
    {".ZIP", "pkunzip -c "}, {".PAK", "pak p "}, {".ARC", "arc p "},
    {".LZH", "lharc p "},    {".ZOO", "zoo xp "}, {".ARJ", "arj p "},
};

std::string printable(std::string_view s) { return report::printable_name(s); }

struct MemberBytes {
    decode::MemberReader* reader;
    decode::Piece piece;
    size_t used = 0;
};

size_t read_member_bytes(void* context, unsigned char* data, size_t size) {
    auto& m = *static_cast<MemberBytes*>(context);
    while (m.used == m.piece.size) {
        if (!decode::read_member(*m.reader, m.piece)) return 0;
        m.used = 0;
    }
    size_t n = std::min(size, m.piece.size - m.used);
    std::memcpy(data, m.piece.data + m.used, n);
    m.used += n;
    return n;
}

struct HeldLines {
    std::string text;
    bool dropped = false;  // too many to hold
};

void hold_line(std::string_view line, void* context) {
    auto& held = *static_cast<HeldLines*>(context);
    if (held.dropped) return;
    if (held.text.size() + line.size() + 3 > HELD_LINES_LIMIT) {
        held.dropped = true;
        held.text = std::string();
        return;
    }
    held.text += "  ";
    held.text += line;
    held.text += '\n';
}

// Reports lines as they are found, in pieces of up to 64 KiB.
void print_line(std::string_view line, void* context) {
    auto& out = *static_cast<std::string*>(context);
    out += "  ";
    out += line;
    out += '\n';
    if (out.size() >= 64 * 1024) {
        report::report_text(out);
        out.clear();
    }
}

struct OpenArchive {
    int fd = -1;
    uint64_t size = 0;
    fv::ArchiveContents contents;
};

// Decodes the member and scans it; false, with the reason, when it is damaged.
bool scan_member(const OpenArchive& archive, const fv::Member& member, LineSink sink, void* context,
                 ScanCounts& counts, std::string& failure) {
    decode::MemberReader reader;
    decode::open_member(reader, archive.fd, archive.size, archive.contents.format, member);
    MemberBytes bytes{&reader, {}, 0};
    counts = scan_source(ByteSource{read_member_bytes, &bytes}, run_plan(), sink, context);
    decode::close_member(reader);
    failure = reader.failure;
    return failure.empty();
}

void search_member(const std::string& archive_path, const OpenArchive& archive, std::string_view prefix,
                   const std::string& member_path, const fv::Member& member) {
    HeldLines held;
    ScanCounts counts;
    std::string failure;
    bool intact = scan_member(archive, member, hold_line, &held, counts, failure);
    if (intact && held.dropped) {
        report::report("--->SEARCHING %s\n", printable(member_path).c_str());
        std::string out;
        ScanCounts again;
        intact = scan_member(archive, member, print_line, &out, again, failure);
        report::report_text(out);
    } else if (intact) {
        report::report("--->SEARCHING %s\n", printable(member_path).c_str());
        report::report_text(held.text);
    }
    if (!intact) {
        std::string command = std::string(prefix) + " " + archive_path + " " + member_path + ">" + run::temp_dir +
                              std::string(MEMBER_FILE);
        ++totals.failed_files;
        report::report("\n!!!%s FAILED!!!\n", printable(command).c_str());
        std::fprintf(stderr, "delvix: %s: %s\n", printable(archive_path + ": " + member_path).c_str(),
                     failure.c_str());
        return;
    }
    ++totals.files_searched;
    totals.characters_searched += counts.characters;
    totals.expressions_found += counts.lines_found;
}

}  // namespace

std::string_view extractor_prefix(std::string_view upper_extension) {
    for (const ExtractorEntry& e : EXTRACTORS)
        if (e.extension == upper_extension) return e.prefix;
    return {};
}

void walk_listing(std::string_view listing, const std::vector<size_t>& line_members, StepSink sink,
                  void* context) {
    size_t at = 0;
    size_t number = 0;  // of the line at `at`
    auto next_line = [&](std::string_view& line) {
        if (at >= listing.size()) return false;
        size_t end = listing.find('\n', at);
        end = end == std::string_view::npos ? listing.size() : end + 1;
        line = listing.substr(at, end - at);
        at = end;
        ++number;
        return true;
    };
    std::string_view line;
    bool more;
    while ((more = next_line(line)) && line[0] != '=') {  // the header ends at its '=' line
    }
    std::string inner_dir, path, upper;
    while (more && next_line(line) && line[0] != '=') {
        const size_t index = number - 1 < line_members.size() ? line_members[number - 1] : fv::NO_MEMBER;
        size_t backslash = line.find('\\');
        if (backslash != std::string_view::npos) {
            inner_dir.assign(line.substr(0, backslash + 1));
            std::replace(inner_dir.begin(), inner_dir.end(), '/', '\\');
            continue;
        }
        unsigned char first = static_cast<unsigned char>(line[0]);
        if (first <= ' ' || first >= 0x80) continue;
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view name = line.substr(0, blank);
        if (name[0] == '-') {
            sink({ListingStep::cannot_process, name, {}, fv::NO_MEMBER}, context);
            continue;
        }
        if (index == fv::NO_MEMBER) continue;
        path = inner_dir;
        path += name;
        upper.assign(name);
        for (char& c : upper) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
        sink({ListingStep::member, path, upper, index}, context);
    }
}

namespace {

struct ArchiveWalk {
    const std::string& path;
    const OpenArchive& archive;
    std::string_view prefix;
};

void take_step(const ListingStep& step, void* context) {
    auto& walk = *static_cast<ArchiveWalk*>(context);
    if (step.kind == ListingStep::cannot_process) {
        report::report("!!!Cannot process %s\n", printable(step.text).c_str());
        return;
    }
    if (!admitted_by_filters(step.name)) return;
    search_member(walk.path, walk.archive, walk.prefix, std::string(step.text), walk.archive.contents.members[step.index]);
}

}  // namespace

void search_archive(const std::string& path) {
    report::report("==>ARCHIVE %s\n", printable(path).c_str());
    OpenArchive archive;
    archive.fd = platform::open_for_reading(path);
    struct stat st {};
    if (archive.fd >= 0 && fstat(archive.fd, &st) == 0) {
        archive.size = static_cast<uint64_t>(st.st_size);
        archive.contents = fv::read_archive_fd(archive.fd);
    } else {
        archive.contents.error = "cannot open";
    }
    decode::mark_decodable(archive.contents);
    std::string listing, error;
    std::vector<size_t> line_members;
    int status = fv::listing_status(archive.contents, path, listing, error, &line_members);
    if (!error.empty()) std::fprintf(stderr, "fv: %s\n", printable(error).c_str());
    if (status != 0 && status != 3) {
        if (archive.fd >= 0) close(archive.fd);
        report::report("\n!!!FV.COM not found or failed on '%s'!!!\n", printable(path).c_str());
        return;
    }
    std::string_view prefix = extractor_prefix(upper_extension(path));
    if (prefix.empty()) report::fail_plain("\nUnrecognised archive '%s'\n", printable(path).c_str());

    ArchiveWalk walk{path, archive, prefix};
    walk_listing(listing, line_members, take_step, &walk);
    close(archive.fd);
}

}  // namespace delvix::search
