#include "search/nested_search.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <atomic>
#include <mutex>
#include <optional>

#include "decode/decoder_memory.h"
#include "decode/method_table.h"
#include "expr/name_filters.h"
#include "lister/archive_listing.h"
#include "lister/format_registry.h"
#include "lister/program_archive.h"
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

// The nested archives in memory, of every thread together: units take room for them from
// SMALL_HOLDINGS, shared by all, a piece at a time; a unit that finds none left waits for
// the one lock for large holdings, which lets its holder hold up to NESTED_MEMORY_CAP, and
// keeps it until its member is done. So all threads together hold at most SMALL_HOLDINGS
// plus NESTED_MEMORY_CAP, however many there are. Only the timing depends on it, never the
// report (every unit may hold NESTED_MEMORY_CAP in the end); the lock's holder waits for
// nothing else, so none can deadlock.
constexpr uint64_t SMALL_HOLDINGS = 16ull << 20;
constexpr uint64_t HOLD_PIECE = 1ull << 20;
std::mutex large_holding;
std::atomic<uint64_t> small_holdings{0};

// Room taken from the shared holdings for one archive in memory, given back once it is done.
struct Holding {
    uint64_t shared = 0;
    Holding() = default;
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() { small_holdings.fetch_sub(shared, std::memory_order_relaxed); }
};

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
    // While the thread has the turn, its decoders never wait for the decoders' memory: a
    // thread holding some of that may be waiting for this turn.
    std::optional<decode::NoWaitScope> large_no_wait{};
    // The grep and JSON forms: the head of the found lines of the member being scanned.
    bool line_form = false;
    FormLines form_lines{};
    // The archives being listed, outermost first: an archive that holds itself is not opened again.
    std::vector<std::string_view> open_archives{};
};

void set_form(Nest& n) {
    n.line_form = is_line_form(n.settings);
    if (n.line_form) n.form_lines = held_form_lines(n.settings, n.matcher, {}, &n.report.text);
}

// Room for more bytes of nested archives in memory, for the unit: from the shared holdings
// while they have it, else under the lock for large holdings.
void make_room(Nest& n, uint64_t more, Holding& holding) {
    if (n.large.owns_lock()) return;
    uint64_t now = small_holdings.load(std::memory_order_relaxed);
    while (now + more <= SMALL_HOLDINGS)
        if (small_holdings.compare_exchange_weak(now, now + more, std::memory_order_relaxed)) {
            holding.shared += more;
            return;
        }
    n.large.lock();
    n.large_no_wait.emplace();
}

// Whether the text held may grow by more: within the unit's own limit, and within the
// pipeline's budget for found lines held by all the units in flight.
bool room_for_text(NestedReport& r, size_t more) {
    if (r.text.size() + more > HELD_LINES_LIMIT) return false;
    const size_t capacity = r.text.capacity();
    if (!r.pipeline || r.text.size() + more <= capacity) return true;
    const size_t grown = std::max(r.text.size() + more, 2 * capacity);
    if (!r.pipeline->take_held_bytes(grown - capacity)) return false;
    *r.held_bytes += grown - capacity;
    r.text.reserve(grown);
    return true;
}

