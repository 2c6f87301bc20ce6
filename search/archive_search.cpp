#include "search/archive_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/member_reader.h"
#include "expr/wild_match.h"
#include "platform/file_ops.h"
#include "search/directory_walk.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

// Named in a failed member's report, as the file the member would have been printed into;
// no such file is made.
constexpr std::string_view MEMBER_FILE = "delvix2.$$$";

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

// An archive open for its member units: the last of them closes it.
struct OpenArchive {
    int fd = -1;
    uint64_t size = 0;
    fv::ArchiveContents contents;
    ~OpenArchive() {
        if (fd >= 0) close(fd);
    }
};

struct MemberToSearch {
    std::shared_ptr<const OpenArchive> archive;
    size_t index;
    std::string archive_path;  // as reported
    std::string member_path;   // as the listing gives it
    std::string_view prefix;
};

// Decodes the member and scans it; false, with the reason, when it is damaged.
bool scan_member(const MemberToSearch& m, const ScanPlan& plan, LineSink sink, void* context, ScanCounts& counts,
                 std::string& failure) {
    decode::MemberReader reader;
    const OpenArchive& a = *m.archive;
    decode::open_member(reader, a.fd, a.size, a.contents.format, a.contents.members[m.index]);
    MemberBytes bytes{&reader, {}, 0};
    counts = scan_source(ByteSource{read_member_bytes, &bytes}, plan, sink, context);
    decode::close_member(reader);
    failure = reader.failure;
    return failure.empty();
}

void search_member(Unit& unit, const MemberToSearch& m, const ScanPlan& plan, const SearchSettings& settings) {
    UnitReport& r = unit.report;
    const std::string shown = printable_name(m.member_path);
    r.text = "--->SEARCHING " + shown + "\n";
    HeldLines held{&r.text, r.text.size() + HELD_LINES_LIMIT, false};
    ScanCounts counts;
    std::string failure;
    if (!scan_member(m, plan, hold_line, &held, counts, failure)) {
        const std::string command =
            std::string(m.prefix) + " " + m.archive_path + " " + m.member_path + ">" + settings.temp_dir + std::string(MEMBER_FILE);
        r.text = "\n!!!" + printable_name(command) + " FAILED!!!\n";
        r.errors = "delvix: " + printable_name(m.archive_path + ": " + m.member_path) + ": " + failure + "\n";
        r.counts.failed = 1;
        return;
    }
    r.counts.files = 1;
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!held.dropped) return;
    // Too many found lines to hold: the member, checked now, is decoded once more when its
    // turn comes, and its lines are printed as they are found.
    r.text = "--->SEARCHING " + shown + "\n";
    unit.print_again = [m, &plan](Unit&, const ReportWriter& writer) {
        PrintedLines printed{&writer, {}};
        ScanCounts again;
        std::string failure;
        scan_member(m, plan, print_line, &printed, again, failure);
        flush_printed_lines(printed);
    };
}

struct ArchiveWalk {
    WalkContext& walk;
    std::shared_ptr<const OpenArchive> archive;
    const std::string& path;
    std::string_view prefix;
};

// A member this small (an empty one, mostly) is decoded and searched in less time than it
// takes to hand it to another thread and back; bigger ones gain from the hand-over, measured
// on members of 64 to 511 bytes.
constexpr uint64_t QUICK_MEMBER_BYTES = 64;

void take_step(const ListingStep& step, void* context) {
    auto& aw = *static_cast<ArchiveWalk*>(context);
    if (pipeline_stopped(aw.walk.pipeline)) return;
    if (step.kind == ListingStep::cannot_process) {
        add_text(aw.walk.pipeline, "!!!Cannot process " + printable_name(step.text) + "\n");
        // The reason on the error stream, as a failed member's is given.
        add_errors(aw.walk.pipeline, "delvix: " + printable_name(aw.path + ": " + std::string(step.text.substr(1))) +
                                         ": " + printable_name(step.reason) + "\n");
        return;
    }
    if (!admitted_by_filters(aw.walk, step.name)) return;
    auto unit = std::make_unique<Unit>();
    MemberToSearch m{aw.archive, step.index, aw.path, std::string(step.text), aw.prefix};
    const ScanPlan& plan = aw.walk.plan;
    const SearchSettings& settings = aw.walk.settings;
    const fv::Member& member = aw.archive->contents.members[step.index];
    unit->quick = member.size_known && member.size <= QUICK_MEMBER_BYTES && member.packed <= QUICK_MEMBER_BYTES;
    unit->work = [m = std::move(m), &plan, &settings](Unit& self) { search_member(self, m, plan, settings); };
    add_unit(aw.walk.pipeline, std::move(unit));
}

}  // namespace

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
            // The listing gives the reason in brackets after the path: "-path (reason)".
            std::string_view reason = line.substr(blank + 1);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
            if (reason.size() >= 2 && reason.front() == '(' && reason.back() == ')')
                reason = reason.substr(1, reason.size() - 2);
            sink({ListingStep::cannot_process, name, {}, reason, fv::NO_MEMBER}, context);
            continue;
        }
        if (index == fv::NO_MEMBER) continue;
        path = inner_dir;
        path += name;
        upper.assign(name);
        for (char& c : upper) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
        sink({ListingStep::member, path, upper, {}, index}, context);
    }
}

void search_archive(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    UnitCounts archive_count;
    archive_count.archives = 1;
    add_text(walk.pipeline, "==>ARCHIVE " + printable_name(path) + "\n", archive_count);
    auto archive = std::make_shared<OpenArchive>();
    struct stat st {};
    archive->fd = platform::open_file_in(dir->fd, name, &st);
    if (archive->fd >= 0) {
        archive->size = static_cast<uint64_t>(st.st_size);
        archive->contents = fv::read_archive_fd(archive->fd);
    } else {
        archive->contents.error = "cannot open";
    }
    decode::mark_decodable(archive->contents);
    std::string listing, error;
    std::vector<size_t> line_members;
    int status = fv::listing_status(archive->contents, path, listing, error, &line_members);
    if (!error.empty()) add_errors(walk.pipeline, "fv: " + printable_name(error) + "\n");
    if (status != 0 && status != 3) {
        add_text(walk.pipeline, "\n!!!FV.COM not found or failed on '" + printable_name(path) + "'!!!\n");
        return;
    }
    // A shortened extension makes an archive but names no archiver for the report.
    const fv::FormatInfo* named = fv::format_by_extension(upper_extension(path));
    if (!named) {
        add_fatal(walk.pipeline, FatalKind::plain, "\nUnrecognised archive '" + printable_name(path) + "'\n");
        return;
    }
    ArchiveWalk aw{walk, archive, path, named->report_prefix};
    walk_listing(listing, line_members, take_step, &aw);
}

}  // namespace delvix::search
