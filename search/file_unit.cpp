#include "search/file_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "search/directory_handles.h"
#include "search/form_found_lines.h"
#include "search/found_lines.h"
#include "search/report_lines.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

// The report's own copy, or the file standard output writes to: never searched.
bool is_the_report(const struct stat& st, const SearchSettings& settings) {
    return (settings.has_copy && st.st_dev == settings.copy_device && st.st_ino == settings.copy_inode) ||
           (settings.has_report_file && st.st_dev == settings.report_device && st.st_ino == settings.report_inode);
}

// A file read to its end, which needs no read that returns nothing when the file's size is
// known: a regular file reads short only at its end. Files that report no size (those the
// kernel makes up as they are read) are read until a read returns nothing.
struct WholeFile {
    int fd;
    uint64_t size;  // as the open found it
    uint64_t got = 0;
    bool ended = false;
};

size_t read_whole_file(void* context, unsigned char* data, size_t size) {
    auto& f = *static_cast<WholeFile*>(context);
    if (f.ended) return 0;
    ssize_t n;
    do {
        n = read(f.fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {  // a read error ends the file, like its end
        f.ended = true;
        return 0;
    }
    f.got += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < size && f.size > 0 && f.got >= f.size) f.ended = true;
    return static_cast<size_t>(n);
}

ScanCounts scan_whole_file(int fd, const struct stat& st, const expr::Matcher& matcher, LineSink sink,
                           void* context) {
    WholeFile file{fd, S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0};
    return scan_source(ByteSource{read_whole_file, &file}, matcher, sink, context);
}

// The grep and JSON forms: the same search, each found line with its path.
void scan_in_line_form(Unit& unit, const FileToSearch& file, int fd, const struct stat& st,
                       const expr::Matcher& matcher, const SearchSettings& settings) {
    UnitReport& r = unit.report;
    FormLines lines = held_form_lines(settings, matcher, file_found_head(settings.shape, file.dos_path), &r.text);
    ScanCounts counts = scan_whole_file(fd, st, matcher, hold_form_line, &lines);
    close_search_file(fd);
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!lines.dropped) return;
    r.text.clear();
    lines.text = nullptr;
    unit.print_again = [file, &matcher, lines = std::move(lines)](Unit& again, const ReportWriter& writer) {
        const int fd2 = open_search_file(*file.dir, file.name);
        if (fd2 < 0) return;
        FormLines printed = lines;
        printed.writer = &writer;
        ScanCounts counts2 = scan_descriptor(fd2, matcher, print_form_line, &printed);
        close_search_file(fd2);
        flush_form_lines(printed);
        again.report.counts.characters = counts2.characters;
        again.report.counts.found = counts2.lines_found;
    };
}

// A file this big is searched in blocks, on every thread that has nothing else to do.
constexpr uint64_t SPLIT_FILE_BYTES = 2 * SEARCH_BLOCK_BYTES;

struct BlockResult {
    std::string lines;
    size_t held_bytes = 0;
    BlockScan scan;
    bool dropped = false;
    std::atomic<bool> done{false};
};

struct BlockSearch {
    int fd;
    uint64_t blocks;
    const expr::Matcher& matcher;
    Unit& unit;
    std::unique_ptr<BlockResult[]> results;
    std::atomic<uint64_t> next{0};
};

// Searches the next block not yet taken; false when none is left.
bool search_next_block(void* job) {
    auto& s = *static_cast<BlockSearch*>(job);
    if (s.next.load(std::memory_order_relaxed) >= s.blocks) return false;
    const uint64_t k = s.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= s.blocks) return false;
    BlockResult& result = s.results[k];
    HeldLines held;
    held.unit = &s.unit;
    held.text = &result.lines;
    held.held_bytes = &result.held_bytes;
    result.scan = scan_file_block(s.fd, k, SEARCH_BLOCK_BYTES, k + 1 == s.blocks, s.matcher, hold_line, &held);
    finish_held_lines(held);
    result.dropped = held.dropped;
    result.done.store(true, std::memory_order_release);
    return true;
}

