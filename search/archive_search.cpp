#include "search/archive_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/member_reader.h"
#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "lister/program_archive.h"
#include "platform/file_ops.h"
#include "platform/name_text.h"
#include "search/directory_handles.h"
#include "search/directory_walk.h"
#include "search/form_found_lines.h"
#include "search/found_lines.h"
#include "search/nested_container.h"
#include "search/nested_search.h"
#include "search/report_lines.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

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
    uint64_t base = 0;  // where the archive begins in the file (behind a DOS program)
    lister::ArchiveContents contents;
    ~OpenArchive() { close_search_file(fd); }
};

struct MemberToSearch {
    std::shared_ptr<const OpenArchive> archive;
    lister::Member member;
    std::string archive_path;  // as reported
    std::string member_path;   // as the listing gives it
    std::string_view prefix;
    bool overlaps = false;  // its data is another member's: it is not decoded again
    // The packed bytes of a run's members, read together from span_start on, where the
    // member lies inside them; else its bytes are read from the archive's file.
    std::shared_ptr<const std::string> span;
    uint64_t span_start = 0;
};

// Many small members cost a read each: a run or slice of them close together in the file
// reads them in one, up to this many bytes, when their data fills at least half of it.
constexpr uint64_t SPAN_BYTES = 1024 * 1024;

bool inside_span(const MemberToSearch& m) {
    return m.span && m.member.data_offset >= m.span_start && m.member.data_offset - m.span_start <= m.span->size() &&
           m.member.packed <= m.span->size() - (m.member.data_offset - m.span_start);
}

void open_searched_member(decode::MemberReader& reader, const MemberToSearch& m) {
    const OpenArchive& a = *m.archive;
    if (inside_span(m)) {
        lister::Member local = m.member;
        local.data_offset -= m.span_start;
        decode::open_member_in_memory(reader, *m.span, a.contents.format, local);
        return;
    }
    decode::open_member(reader, a.fd, a.size, a.contents.format, m.member);
}

// Where the packed data of the members of a run lies in the archive's file, and how much of it
// is theirs.
struct SpanBounds {
    uint64_t start = UINT64_MAX, end = 0, packed = 0, members = 0;
    void add(uint64_t data_offset, uint64_t member_packed) {
        if (member_packed > SPAN_BYTES) return;
        start = std::min(start, data_offset);
        end = std::max(end, data_offset + member_packed);
        packed += member_packed;
        ++members;
    }
};

