#include "search/archive_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/member_reader.h"
#include "expr/wild_match.h"
#include "platform/file_ops.h"
#include "search/directory_handles.h"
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
    ~OpenArchive() { close_search_file(fd); }
};

struct MemberToSearch {
    std::shared_ptr<const OpenArchive> archive;
    fv::Member member;
    std::string archive_path;  // as reported
    std::string member_path;   // as the listing gives it
    std::string_view prefix;
};

// Decodes the member and scans it; false, with the reason, when it is damaged.
bool scan_member(const MemberToSearch& m, const ScanPlan& plan, LineSink sink, void* context, ScanCounts& counts,
                 std::string& failure) {
    decode::MemberReader reader;
    const OpenArchive& a = *m.archive;
    decode::open_member(reader, a.fd, a.size, a.contents.format, m.member);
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
    const fv::Member& member = *step.details;
    MemberToSearch m{aw.archive, member, aw.path, std::string(step.text), aw.prefix};
    const ScanPlan& plan = aw.walk.plan;
    const SearchSettings& settings = aw.walk.settings;
    unit->quick = member.size_known && member.size <= QUICK_MEMBER_BYTES && member.packed <= QUICK_MEMBER_BYTES;
    // The archive is closed once its last member has been searched, not when the units go.
    unit->work = [m = std::move(m), &plan, &settings](Unit& self) mutable {
        search_member(self, m, plan, settings);
        m.archive.reset();
    };
    add_unit(aw.walk.pipeline, std::move(unit));
}

}  // namespace

void walk_listing(LineSource next_line, void* source, StepSink sink, void* context) {
    ListingLine line;
    bool more;
    while ((more = next_line(source, line)) && line.text[0] != '=') {  // the header ends at its '=' line
    }
    std::string inner_dir, path, upper;
    while (more && next_line(source, line) && line.text[0] != '=') {
        const std::string_view text = line.text;
        size_t backslash = text.find('\\');
        if (backslash != std::string_view::npos) {
            inner_dir.assign(text.substr(0, backslash + 1));
            std::replace(inner_dir.begin(), inner_dir.end(), '/', '\\');
            continue;
        }
        unsigned char first = static_cast<unsigned char>(text[0]);
        if (first <= ' ' || first >= 0x80) continue;
        size_t blank = text.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view name = text.substr(0, blank);
        if (name[0] == '-') {
            // The listing gives the reason in brackets after the path: "-path (reason)".
            std::string_view reason = text.substr(blank + 1);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
            if (reason.size() >= 2 && reason.front() == '(' && reason.back() == ')')
                reason = reason.substr(1, reason.size() - 2);
            sink({ListingStep::cannot_process, name, {}, reason, fv::NO_MEMBER, nullptr}, context);
            continue;
        }
        if (line.index == fv::NO_MEMBER) continue;
        path = inner_dir;
        path += name;
        upper.assign(name);
        for (char& c : upper) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
        sink({ListingStep::member, path, upper, {}, line.index, line.member}, context);
    }
}

namespace {

struct ListingText {
    std::string_view listing;
    const std::vector<size_t>& line_members;
    size_t at = 0;
    size_t number = 0;  // of the lines given
};

bool next_text_line(void* source, ListingLine& line) {
    auto& t = *static_cast<ListingText*>(source);
    if (t.at >= t.listing.size()) return false;
    size_t end = t.listing.find('\n', t.at);
    end = end == std::string_view::npos ? t.listing.size() : end + 1;
    line.text = t.listing.substr(t.at, end - t.at);
    line.index = t.number < t.line_members.size() ? t.line_members[t.number] : fv::NO_MEMBER;
    t.at = end;
    ++t.number;
    return true;
}

struct MadeListing {
    fv::ListingLines lines;
    std::string text;
};

bool next_made_line(void* source, ListingLine& line) {
    auto& made = *static_cast<MadeListing*>(source);
    if (!fv::next_listing_line(made.lines, made.text, line.index)) return false;
    line.text = made.text;
    line.member = line.index == fv::NO_MEMBER ? nullptr : &*made.lines.member;
    return true;
}

}  // namespace

void walk_listing(std::string_view listing, const std::vector<size_t>& line_members, StepSink sink,
                  void* context) {
    ListingText text{listing, line_members};
    walk_listing(next_text_line, &text, sink, context);
}

void walk_archive_listing(const fv::ArchiveContents& contents, std::string_view display_path, StepSink sink,
                          void* context) {
    MadeListing made;
    fv::start_listing(made.lines, contents, display_path);
    walk_listing(next_made_line, &made, sink, context);
}

void search_archive(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    UnitCounts archive_count;
    archive_count.archives = 1;
    add_text(walk.pipeline, "==>ARCHIVE " + printable_name(path) + "\n", archive_count);
    auto archive = std::make_shared<OpenArchive>();
    struct stat st {};
    archive->fd = open_search_file(*dir, name, &st);
    if (archive->fd < 0 && out_of_descriptors(errno)) {
        add_fatal(walk.pipeline, FatalKind::plain, out_of_descriptors_message(printable_name(path)));
        return;
    }
    if (archive->fd >= 0) {
        archive->size = static_cast<uint64_t>(st.st_size);
        archive->contents = fv::read_archive_fd(archive->fd);
    } else {
        archive->contents.error = "cannot open";
    }
    decode::mark_decodable(archive->contents);
    std::string error;
    int status = fv::listing_status(archive->contents, path, error);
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
    walk_archive_listing(archive->contents, path, take_step, &aw);
}

}  // namespace delvix::search