void put(Nest& n, std::string_view text) {
    NestedReport& r = n.report;
    if (r.dropped) return;
    if (!r.writer && !room_for_text(r, text.size())) {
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

void search_archive_at(Nest& n, lister::ArchiveContents& contents, std::string_view bytes, const std::string& path,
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
    n.open_archives.push_back(bytes);
    walk_archive_listing(contents, take_nested_step, &a);
    n.open_archives.pop_back();
    if (outcome == lister::ListingOutcome::cut_short && !n.line_form) {
        put(n, listing_cut_short_line(shown));
        ++n.report.counts.failed;
    }
    n.held -= bytes.size();
}

// Takes the rest of a member into bytes (its head already there, ended when that is all),
// making room for it as it comes, up to one byte more than the unit may still hold: true
// when it all came within that.
bool take_whole(Nest& n, DecodedBytes& d, std::string& bytes, bool ended, uint64_t size_hint, Holding& holding) {
    const uint64_t room = NESTED_MEMORY_CAP - n.held;
    // Reserved whole (what is never filled costs no memory), so that the bytes are never
    // copied to a larger place while both are held.
    if (!ended) bytes.reserve(static_cast<size_t>(std::min(size_hint, room) + 1));
    make_room(n, bytes.size(), holding);
    while (!ended && bytes.size() <= room) {
        const uint64_t piece = std::min<uint64_t>(HOLD_PIECE, room + 1 - bytes.size());
        make_room(n, piece, holding);
        ended = !take_bytes(d, bytes, piece);
    }
    return ended && bytes.size() <= room;
}

// Takes the rest of a member that is to be listed into bytes; false when it cannot be
// held, reported.
bool hold_whole(Nest& n, DecodedBytes& d, const MemberData& data, std::string& bytes, bool ended, const Mark& mark,
                const std::string& path, Holding& holding) {
    const uint64_t room = NESTED_MEMORY_CAP - n.held;
    if (!ended && data.size_known && data.size > room) {
        report_not_processed(n, mark, path, too_large_reason());
        return false;
    }
    const bool whole = take_whole(n, d, bytes, ended, data.size_known ? data.size : room, holding);
    if (d.over_budget) {
        report_not_processed(n, mark, path, over_budget_reason(n));
        n.budget_spent = true;
        return false;
    }
    if (!data.failure->empty()) {
        report_failed(n, mark, path, *data.failure);
        return false;
    }
    if (!whole) {
        report_not_processed(n, mark, path, too_large_reason());
        return false;
    }
    return true;
}

// The name of a member alone, from its path through the levels.
std::string_view own_name(std::string_view path) {
    return path.substr(path.find_last_of(std::string_view("\\>")) + 1);
}

// A DOS program with an archive behind its code, held whole and searched as that archive;
// false, with the bytes taken so far in bytes, when it is none or cannot be held whole (it
// is then searched as the bytes it is).
bool search_program_at(Nest& n, DecodedBytes& d, const MemberData& data, std::string& bytes, bool ended,
                       const std::string& path, unsigned level, Holding& holding) {
    if (!ended && data.size_known && data.size > NESTED_MEMORY_CAP - n.held) return false;
    const bool whole = take_whole(n, d, bytes, ended, data.size_known ? data.size : NESTED_MEMORY_CAP - n.held, holding);
    if (!whole || d.over_budget || !data.failure->empty()) return false;
    lister::ProgramArchive program = lister::read_program_archive(bytes, true);
    if (program.contents.format == lister::ArchiveFormat::none) return false;
    search_archive_at(n, program.contents, std::string_view(bytes).substr(static_cast<size_t>(program.base)), path,
                      level);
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
    Holding holding;  // given back after the bytes it is for
    std::string bytes;
    if (openable && level < n.settings.nest_depth) {
        const bool ended = !take_bytes(d, bytes, HEAD_BYTES);
        const bool archive = !d.over_budget && lister::starts_like_archive(bytes);
        const bool container = !d.over_budget && !archive && starts_like_container(bytes);
        const bool program = !d.over_budget && !archive && !container && lister::may_hold_archive(own_name(path), bytes);
        if (program) {
            if (search_program_at(n, d, data, bytes, ended, path, level + 1, holding)) return;
        } else if (archive || (container && container_needs_memory(bytes))) {
            if (!hold_whole(n, d, data, bytes, ended, mark, path, holding)) return;
            // The quine archives hold themselves: each level would be the one above again.
            if (std::find(n.open_archives.begin(), n.open_archives.end(), std::string_view(bytes)) !=
                n.open_archives.end())
                return report_not_processed(n, mark, path, "not expanded: the same bytes as an archive it is in");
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
    Nest n{report, container, matcher, settings};
    set_form(n);
    DecodedBytes d;
    d.source = source;
    std::string head;
    const bool ended = !take_bytes(d, head, HEAD_BYTES);
    const std::string path(container.archive_path);
    Holding holding;  // given back after the bytes it is for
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
        take_whole(n, d, memory, ended, size, holding);
        n.held = memory.size();  // what the archives inside it may hold is what is left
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
    Nest n{report, member, matcher, settings};
    set_form(n);
    const std::string path(member.member_path);
    search_decoded_member(n, reader, path, 0, path.find(NEST_SEPARATOR) == std::string::npos, false);
    if (report.writer && !report.text.empty()) {
        report.writer->text(report.writer->context, report.text);
        report.text.clear();
    }
}

}  // namespace delvix::search