// The bytes of the span, or null when it holds fewer than two members, is too long for the
// bytes they have, or the file no longer holds it all.
std::shared_ptr<const std::string> read_span(const OpenArchive& a, const SpanBounds& b) {
    const uint64_t start = b.start, end = b.end;
    if (b.members < 2 || end <= start || end - start > SPAN_BYTES || end > a.size || b.packed * 2 < end - start)
        return nullptr;
    auto bytes = std::make_shared<std::string>();
    bytes->resize(static_cast<size_t>(end - start));
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = pread(a.fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// Gives the members of a run one read of their bytes where that pays.
void read_run_span(std::vector<MemberToSearch>& run) {
    SpanBounds bounds;
    for (const MemberToSearch& m : run)
        if (!m.overlaps) bounds.add(m.member.data_offset, m.member.packed);
    if (run.empty()) return;
    std::shared_ptr<const std::string> span = read_span(*run.front().archive, bounds);
    if (!span) return;
    for (MemberToSearch& m : run) m.span = span, m.span_start = bounds.start;
}

// What a member searched again at its turn keeps: not the run's bytes, which may be long gone.
MemberToSearch without_span(const MemberToSearch& m) {
    MemberToSearch again = m;
    again.span.reset();
    return again;
}

// Decodes the member and scans it; false, with the reason, when it is damaged.
bool scan_member(const MemberToSearch& m, const expr::Matcher& matcher, LineSink sink, void* context, ScanCounts& counts,
                 std::string& failure) {
    if (m.overlaps) {
        failure = lister::OVERLAP_REASON;
        return false;
    }
    decode::MemberReader reader;
    open_searched_member(reader, m);
    MemberBytes bytes{&reader, {}, 0};
    counts = scan_source(ByteSource{read_member_bytes, &bytes}, matcher, sink, context);
    decode::close_member(reader);
    failure = reader.failure;
    return failure.empty();
}

// The grep and JSON forms: the same search, each found line with its archive and member.
void search_member_in_line_form(Unit& unit, const MemberToSearch& m, const expr::Matcher& matcher,
                                const SearchSettings& settings) {
    UnitReport& r = unit.report;
    FormLines lines =
        held_form_lines(settings, matcher, member_found_head(settings.shape, m.archive_path, m.member_path), &r.text);
    ScanCounts counts;
    std::string failure;
    if (!scan_member(m, matcher, hold_form_line, &lines, counts, failure)) {
        FormNotice notice = failed_member_notice(settings.shape, m.archive_path, m.member_path, failure);
        r.text = std::move(notice.text);
        r.errors = std::move(notice.errors);
        r.counts.failed = 1;
        return;
    }
    r.counts.files = 1;
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!lines.dropped) return;
    r.text.clear();
    lines.text = nullptr;
    unit.print_again = [m = without_span(m), &matcher, lines = std::move(lines)](Unit&, const ReportWriter& writer) {
        FormLines printed = lines;
        printed.writer = &writer;
        ScanCounts again;
        std::string failure;
        scan_member(m, matcher, print_form_line, &printed, again, failure);
        flush_form_lines(printed);
    };
}

void search_nesting(NestedReport& report, const MemberToSearch& m, const expr::Matcher& matcher,
                    const SearchSettings& settings) {
    decode::MemberReader reader;
    open_searched_member(reader, m);
    search_nested_member(report, reader, {m.archive_path, m.prefix, m.member_path}, matcher, settings);
    decode::close_member(reader);
}

// With -z: the member, and any archive it holds, searched through the levels.
void search_member_nesting(Unit& unit, const MemberToSearch& m, const expr::Matcher& matcher,
                           const SearchSettings& settings) {
    NestedReport nested;
    nested.pipeline = unit.pipeline;
    nested.held_bytes = &unit.held_bytes;
    search_nesting(nested, m, matcher, settings);
    UnitReport& r = unit.report;
    r.text = std::move(nested.text);
    r.errors = std::move(nested.errors);
    r.counts = nested.counts;
    if (!nested.dropped) return;
    std::string().swap(r.text);  // its room too: the unit may wait long for its turn
    if (unit.pipeline) unit.pipeline->give_back_held_bytes(unit.held_bytes);
    unit.held_bytes = 0;
    unit.print_again = [m = without_span(m), &matcher, &settings](Unit&, const ReportWriter& writer) {
        NestedReport again;
        again.writer = &writer;
        search_nesting(again, m, matcher, settings);
    };
}

void search_member(Unit& unit, const MemberToSearch& m, const expr::Matcher& matcher, const SearchSettings& settings) {
    if (settings.nest_depth > 0 && !m.overlaps) return search_member_nesting(unit, m, matcher, settings);
    if (is_line_form(settings)) {
        search_member_in_line_form(unit, m, matcher, settings);
        return;
    }
    UnitReport& r = unit.report;
    r.text = searching_member_line(m.member_path);
    // A member's lines wait for its check: it never prints as it goes.
    HeldLines held = held_lines(unit, false);
    ScanCounts counts;
    std::string failure;
    const bool intact = scan_member(m, matcher, hold_line, &held, counts, failure);
    finish_held_lines(held);
    if (!intact) {
        r.text = failed_member_line(m.prefix, m.archive_path, m.member_path, settings.temp_dir);
        r.errors = failed_member_reason_line(m.archive_path, m.member_path, failure);
        r.counts.failed = 1;
        return;
    }
    r.counts.files = 1;
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!held.dropped) return;
    // Too many found lines to hold: the member, checked now, is decoded once more when its
    // turn comes, and its lines are printed as they are found.
    unit.pipeline->give_back_held_bytes(unit.held_bytes);
    unit.held_bytes = 0;
    r.text = searching_member_line(m.member_path);
    unit.print_again = [m = without_span(m), &matcher](Unit&, const ReportWriter& writer) {
        PrintedLines printed{&writer, {}};
        ScanCounts again;
        std::string failure;
        scan_member(m, matcher, print_line, &printed, again, failure);
        flush_printed_lines(printed);
    };
}

