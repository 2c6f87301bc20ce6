#include "search/nested_search.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "decode/method_table.h"
#include "expr/name_filters.h"
#include "lister/archive_listing.h"
#include "lister/format_registry.h"
#include "platform/name_text.h"
#include "search/archive_search.h"
#include "search/form_found_lines.h"
#include "search/nested_container.h"
#include "search/report_lines.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

// As much as the lister's tests of a first header look at.
constexpr size_t HEAD_BYTES = 64 * 1024;
// Text given out through a writer goes in pieces of about this size.
constexpr size_t PRINT_PIECE = 64 * 1024;

// Threads hold nested archives of up to SMALL_HOLD bytes each at will; past it a unit takes
// the one lock for large holdings, and keeps it until its member is done, so that all
// threads together hold at most NESTED_MEMORY_CAP plus SMALL_HOLD each. Only the timing
// depends on it, never the report; the holder waits for nothing else, so none can deadlock.
constexpr uint64_t SMALL_HOLD = 4ull << 20;
std::mutex large_holding;

struct Nest {
    NestedReport& report;
    const NestedMember& top;
    const expr::Matcher& matcher;
    const SearchSettings& settings;
    uint64_t budget = 0;   // bytes the nested members may still decode
    uint64_t budget_limit = 0;
    bool budget_spent = false;  // the bound was passed: nothing more is decoded below the top
    uint64_t held = 0;     // bytes of nested archives in memory now
    uint64_t flushes = 0;  // pieces of text given out through the writer so far
    std::unique_lock<std::mutex> large{large_holding, std::defer_lock};
    // The grep and JSON forms: the head of the found lines of the member being scanned.
    bool line_form = false;
    FormLines form_lines{};
};

Nest make_nest(NestedReport& report, const NestedMember& top, const expr::Matcher& matcher,
               const SearchSettings& settings) {
    Nest n{report, top, matcher, settings};
    n.line_form = is_line_form(settings);
    if (n.line_form) n.form_lines = held_form_lines(settings, matcher, {}, &report.text);
    return n;
}

void put(Nest& n, std::string_view text) {
    NestedReport& r = n.report;
    if (r.dropped) return;
    if (!r.writer && r.text.size() + text.size() > HELD_LINES_LIMIT) {
        r.dropped = true;
        return;
    }
    r.text.append(text);
    if (r.writer && r.text.size() >= PRINT_PIECE) {
        r.writer->text(r.writer->context, r.text);
        r.text.clear();
        ++n.flushes;
    }
}

void put_found_line(std::string_view line, void* context) {
    Nest& n = *static_cast<Nest*>(context);
    std::string text;
    if (n.line_form)
        append_form_line(text, n.form_lines, line);
    else
        append_found_line(text, line);
    put(n, text);
}

// The forms name a nested member as the report does, its path through the levels standing
// where a member's path stands: "PATH{INNER.ARJ>DEEP.TXT}:".
void put_notice(Nest& n, FormNotice notice) {
    put(n, notice.text);
    n.report.errors += notice.errors;
}

// The forms have no line for a member searched: its name heads each of its found lines.
void put_searching(Nest& n, const std::string& path) {
    if (!n.line_form) put(n, searching_member_line(path));
}

void put_excluded(Nest& n, std::string_view name) {
    put(n, n.line_form ? excluded_notice(n.settings.shape, name).text : excluded_line(name));
    ++n.report.counts.excluded;
}

// A nested archive (path through the levels) whose listing or reading damage cut short;
// error the reason, named as shown, the walked archive's path before the levels.
void put_cut_short(Nest& n, const std::string& path, const std::string& shown, std::string_view error) {
    if (n.line_form) {
        put_notice(n, failed_member_notice(n.settings.shape, n.top.archive_path, path, error));
    } else {
        n.report.errors += lister_reason_line(shown + ": " + std::string(error));
        put(n, listing_cut_short_line(shown));
    }
    ++n.report.counts.failed;
}

// Where a member's report began, so that a member that fails keeps only its failure line.
struct Mark {
    size_t text_size;
    uint64_t flushes;
};

Mark mark_of(const Nest& n) { return {n.report.text.size(), n.flushes}; }

