#include "search/text_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "expr/required_literals.h"
#include "platform/file_ops.h"
#include "search/directory_handles.h"

namespace delvix::search {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;

inline bool is_separator(unsigned char c) { return c < FIRST_PRINTABLE; }

#if defined(__SSE2__)
// A bit for each of the 16 bytes from p that is below 20h.
inline uint32_t separators16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i last_control = _mm_set1_epi8(FIRST_PRINTABLE - 1);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control)));
}
#endif

// The first separator in [from, limit), or limit.
inline size_t next_separator(const unsigned char* data, size_t from, size_t limit) {
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= limit; i += 16)
        if (uint32_t m = separators16(data + i)) return i + static_cast<size_t>(__builtin_ctz(m));
#endif
    while (i < limit && !is_separator(data[i])) ++i;
    return i;
}

// One past the last separator in [from, to), or from.
inline size_t after_last_separator(const unsigned char* data, size_t from, size_t to) {
    size_t j = to;
#if defined(__SSE2__)
    for (; j >= from + 16; j -= 16)
        if (uint32_t m = separators16(data + j - 16)) return j - 16 + static_cast<size_t>(32 - __builtin_clz(m));
#endif
    while (j > from && !is_separator(data[j - 1])) --j;
    return j;
}

// The line that holds position `at`, given that `known` is a line start or a separator
// position at or before it and no line starts between `known` and the last separator
// before `at`. Lines are 80-character pieces of each run of printable bytes, counted
// from the run's first byte.
inline void line_around(const unsigned char* data, size_t size, size_t known, size_t at, size_t& start,
                        size_t& end) {
    // Reaching `known` means the run began there or earlier; `known` is then a cut.
    const size_t run_start = after_last_separator(data, known, at);
    start = run_start + (at - run_start) / MAX_LINE * MAX_LINE;
    end = next_separator(data, at, std::min(size, start + MAX_LINE));
}

}  // namespace

bool make_scan_plan(ScanPlan& plan, std::string_view upper_expression) {
    plan = ScanPlan();
    plan.chain = std::make_unique<expr::ExprChain>();
    if (expr::split_expression(*plan.chain, upper_expression) == expr::SPLIT_TOO_MANY) return false;
    expr::LiteralSet set = expr::required_literals(*plan.chain);
    plan.every_line = set.any || set.literals.empty();
    for (const std::string& lit : set.literals) plan.every_line = plan.every_line || lit.empty();
    if (!plan.every_line) plan.literals = make_literal_group(set.literals);
    return true;
}

namespace {

size_t read_descriptor(void* context, unsigned char* data, size_t size) {
    const int fd = *static_cast<int*>(context);
    ssize_t n;
    do {
        n = read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;  // a read error ends the file, like its end
}

}  // namespace

ByteSource descriptor_source(int* fd) { return ByteSource{read_descriptor, fd}; }

ScanCounts scan_source(const ByteSource& source, const ScanPlan& plan, LineSink sink, void* context,
                       size_t read_size) {
    ScanCounts counts;
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[SCAN_BLOCK_SIZE + MAX_LINE]);
    unsigned char* buf = buffer.get();
    uint64_t total_bytes = 0;
    size_t carry = 0;           // bytes of an unfinished line kept at the front of buf
    size_t final_run = 0;       // length of the printable run that ends the data so far
    bool at_end = false;

    while (!at_end) {
        const size_t fresh = source.read(source.context, buf + carry, std::clamp<size_t>(read_size, 1, SCAN_BLOCK_SIZE));
        if (fresh == 0) at_end = true;
        total_bytes += fresh;
        const size_t size = carry + fresh;
        if (size == 0) break;

        // The printable run that ends the data starts after the last separator.
        const size_t last_run = after_last_separator(buf, 0, size);
        // Without a separator in the buffer that run goes on from the earlier blocks.
        final_run = (last_run == 0) ? final_run + fresh : size - last_run;

        // Lines that end before `safe_end` are complete; the rest waits for more data.
        // The buffer always begins at a line start or outside any run, so the cuts of
        // that last run are counted from last_run.
        size_t tail_start = at_end ? size : last_run + (size - last_run) / MAX_LINE * MAX_LINE;
        const size_t safe_end = tail_start;

        size_t cursor = 0;  // every line before it has been handled
        auto test_line = [&](size_t start, size_t end) {
            std::string_view line(reinterpret_cast<const char*>(buf + start), end - start);
            if (expr::line_matches(*plan.chain, line)) {
                ++counts.lines_found;
                sink(line, context);
            }
        };

        if (plan.every_line) {
            size_t i = 0;
            while (i < safe_end) {
                while (i < safe_end && is_separator(buf[i])) ++i;
                if (i >= safe_end) break;
                const size_t end = next_separator(buf, i, std::min(size, i + MAX_LINE));
                test_line(i, end);
                i = end;
            }
        } else {
            while (cursor < safe_end) {
                const size_t at = find_any_literal(plan.literals, buf, size, cursor);
                if (at >= safe_end) break;
                size_t start, end;
                line_around(buf, size, cursor, at, start, end);
                test_line(start, end);
                cursor = end;
            }
        }

        carry = size - tail_start;
        if (carry > 0) std::memmove(buf, buf + tail_start, carry);
    }