// The directory as the report shows it before a member's name, with its last '\\'.
void shown_directory(std::string_view listed, std::string& shown) {
    shown.assign(listed);
    std::replace(shown.begin(), shown.end(), '/', '\\');
    shown.push_back('\\');
}

// The step of a member entry or of one that cannot be processed; path and upper hold its texts.
ListingStep entry_step(const lister::ListingEntry& entry, std::string_view directory, std::string& path,
                       std::string& upper) {
    if (entry.kind == lister::ListingEntry::Kind::cannot_process) {
        path.assign(1, '-').append(entry.path);
        return {ListingStep::cannot_process, path, {}, entry.reason, entry.member, entry.index};
    }
    const std::string& name = entry.member->name;
    path.assign(entry.directory.empty() ? std::string_view() : directory);
    path += name;
    upper.assign(name);
    platform::to_upper(upper);
    return {ListingStep::member, path, upper, {}, entry.member, entry.index};
}

struct ArchiveWalk {
    WalkContext& walk;
    std::shared_ptr<const OpenArchive> archive;
    const std::string& path;
    std::string_view prefix;
    // Members waiting to be handed out together, in listing order.
    std::vector<MemberToSearch> run;
    uint64_t run_bytes = 0;
};

// A member this small (an empty one, mostly) is decoded and searched in less time than it
// takes to hand it to another thread and back; bigger ones gain from the hand-over, measured
// on members of 64 to 511 bytes.
constexpr uint64_t QUICK_MEMBER_BYTES = 64;

// Small members are handed out in runs, so that the walk's cost of a hand-over is shared by
// many; a run ends at this many members or bytes (packed and unpacked), a bigger member
// goes alone.
constexpr size_t RUN_MEMBERS = 64;
constexpr uint64_t RUN_BYTES = 256 * 1024;

// The waiting run as one unit: each member's report is a part of it, given out in order.
void hand_out_run(ArchiveWalk& aw) {
    if (aw.run.empty()) return;
    auto unit = std::make_unique<Unit>();
    const expr::Matcher& matcher = aw.walk.matcher;
    const SearchSettings& settings = aw.walk.settings;
    unit->quick = aw.run_bytes <= QUICK_MEMBER_BYTES;
    // The archive is closed once its last member has been searched, not when the units go.
    if (aw.run.size() == 1) {
        unit->work = [m = std::move(aw.run.front()), &matcher, &settings](Unit& self) mutable {
            search_member(self, m, matcher, settings);
            m.archive.reset();
        };
    } else {
        unit->work = [run = std::move(aw.run), &matcher, &settings](Unit& self) mutable {
            self.parts.reserve(run.size());
            read_run_span(run);
            for (MemberToSearch& m : run) {
                auto part = std::make_unique<Unit>();
                part->pipeline = self.pipeline;
                search_member(*part, m, matcher, settings);
                m.archive.reset();
                m.span.reset();
                self.parts.push_back(std::move(part));
            }
        };
    }
    aw.run.clear();
    aw.run_bytes = 0;
    add_unit(aw.walk.pipeline, std::move(unit));
}