void back_to(Nest& n, const Mark& mark) {
    // Text already given out stays given; a failure's line then follows it.
    if (n.flushes == mark.flushes && !n.report.dropped) n.report.text.resize(mark.text_size);
}

void report_failed(Nest& n, const Mark& mark, const std::string& path, std::string_view reason) {
    back_to(n, mark);
    if (n.line_form) {
        put_notice(n, failed_member_notice(n.settings.shape, n.top.archive_path, path, reason));
    } else {
        put(n, failed_member_line(n.top.prefix, n.top.archive_path, path, n.settings.temp_dir));
        n.report.errors += failed_member_reason_line(n.top.archive_path, path, reason);
    }
    ++n.report.counts.failed;
}

void report_not_processed(Nest& n, const Mark& mark, const std::string& path, std::string_view reason) {
    back_to(n, mark);
    if (n.line_form) {
        put_notice(n, cannot_process_notice(n.settings.shape, n.top.archive_path, path, reason));
        ++n.report.counts.unsearched;
        return;
    }
    put(n, cannot_process_line("-" + path));
    n.report.errors += cannot_process_reason_line(n.top.archive_path, path, reason);
}

std::string over_budget_reason(const Nest& n) {
    return "not expanded: the archives nested in " + std::string(n.top.member_path) + " decoded more than " +
           std::to_string(n.budget_limit) + " bytes";
}

// The bound on bytes decoded starts with the first nested level.
void start_budget(Nest& n, unsigned level, uint64_t archive_size) {
    if (level != 1) return;
    n.budget_limit = std::max(NESTED_FLOOR, NESTED_RATIO * archive_size);
    n.budget = n.budget_limit;
}

std::string too_large_reason() {
    return "not expanded: nested archives are held in memory up to " + std::to_string(NESTED_MEMORY_CAP >> 20) +
           " MiB";
}

// A member's bytes as they are decoded, and what says whether they were intact once they end.
struct MemberData {
    ByteSource source;
    const std::string* failure = nullptr;  // empty once the source has ended: the member is intact
    bool size_known = false;
    uint64_t size = 0;
};

struct ReaderBytes {
    decode::MemberReader* reader;
    decode::Piece piece{};
    size_t used = 0;
    bool ended = false;
};

size_t read_reader_bytes(void* context, unsigned char* data, size_t size) {
    auto& m = *static_cast<ReaderBytes*>(context);
    while (m.used == m.piece.size) {
        if (m.ended) return 0;
        m.used = 0;
        if (!decode::read_member(*m.reader, m.piece)) {
            m.piece = {};
            m.ended = true;
            return 0;
        }
    }
    size_t n = std::min(size, m.piece.size - m.used);
    std::memcpy(data, m.piece.data + m.used, n);
    m.used += n;
    return n;
}

// The member's bytes: those already taken (replay) first, then the source's, each counted
// against the budget when there is one.
struct DecodedBytes {
    ByteSource source;
    uint64_t* budget = nullptr;
    bool over_budget = false;
    bool ended = false;  // no more bytes will be asked for
    std::string_view replay;
    size_t replayed = 0;
};

size_t read_decoded(void* context, unsigned char* data, size_t size) {
    auto& d = *static_cast<DecodedBytes*>(context);
    if (d.replayed < d.replay.size()) {
        size_t n = std::min(size, d.replay.size() - d.replayed);
        std::memcpy(data, d.replay.data() + d.replayed, n);
        d.replayed += n;
        return n;
    }
    if (d.ended) return 0;
    const size_t n = d.source.read(d.source.context, data, size);
    if (n == 0) {
        d.ended = true;
        return 0;
    }
    if (d.budget) {
        if (n > *d.budget) {
            d.over_budget = d.ended = true;
            return 0;
        }
        *d.budget -= n;
    }
    return n;
}

// Adds up to more bytes of the member to out; false when its data ended first (at its end,
// its damage or the budget).
bool take_bytes(DecodedBytes& d, std::string& out, uint64_t more) {
    // Appended as they come, so that out grows only by what there is: a size reserved for
    // the member is never passed by a read that asks for more than is left.
    unsigned char chunk[16 * 1024];
    while (more > 0) {
        const size_t got = read_decoded(&d, chunk, static_cast<size_t>(std::min<uint64_t>(more, sizeof chunk)));
        if (got == 0) return false;
        out.append(reinterpret_cast<const char*>(chunk), got);
        more -= got;
    }
    return true;
}

