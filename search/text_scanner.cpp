#include "search/text_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "expr/required_literals.h"
#include "platform/file_ops.h"
#include "run/report.h"
#include "run/run_totals.h"

namespace delvix::search {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
// Room after the data so the literal search can always look a little ahead.
constexpr size_t SLACK = 64;

ScanPlan run_plan;

inline bool is_separator(unsigned char c) { return c < FIRST_PRINTABLE; }

// The line that holds position `at`, given that `known` is a line start or a separator
// position at or before it and no line starts between `known` and the last separator
// before `at`. Lines are 80-character pieces of each run of printable bytes, counted
// from the run's first byte.
inline void line_around(const unsigned char* data, size_t size, size_t known, size_t at, size_t& start,
                        size_t& end) {
    size_t run_start = at;
    while (run_start > known && !is_separator(data[run_start - 1])) --run_start;
    // Reaching `known` means the run began there or earlier; `known` is then a cut.
    start = run_start + (at - run_start) / MAX_LINE * MAX_LINE;
    size_t limit = std::min(size, start + MAX_LINE);
    end = at;
    while (end < limit && !is_separator(data[end])) ++end;
}

}  // namespace

ScanPlan make_scan_plan(const expr::ExprChain& chain) {
    ScanPlan plan;
    plan.chain = &chain;
    expr::LiteralSet set = expr::required_literals(chain);
    plan.every_line = set.any;
    for (const std::string& lit : set.literals) plan.finders.push_back(make_literal_finder(lit));
    return plan;
}

void prepare_scan(const expr::ExprChain& chain) { run_plan = make_scan_plan(chain); }

ScanCounts scan_descriptor(int fd, const ScanPlan& plan, LineSink sink, void* context, size_t read_size) {
    ScanCounts counts;
    static std::unique_ptr<unsigned char[]> buffer(new unsigned char[SCAN_BLOCK_SIZE + MAX_LINE + SLACK]);
    unsigned char* buf = buffer.get();
    const size_t finder_count = plan.finders.size();
    // Next known hit of each literal, as an offset into buf; SIZE_MAX = search again.
    size_t next_hit[8];
    std::vector<size_t> more_hits;
    size_t* hits = finder_count <= 8 ? next_hit : (more_hits.resize(finder_count), more_hits.data());

    uint64_t total_bytes = 0;
    size_t carry = 0;           // bytes of an unfinished line kept at the front of buf
    size_t final_run = 0;       // length of the printable run that ends the data so far
    bool at_end = false;

    while (!at_end) {
        ssize_t n;
        do {
            n = read(fd, buf + carry, std::clamp<size_t>(read_size, 1, SCAN_BLOCK_SIZE));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            at_end = true;  // the end of the file, or a read error: that ends the file too
            n = 0;
        }
        const size_t fresh = static_cast<size_t>(n);
        total_bytes += fresh;
        const size_t size = carry + fresh;
        if (size == 0) break;
        std::memset(buf + size, 0, SLACK);

        // The printable run that ends the data starts after the last separator.
        size_t last_run = size;
        while (last_run > 0 && !is_separator(buf[last_run - 1])) --last_run;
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
                size_t end = i;
                size_t limit = std::min(size, i + MAX_LINE);
                while (end < limit && !is_separator(buf[end])) ++end;
                test_line(i, end);
                i = end;
            }
        } else {
            for (size_t k = 0; k < finder_count; ++k) hits[k] = SIZE_MAX;
            while (cursor < safe_end) {
                size_t at = SIZE_MAX;
                for (size_t k = 0; k < finder_count; ++k) {
                    if (hits[k] == SIZE_MAX || hits[k] < cursor)
                        hits[k] = find_literal(plan.finders[k], buf, size, cursor);
                    at = std::min(at, hits[k]);
                }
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
    counts.characters = static_cast<uint32_t>(characters);
    return counts;
}

namespace {

void report_found_line(std::string_view line, void*) {
    report::report_text("  ");
    report::report_text(line);
    report::report_text("\n");
}

}  // namespace

void search_text_file(std::string_view dos_path) {
    int fd = platform::open_for_reading(dos_path);
    if (fd < 0)
        report::fail_with_usage(
            report::format_text("Cannot open '%s'", report::printable_name(dos_path).c_str()));
    ScanCounts counts = scan_descriptor(fd, run_plan, report_found_line, nullptr);
    close(fd);
    totals.characters_searched += counts.characters;
    totals.expressions_found += counts.lines_found;
}

}  // namespace delvix::search