void take_step(const ListingStep& step, void* context) {
    auto& aw = *static_cast<ArchiveWalk*>(context);
    if (pipeline_stopped(aw.walk.pipeline)) return;
    if (step.kind == ListingStep::cannot_process && is_line_form(aw.walk.settings)) {
        hand_out_run(aw);
        FormNotice notice = cannot_process_notice(aw.walk.settings.shape, aw.path, step.text.substr(1), step.reason);
        UnitCounts unsearched;
        unsearched.unsearched = 1;
        add_text(aw.walk.pipeline, notice.text, unsearched);
        add_errors(aw.walk.pipeline, notice.errors);
        return;
    }
    if (step.kind == ListingStep::cannot_process) {
        hand_out_run(aw);
        add_text(aw.walk.pipeline, cannot_process_line(step.text));
        // The reason on the error stream, as a failed member's is given.
        add_errors(aw.walk.pipeline, cannot_process_reason_line(aw.path, step.text.substr(1), step.reason));
        return;
    }
    const SearchSettings& settings = aw.walk.settings;
    if (expr::is_excluded(settings.exclude, step.name) || !expr::is_included(settings.include, step.name)) {
        hand_out_run(aw);  // the line that says so comes after the members before it
        admitted_by_filters(aw.walk, step.name);
        return;
    }
    const lister::Member& member = *step.details;
    const uint64_t bytes = member.size_known ? member.size + member.packed : RUN_BYTES;
    if (aw.run_bytes + bytes > RUN_BYTES) hand_out_run(aw);
    aw.run.push_back({aw.archive, member, aw.path, std::string(step.text), aw.prefix,
                      lister::overlaps_another(aw.archive->contents, step.index), nullptr, 0});
    aw.run.back().member.data_offset += aw.archive->base;  // a program's archive starts past its stub
    aw.run_bytes += bytes;
    // On one processor too: a run's members are read together, and searched at once.
    if (aw.run.size() >= RUN_MEMBERS || aw.run_bytes >= RUN_BYTES) hand_out_run(aw);
}

// A big archive's listing is cut into slices that the walk hands out without reading a
// member: each slice lists its own members, decides on them and searches them, so that
// listing them is shared by the threads too. Only the runs of the listing's directories
// are read on the walk. Archives with fewer members are handed out a member run at a time.
constexpr size_t SLICED_MEMBERS = 4096;

// What the slices of one archive share.
struct SlicedArchive {
    std::shared_ptr<const OpenArchive> archive;
    std::string path;  // as reported
    std::string_view prefix;
};

// Members first .. first + count - 1 of a run of the listing's directory number `directory`.
struct ListingPiece {
    size_t directory;
    size_t first;
    size_t count;
};

Unit& add_part(Unit& slice) {
    auto part = std::make_unique<Unit>();
    part->pipeline = slice.pipeline;
    slice.parts.push_back(std::move(part));
    return *slice.parts.back();
}

// A step of a slice, as take_step does it on the walk: each entry a part of the slice's unit.
void take_slice_step(Unit& slice, const SlicedArchive& sliced, const ListingStep& step,
                     const std::shared_ptr<const std::string>& span, uint64_t span_start, const expr::Matcher& matcher,
                     const SearchSettings& settings) {
    UnitReport& r = add_part(slice).report;
    if (step.kind == ListingStep::cannot_process) {
        if (is_line_form(settings)) {
            FormNotice notice = cannot_process_notice(settings.shape, sliced.path, step.text.substr(1), step.reason);
            r.text = std::move(notice.text);
            r.errors = std::move(notice.errors);
            r.counts.unsearched = 1;
        } else {
            r.text = cannot_process_line(step.text);
            r.errors = cannot_process_reason_line(sliced.path, step.text.substr(1), step.reason);
        }
        return;
    }
    if (expr::is_excluded(settings.exclude, step.name) || !expr::is_included(settings.include, step.name)) {
        r.text = is_line_form(settings) ? excluded_notice(settings.shape, step.name).text : excluded_line(step.name);
        r.counts.excluded = 1;
        return;
    }
    MemberToSearch m{sliced.archive, *step.details, sliced.path, std::string(step.text), sliced.prefix,
                     lister::overlaps_another(sliced.archive->contents, step.index), span, span_start};
    m.member.data_offset += sliced.archive->base;
    search_member(*slice.parts.back(), m, matcher, settings);
}