void search_member_at(Nest& n, const MemberData& data, const std::string& path, unsigned level, bool openable,
                      bool counted);

// Searches the member that reader decodes.
void search_decoded_member(Nest& n, decode::MemberReader& reader, const std::string& path, unsigned level,
                           bool openable, bool counted) {
    ReaderBytes bytes{&reader};
    MemberData data{ByteSource{read_reader_bytes, &bytes}, &reader.failure, reader.size_known, reader.expected_size};
    search_member_at(n, data, path, level, openable, counted);
}

struct ArchiveLevel {
    Nest& n;
    const lister::ArchiveContents& contents;
    std::string_view bytes;
    const std::string& path;  // of the archive, through the levels
    unsigned level;           // its own: 1 for an archive that is a member of the walked one
};

void take_nested_step(const ListingStep& step, void* context) {
    auto& a = *static_cast<ArchiveLevel*>(context);
    Nest& n = a.n;
    const std::string_view own = step.kind == ListingStep::cannot_process ? step.text.substr(1) : step.text;
    std::string path = a.path;
    path += NEST_SEPARATOR;
    path += own;
    const Mark mark = mark_of(n);
    if (step.kind == ListingStep::cannot_process) {
        report_not_processed(n, mark, path, step.reason);
        return;
    }
    if (own.find(NEST_SEPARATOR) != std::string_view::npos) {
        report_not_processed(n, mark, path, std::string("'") + NEST_SEPARATOR + "' in name");
        return;
    }
    if (expr::is_excluded(n.settings.exclude, step.name) || !expr::is_included(n.settings.include, step.name)) {
        put_excluded(n, step.name);
        return;
    }
    if (lister::overlaps_another(a.contents, step.index)) {
        report_failed(n, mark, path, lister::OVERLAP_REASON);
        return;
    }
    decode::MemberReader reader;
    decode::open_member_in_memory(reader, a.bytes, a.contents.format, *step.details);
    search_decoded_member(n, reader, path, a.level, true, true);
    decode::close_member(reader);
}

void search_archive_at(Nest& n, lister::ArchiveContents& contents, const std::string& bytes, const std::string& path,
                       unsigned level) {
    decode::apply_method_table(contents);
    ++n.report.counts.archives;
    start_budget(n, level, bytes.size());
    n.held += bytes.size();
    std::string shown(n.top.archive_path);
    shown += NEST_SEPARATOR;
    shown += path;
    std::string error;
    const lister::ListingOutcome outcome = lister::listing_outcome(contents, shown, error);
    if (!error.empty() && !n.line_form) n.report.errors += lister_reason_line(error);
    // The forms give a listing's damage before its members, as they do at the top; without
    // the name the lister's reason begins with, as they name the archive their own way.
    if (outcome == lister::ListingOutcome::cut_short && n.line_form)
        put_cut_short(n, path, shown, std::string_view(error).substr(shown.size() + 2));
    ArchiveLevel a{n, contents, bytes, path, level};
    walk_archive_listing(contents, take_nested_step, &a);
    if (outcome == lister::ListingOutcome::cut_short && !n.line_form) {
        put(n, listing_cut_short_line(shown));
        ++n.report.counts.failed;
    }
    n.held -= bytes.size();
}