// The blocks finished from `next` on, in order, into the unit's lines. A block whose lines
// did not fit is searched again here when the unit prints; else the unit keeps no lines.
void take_finished_blocks(BlockSearch& s, uint64_t& next, HeldLines& held, ScanCounts& counts) {
    for (; next < s.blocks && s.results[next].done.load(std::memory_order_acquire); ++next) {
        BlockResult& result = s.results[next];
        if (result.dropped && !held.dropped && prints_now(held)) {
            s.unit.pipeline->give_back_held_bytes(result.held_bytes);
            std::string().swap(result.lines);
            flush_printed_lines(held.printed);
            add_block_counts(counts, scan_file_block(s.fd, next, SEARCH_BLOCK_BYTES, next + 1 == s.blocks,
                                                     s.matcher, print_line, &held.printed));
            continue;
        }
        add_block_counts(counts, result.scan);
        if (result.dropped) held.dropped = true;
        if (held.dropped) {
            s.unit.pipeline->give_back_held_bytes(result.held_bytes);
            std::string().swap(result.lines);
        } else {
            take_held_text(held, result.lines, result.held_bytes);
        }
    }
}

// Searches a big file in blocks, sharing them with idle threads; false, with nothing
// done, when no thread can share them.
bool search_in_blocks(int fd, uint64_t size, const expr::Matcher& matcher, HeldLines& held, ScanCounts& counts) {
    Unit& unit = *held.unit;
    const uint64_t blocks = (size + SEARCH_BLOCK_BYTES - 1) / SEARCH_BLOCK_BYTES;
    BlockSearch s{fd, blocks, matcher, unit, std::make_unique<BlockResult[]>(blocks)};
    SharedWork work{search_next_block, &s};
    if (!unit.pipeline || !unit.pipeline->offer(work)) return false;
    counts = ScanCounts{1, 0};
    uint64_t next = 0;
    while (search_next_block(&s)) take_finished_blocks(s, next, held, counts);
    unit.pipeline->withdraw(work);  // every block taken is now finished
    take_finished_blocks(s, next, held, counts);
    return true;
}

void search_file(Unit& unit, const FileToSearch& file, const expr::Matcher& matcher, const SearchSettings& settings) {
    UnitReport& r = unit.report;
    struct stat st {};
    const int fd = open_search_file(*file.dir, file.name, &st);
    const int open_error = errno;
    if (fd >= 0 && is_the_report(st, settings)) {
        close_search_file(fd);
        return;
    }
    if (fd < 0 && vanished(open_error)) {  // deleted or replaced since the walk listed it
        r.errors = is_line_form(settings) ? vanished_line(settings.shape, file.dos_path)
                                          : vanished_reason_line(file.dos_path);
        return;
    }
    if (!is_line_form(settings)) r.text = searching_file_line(file.dos_path);
    r.counts.files = 1;
    if (fd < 0 && out_of_descriptors(open_error)) {
        r.fatal = FatalKind::plain;
        r.fatal_message = out_of_descriptors_message(file.dos_path);
        return;
    }
    if (fd < 0) {
        r.fatal = FatalKind::with_usage;
        r.fatal_message = cannot_open_message(file.dos_path);
        return;
    }
    if (is_line_form(settings)) {
        scan_in_line_form(unit, file, fd, st, matcher, settings);
        return;
    }
    HeldLines held = held_lines(unit, true);
    ScanCounts counts;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < SPLIT_FILE_BYTES ||
        !search_in_blocks(fd, static_cast<uint64_t>(st.st_size), matcher, held, counts))
        counts = scan_whole_file(fd, st, matcher, hold_line, &held);
    finish_held_lines(held);
    close_search_file(fd);
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!held.dropped) return;
    // Too many found lines to hold: the file is read again when its turn comes, and what
    // that reading finds is what is counted.
    std::string().swap(r.text);
    unit.pipeline->give_back_held_bytes(unit.held_bytes);
    unit.held_bytes = 0;
    r.text = searching_file_line(file.dos_path);
    unit.print_again = [file, &matcher](Unit& again, const ReportWriter& writer) {
        const int fd2 = open_search_file(*file.dir, file.name);
        if (fd2 < 0) return;
        PrintedLines printed{&writer, {}};
        ScanCounts counts2 = scan_descriptor(fd2, matcher, print_line, &printed);
        close_search_file(fd2);
        flush_printed_lines(printed);
        again.report.counts.characters = counts2.characters;
        again.report.counts.found = counts2.lines_found;
    };
}

}  // namespace

std::unique_ptr<Unit> text_file_unit(FileToSearch file, const expr::Matcher& matcher, const SearchSettings& settings) {
    auto unit = std::make_unique<Unit>();
    unit->work = [file = std::move(file), &matcher, &settings](Unit& self) {
        search_file(self, file, matcher, settings);
    };
    return unit;
}

}  // namespace delvix::search
