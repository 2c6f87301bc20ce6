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
    unit->work = [m = std::move(m), &plan, &settings](Unit& self) { search_member(self, m, plan, settings); };
    add_unit(aw.walk.pipeline, std::move(unit));
}

}  // namespace

void walk_archive_listing(const fv::ArchiveContents& contents, StepSink sink, void* context) {
    fv::ListingEntries entries;
    fv::ListingEntry entry;
    fv::start_entries(entries, contents);
    std::string directory, path, upper;  // the directory as the report shows it, with its last '\\'
    while (fv::next_entry(entries, entry)) {
        switch (entry.kind) {
            case fv::ListingEntry::Kind::directory:
                directory.assign(entry.directory);
                std::replace(directory.begin(), directory.end(), '/', '\\');
                directory.push_back('\\');
                break;
            case fv::ListingEntry::Kind::cannot_process:
                path.assign(1, '-').append(entry.path);
                sink({ListingStep::cannot_process, path, {}, entry.reason, entry.member}, context);
                break;
            case fv::ListingEntry::Kind::member: {
                const std::string& name = entry.member->name;
                path.assign(entry.directory.empty() ? std::string_view() : std::string_view(directory));
                path += name;
                upper.assign(name);
                for (char& c : upper) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
                sink({ListingStep::member, path, upper, {}, entry.member}, context);
                break;
            }
        }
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
    std::string error;
    const fv::ListingOutcome outcome = fv::listing_outcome(archive->contents, path, error);
    if (!error.empty()) add_errors(walk.pipeline, "fv: " + printable_name(error) + "\n");
    if (outcome == fv::ListingOutcome::no_archive) {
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
    walk_archive_listing(archive->contents, take_step, &aw);
}

}  // namespace delvix::search