// A member (path through the levels) inside an archive at level: searched as text, or held
// and searched as the archive it is while level is above the depth asked for.
// Takes the rest of a member that is to be listed (bytes holds its head, ended when that is
// all) into bytes; false when it cannot be held, reported.
bool hold_whole(Nest& n, DecodedBytes& d, const MemberData& data, std::string& bytes, bool ended, const Mark& mark,
                const std::string& path) {
    const uint64_t room = NESTED_MEMORY_CAP - n.held;
    // Reserved whole (what is never filled costs no memory), so that the bytes are never
    // copied to a larger place while both are held.
    if (!ended) {
        if (data.size_known && data.size > room) {
            report_not_processed(n, mark, path, too_large_reason());
            return false;
        }
        bytes.reserve(static_cast<size_t>(data.size_known ? data.size + 1 : room + 1));
    }
    const uint64_t small = n.held < SMALL_HOLD ? SMALL_HOLD - n.held : 0;
    if (!ended && bytes.size() < small) ended = !take_bytes(d, bytes, small - bytes.size());
    if (!ended && bytes.size() <= room) {
        if (!n.large.owns_lock()) n.large.lock();
        ended = !take_bytes(d, bytes, room - bytes.size() + 1);
    }
    if (d.over_budget) {
        report_not_processed(n, mark, path, over_budget_reason(n));
        n.budget_spent = true;
        return false;
    }
    if (!data.failure->empty()) {
        report_failed(n, mark, path, *data.failure);
        return false;
    }
    if (!ended || bytes.size() > room) {
        report_not_processed(n, mark, path, too_large_reason());
        return false;
    }
    return true;
}

struct ContainerLevel {
    Nest& n;
    const std::string& path;
    unsigned level;
};

bool take_container_entry(const ContainerEntry& entry, void* context) {
    auto& c = *static_cast<ContainerLevel*>(context);
    Nest& n = c.n;
    std::string own = entry.path;
    std::replace(own.begin(), own.end(), '/', '\\');
    std::string path = c.path;
    if (!path.empty()) path += NEST_SEPARATOR;
    path += own;
    const Mark mark = mark_of(n);
    if (own.find(NEST_SEPARATOR) != std::string::npos) {
        report_not_processed(n, mark, path, std::string("'") + NEST_SEPARATOR + "' in name");
        return true;
    }
    std::string name = own.substr(own.rfind('\\') + 1);
    platform::to_upper(name);
    if (expr::is_excluded(n.settings.exclude, name) || !expr::is_included(n.settings.include, name)) {
        put_excluded(n, name);
        return true;
    }
    MemberData data{entry.data, entry.failure, entry.size_known, entry.size};
    search_member_at(n, data, path, c.level, true, c.level > 0);
    // Past the bound nothing more is decoded: the rest of the container is left unread.
    return !n.budget_spent;
}

// The name of a single-file compression's one file: the container's own, without its
// last extension.
std::string single_file_name(const std::string& path) {
    const size_t start = path.find_last_of(std::string("\\") + NEST_SEPARATOR) + 1;
    std::string name = path.substr(start);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name.empty() ? "data" : name;
}

// A container member (head its first bytes, d the rest): false when libarchive did not take
// it, before anything past the head was read.
bool search_container_at(Nest& n, DecodedBytes& d, const MemberData& data, const std::string& head,
                         std::string_view memory, const std::string& path, unsigned level, const Mark& mark) {
    start_budget(n, level, data.size_known ? data.size : head.size());
    n.held += memory.size();
    ContainerLevel c{n, path, level};
    std::string error;
    const UnitCounts before = n.report.counts;
    ++n.report.counts.archives;
    const ContainerOutcome outcome =
        read_container(memory.empty() ? std::string_view(head) : std::string_view(), ByteSource{read_decoded, &d},
                       memory, single_file_name(path), take_container_entry, &c, error);
    n.held -= memory.size();
    if (outcome == ContainerOutcome::not_opened) {
        n.report.counts = before;
        return false;
    }
    if (d.over_budget) {
        report_not_processed(n, mark_of(n), path, over_budget_reason(n));
        n.budget_spent = true;
    } else if (!data.failure->empty()) {
        // The container's own bytes were damaged: nothing read from them is shown.
        n.report.counts = before;
        report_failed(n, mark, path, *data.failure);
    } else if (outcome == ContainerOutcome::cut_short) {
        std::string shown(n.top.archive_path);
        shown += NEST_SEPARATOR;
        shown += path;
        put_cut_short(n, path, shown, error);
    }
    return true;
}