// One read of the bytes of a slice's members, where that pays.
std::shared_ptr<const std::string> read_slice_span(const SlicedArchive& sliced, const std::vector<ListingPiece>& pieces,
                                                   uint64_t& start) {
    const OpenArchive& a = *sliced.archive;
    SpanBounds bounds;
    for (const ListingPiece& piece : pieces) {
        auto at = a.contents.members.iterator_at(piece.first);
        for (size_t i = 0; i < piece.count; ++i, ++at) bounds.add(a.base + (*at).data_offset, (*at).packed);
    }
    start = bounds.start;
    return read_span(a, bounds);
}

void search_slice(Unit& slice, const SlicedArchive& sliced, const std::vector<ListingPiece>& pieces,
                  const expr::Matcher& matcher, const SearchSettings& settings) {
    const lister::MemberTable& table = sliced.archive->contents.members;
    lister::ListingEntry entry;
    std::string directory, path, upper;
    uint64_t span_start = 0;
    const std::shared_ptr<const std::string> span = read_slice_span(sliced, pieces, span_start);
    for (const ListingPiece& piece : pieces) {
        if (piece.directory != lister::MemberTable::TOP)
            shown_directory(table.directory(static_cast<uint32_t>(piece.directory)), directory);
        auto at = table.iterator_at(piece.first);
        for (size_t i = 0; i < piece.count; ++i, ++at) {
            lister::member_entry(table, piece.directory, at, entry);
            take_slice_step(slice, sliced, entry_step(entry, directory, path, upper), span, span_start, matcher, settings);
        }
    }
}

void hand_out_slice(WalkContext& walk, const std::shared_ptr<const SlicedArchive>& sliced,
                    std::vector<ListingPiece>& pieces) {
    if (pieces.empty()) return;
    auto unit = std::make_unique<Unit>();
    const expr::Matcher& matcher = walk.matcher;
    const SearchSettings& settings = walk.settings;
    // The archive is closed once its last member has been searched, not when the units go.
    unit->work = [sliced = sliced, pieces = std::move(pieces), &matcher, &settings](Unit& self) mutable {
        search_slice(self, *sliced, pieces, matcher, settings);
        sliced.reset();
    };
    pieces.clear();
    add_unit(walk.pipeline, std::move(unit));
}

// The listing's runs, directory by directory in listing order, cut into slices. A slice's
// members are searched one after another, as a run's are; their sizes are not read here, so
// a slice holds as many members as make RUN_BYTES at the archive's average size (at most
// RUN_MEMBERS): an archive of big members is still searched a member a thread.
void hand_out_slices(WalkContext& walk, const std::shared_ptr<const OpenArchive>& archive, const std::string& path,
                     std::string_view prefix) {
    auto sliced = std::make_shared<const SlicedArchive>(SlicedArchive{archive, path, prefix});
    lister::ListingEntries plan;
    lister::start_entries(plan, archive->contents);
    const uint64_t average = archive->size / archive->contents.members.size();
    const size_t slice_members =
        average == 0 ? RUN_MEMBERS : static_cast<size_t>(std::clamp<uint64_t>(RUN_BYTES / average, 1, RUN_MEMBERS));
    std::vector<ListingPiece> pieces;
    size_t members = 0;
    for (size_t d = 0; d < plan.directory_runs.size(); ++d) {
        for (size_t r = plan.directory_runs[d]; r != lister::NO_MEMBER; r = plan.runs[r].next) {
            size_t first = plan.runs[r].first;
            size_t left = plan.runs[r].count;
            while (left > 0) {
                if (pipeline_stopped(walk.pipeline)) return;
                const size_t n = std::min(left, slice_members - members);
                pieces.push_back({d, first, n});
                first += n;
                left -= n;
                members += n;
                if (members < slice_members) continue;
                hand_out_slice(walk, sliced, pieces);
                members = 0;
            }
        }
    }
    hand_out_slice(walk, sliced, pieces);
}