    // Every byte is fetched once and so is the end; a cut right at the end of the file
    // gives back the fetch it could not push back.
    uint64_t characters = total_bytes + 1;
    if (final_run > 0 && final_run % MAX_LINE == 0) --characters;
    counts.characters = characters;
    return counts;
}

void hold_line(std::string_view line, void* held_lines) {
    auto& held = *static_cast<HeldLines*>(held_lines);
    if (held.dropped) return;
    if (held.text->size() + line.size() + 3 > held.limit) {
        held.dropped = true;
        return;
    }
    held.text->append("  ", 2);
    held.text->append(line);
    held.text->push_back('\n');
}

void print_line(std::string_view line, void* printed_lines) {
    auto& printed = *static_cast<PrintedLines*>(printed_lines);
    printed.pending.append("  ", 2);
    printed.pending.append(line);
    printed.pending.push_back('\n');
    if (printed.pending.size() >= 64 * 1024) flush_printed_lines(printed);
}

void flush_printed_lines(PrintedLines& printed) {
    if (printed.pending.empty()) return;
    printed.writer->text(printed.writer->context, printed.pending);
    printed.pending.clear();
}

namespace {

// The report's own copy, or the file standard output writes to: never searched.
bool is_the_report(const struct stat& st, const SearchSettings& settings) {
    return (settings.has_copy && st.st_dev == settings.copy_device && st.st_ino == settings.copy_inode) ||
           (settings.has_report_file && st.st_dev == settings.report_device && st.st_ino == settings.report_inode);
}

void search_file(Unit& unit, const FileToSearch& file, const ScanPlan& plan, const SearchSettings& settings) {
    UnitReport& r = unit.report;
    struct stat st {};
    const int fd = open_search_file(*file.dir, file.name, &st);
    const int open_error = errno;
    const std::string shown = printable_name(file.dos_path);
    if (fd >= 0 && is_the_report(st, settings)) {
        close_search_file(fd);
        return;
    }
    if (fd < 0 && vanished(open_error)) {  // deleted or replaced since the walk listed it
        r.errors = "delvix: " + shown + ": vanished before it could be searched\n";
        return;
    }
    r.text = "->SEARCHING " + shown + "\n";
    r.counts.files = 1;
    if (fd < 0 && out_of_descriptors(open_error)) {
        r.fatal = FatalKind::plain;
        r.fatal_message = out_of_descriptors_message(shown);
        return;
    }
    if (fd < 0) {
        r.fatal = FatalKind::with_usage;
        r.fatal_message = "Cannot open '" + shown + "'";
        return;
    }
    HeldLines held{&r.text, r.text.size() + HELD_LINES_LIMIT, false};
    ScanCounts counts = scan_descriptor(fd, plan, hold_line, &held);
    close_search_file(fd);
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!held.dropped) return;
    // Too many found lines to hold: the file is read again when its turn comes, and what
    // that reading finds is what is counted.
    r.text = "->SEARCHING " + shown + "\n";
    unit.print_again = [file, &plan](Unit& again, const ReportWriter& writer) {
        const int fd2 = open_search_file(*file.dir, file.name);
        if (fd2 < 0) return;
        PrintedLines printed{&writer, {}};
        ScanCounts counts2 = scan_descriptor(fd2, plan, print_line, &printed);
        close_search_file(fd2);
        flush_printed_lines(printed);
        again.report.counts.characters = counts2.characters;
        again.report.counts.found = counts2.lines_found;
    };
}

}  // namespace

std::unique_ptr<Unit> text_file_unit(FileToSearch file, const ScanPlan& plan, const SearchSettings& settings) {
    auto unit = std::make_unique<Unit>();
    unit->work = [file = std::move(file), &plan, &settings](Unit& self) { search_file(self, file, plan, settings); };
    return unit;
}

}  // namespace delvix::search