// A member (path through the levels) inside an archive at level: searched as text, or held
// and searched as the archive it is while level is above the depth asked for.
void search_member_at(Nest& n, const MemberData& data, const std::string& path, unsigned level, bool openable,
                      bool counted) {
    NestedReport& r = n.report;
    const Mark mark = mark_of(n);
    put_searching(n, path);
    DecodedBytes d;
    d.source = data.source;
    const std::string& failure = *data.failure;
    if (counted) d.budget = &n.budget;
    std::string bytes;
    if (openable && level < n.settings.nest_depth) {
        const bool ended = !take_bytes(d, bytes, HEAD_BYTES);
        const bool archive = !d.over_budget && lister::starts_like_archive(bytes);
        const bool container = !d.over_budget && !archive && starts_like_container(bytes);
        if (archive || (container && container_needs_memory(bytes))) {
            if (!hold_whole(n, d, data, bytes, ended, mark, path)) return;
            if (container) {
                if (search_container_at(n, d, data, bytes, bytes, path, level + 1, mark)) return;
            } else {
                lister::ArchiveContents contents = lister::read_archive(bytes);
                if (contents.format != lister::ArchiveFormat::none)
                    return search_archive_at(n, contents, bytes, path, level + 1);
            }
        } else if (container) {
            if (search_container_at(n, d, data, bytes, {}, path, level + 1, mark)) return;
        }
    }
    d.replay = bytes;
    if (n.line_form) n.form_lines.head = member_found_head(n.settings.shape, n.top.archive_path, path);
    const ScanCounts counts = scan_source(ByteSource{read_decoded, &d}, n.matcher, put_found_line, &n);
    if (d.over_budget) {
        n.budget_spent = true;
        return report_not_processed(n, mark, path, over_budget_reason(n));
    }
    if (!failure.empty()) return report_failed(n, mark, path, failure);
    ++r.counts.files;
    r.counts.characters += counts.characters;
    r.counts.found += counts.lines_found;
}

}  // namespace

void search_nested_container(NestedReport& report, const ByteSource& source, uint64_t size,
                             const NestedMember& container, const expr::Matcher& matcher,
                             const SearchSettings& settings) {
    Nest n = make_nest(report, container, matcher, settings);
    DecodedBytes d;
    d.source = source;
    std::string head;
    const bool ended = !take_bytes(d, head, HEAD_BYTES);
    const std::string path(container.archive_path);
    std::string memory;
    if (container_needs_memory(head)) {
        if (size > NESTED_MEMORY_CAP) {
            if (n.line_form) {
                put_notice(n, unlisted_notice(settings.shape, path, too_large_reason()));
                ++report.counts.unsearched;
                return;
            }
            report.text += cannot_process_line("-" + path);
            report.errors += "delvix: " + printable_name(path) + ": " + too_large_reason() + "\n";
            return;
        }
        memory = std::move(head);
        if (!ended) take_bytes(d, memory, size + 1 - memory.size());
    }
    const std::string at_top;  // the container's files are named from its top
    ContainerLevel c{n, at_top, 0};
    std::string error;
    const ContainerOutcome outcome =
        read_container(memory.empty() ? std::string_view(head) : std::string_view(), ByteSource{read_decoded, &d},
                       memory, single_file_name(path), take_container_entry, &c, error);
    if (outcome != ContainerOutcome::complete && n.line_form) {
        put_notice(n, unlisted_notice(settings.shape, path, error));
        ++report.counts.failed;
    } else if (outcome != ContainerOutcome::complete) {
        report.errors += lister_reason_line(path + ": " + error);
        if (outcome == ContainerOutcome::not_opened) {
            put(n, lister_failed_line(path));
        } else {
            put(n, listing_cut_short_line(path));
        }
        ++report.counts.failed;
    }
    if (report.writer && !report.text.empty()) {
        report.writer->text(report.writer->context, report.text);
        report.text.clear();
    }
}

void search_nested_member(NestedReport& report, decode::MemberReader& reader, const NestedMember& member,
                          const expr::Matcher& matcher, const SearchSettings& settings) {
    Nest n = make_nest(report, member, matcher, settings);
    const std::string path(member.member_path);
    search_decoded_member(n, reader, path, 0, path.find(NEST_SEPARATOR) == std::string::npos, false);
    if (report.writer && !report.text.empty()) {
        report.writer->text(report.writer->context, report.text);
        report.text.clear();
    }
}

}  // namespace delvix::search