// The members of a listed archive, each a unit, then the line of a listing cut short.
void search_members(WalkContext& walk, const std::shared_ptr<const OpenArchive>& archive, const std::string& path,
                    std::string_view prefix, lister::ListingOutcome outcome) {
    if (walk.settings.threads > 0 && archive->contents.members.size() >= SLICED_MEMBERS) {
        hand_out_slices(walk, archive, path, prefix);
    } else {
        ArchiveWalk aw{walk, archive, path, prefix, {}, 0};
        walk_archive_listing(archive->contents, take_step, &aw);
        hand_out_run(aw);
    }
    // The members past the damage are lost to the search: that is a failure, in the report too.
    if (outcome == lister::ListingOutcome::cut_short) {
        UnitCounts failed;
        failed.failed = 1;
        add_text(walk.pipeline, is_line_form(walk.settings) ? std::string() : listing_cut_short_line(path), failed);
    }
}

}  // namespace

void walk_archive_listing(const lister::ArchiveContents& contents, StepSink sink, void* context) {
    lister::ListingEntries entries;
    lister::ListingEntry entry;
    lister::start_entries(entries, contents);
    std::string directory, path, upper;  // the directory as the report shows it, with its last '\\'
    while (lister::next_entry(entries, entry)) {
        if (entry.kind == lister::ListingEntry::Kind::directory)
            shown_directory(entry.directory, directory);
        else
            sink(entry_step(entry, directory, path, upper), context);
    }
}

void search_archive(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    UnitCounts archive_count;
    archive_count.archives = 1;
    const bool line_form = is_line_form(walk.settings);
    add_text(walk.pipeline, line_form ? std::string() : archive_line(path), archive_count);
    auto archive = std::make_shared<OpenArchive>();
    struct stat st {};
    archive->fd = open_search_file(*dir, name, &st);
    if (archive->fd < 0 && out_of_descriptors(errno)) {
        add_fatal(walk.pipeline, FatalKind::plain, out_of_descriptors_message(path));
        return;
    }
    if (archive->fd >= 0) {
        archive->size = static_cast<uint64_t>(st.st_size);
        archive->contents = lister::read_archive_fd(archive->fd);
    } else {
        archive->contents.error = "cannot open";
    }
    decode::apply_method_table(archive->contents);
    std::string error;
    const lister::ListingOutcome outcome = lister::listing_outcome(archive->contents, path, error);
    if (line_form && !error.empty()) {
        // The reason without the path the lister begins it with: these forms name the archive their own way.
        FormNotice notice = unlisted_notice(walk.settings.shape, path, std::string_view(error).substr(path.size() + 2));
        UnitCounts unsearched;
        unsearched.unsearched = outcome == lister::ListingOutcome::no_archive ? 1 : 0;
        add_text(walk.pipeline, notice.text, unsearched);
        add_errors(walk.pipeline, notice.errors);
    } else if (!error.empty()) {
        add_errors(walk.pipeline, lister_reason_line(error));
    }
    if (outcome == lister::ListingOutcome::no_archive) {
        if (line_form) return;
        add_text(walk.pipeline, lister_failed_line(path));
        return;
    }
    // A shortened extension makes an archive but names no archiver for the report.
    const lister::FormatInfo* named = lister::format_by_extension(upper_extension(path));
    if (!named) {
        add_fatal(walk.pipeline, FatalKind::plain, unrecognised_archive_message(path));
        return;
    }
    search_members(walk, archive, path, named->report_prefix, outcome);
}

namespace {

constexpr std::string_view CONTAINER_PREFIX = "bsdtar -xOf ";

size_t read_file_from(void* context, unsigned char* data, size_t size) {
    auto& f = *static_cast<std::pair<int, uint64_t>*>(context);
    ssize_t n;
    do n = pread(f.first, data, size, static_cast<off_t>(f.second));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    f.second += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

struct ContainerFile {
    std::shared_ptr<const OpenArchive> file;
    std::string path;
};

void search_container(NestedReport& report, const ContainerFile& c, const expr::Matcher& matcher,
                      const SearchSettings& settings) {
    std::pair<int, uint64_t> at{c.file->fd, 0};
    search_nested_container(report, ByteSource{read_file_from, &at}, c.file->size, {c.path, CONTAINER_PREFIX, {}},
                            matcher, settings);
}

}  // namespace

bool search_container_file(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    auto file = std::make_shared<OpenArchive>();
    struct stat st {};
    file->fd = open_search_file(*dir, name, &st);
    if (file->fd < 0 || !S_ISREG(st.st_mode)) return false;
    const SearchSettings& settings = walk.settings;
    if ((settings.has_copy && st.st_dev == settings.copy_device && st.st_ino == settings.copy_inode) ||
        (settings.has_report_file && st.st_dev == settings.report_device && st.st_ino == settings.report_inode))
        return false;
    // The first header, and where an ISO 9660 image names itself: two small reads on the walk.
    std::string head(32774, '\0');
    ssize_t got = pread(file->fd, head.data(), 512, 0);
    if (got <= 0) return false;
    ssize_t iso = st.st_size >= 32774 ? pread(file->fd, head.data() + 32769, 5, 32769) : 0;
    head.resize(iso == 5 ? head.size() : static_cast<size_t>(got));
    if (!starts_like_container(head)) return false;
    file->size = static_cast<uint64_t>(st.st_size);
    UnitCounts archive_count;
    archive_count.archives = 1;
    add_text(walk.pipeline, is_line_form(settings) ? std::string() : archive_line(path), archive_count);
    auto unit = std::make_unique<Unit>();
    const expr::Matcher& matcher = walk.matcher;
    unit->work = [c = ContainerFile{file, path}, &matcher, &settings](Unit& self) mutable {
        NestedReport report;
        report.pipeline = self.pipeline;
        report.held_bytes = &self.held_bytes;
        search_container(report, c, matcher, settings);
        UnitReport& r = self.report;
        r.text = std::move(report.text);
        r.errors = std::move(report.errors);
        r.counts = report.counts;
        if (report.dropped) {
            std::string().swap(r.text);
            if (self.pipeline) self.pipeline->give_back_held_bytes(self.held_bytes);
            self.held_bytes = 0;
            self.print_again = [c, &matcher, &settings](Unit&, const ReportWriter& writer) {
                NestedReport again;
                again.writer = &writer;
                search_container(again, c, matcher, settings);
            };
        }
        if (!self.print_again) c.file.reset();
    };
    add_unit(walk.pipeline, std::move(unit));
    return true;
}

bool search_program(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    auto archive = std::make_shared<OpenArchive>();
    struct stat st {};
    archive->fd = open_search_file(*dir, name, &st);
    if (archive->fd < 0) return false;
    lister::ProgramArchive found = lister::read_program_archive_fd(archive->fd, upper_extension(path) == ".COM");
    if (found.contents.format == lister::ArchiveFormat::none) return false;
    archive->size = static_cast<uint64_t>(st.st_size);
    archive->base = found.base;
    archive->contents = std::move(found.contents);
    decode::apply_method_table(archive->contents);
    UnitCounts archive_count;
    archive_count.archives = 1;
    const bool line_form = is_line_form(walk.settings);
    add_text(walk.pipeline, line_form ? std::string() : archive_line(path), archive_count);
    std::string error;
    const lister::ListingOutcome outcome = lister::listing_outcome(archive->contents, path, error);
    if (line_form && !error.empty()) {
        FormNotice notice = unlisted_notice(walk.settings.shape, path, std::string_view(error).substr(path.size() + 2));
        add_text(walk.pipeline, notice.text);
        add_errors(walk.pipeline, notice.errors);
    } else if (!error.empty()) {
        add_errors(walk.pipeline, lister_reason_line(error));
    }
    // The archiver named in a failed member's line is the one of the format found.
    search_members(walk, archive, path, lister::format_info(archive->contents.format)->report_prefix, outcome);
    return true;
}

}  // namespace delvix::search
