#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <memory>
#include <string>

#include "expr/expr_chain.h"
#include "search/search_settings.h"
#include "search/unit_report.h"
#include "search/work_pipeline.h"
#include "search/literal_finder.h"

namespace delvix::search {

// A line holds at most LINE_LIMIT - 1 printable characters; a longer stretch is cut.
inline constexpr size_t LINE_LIMIT = 81;
inline constexpr size_t MAX_LINE = LINE_LIMIT - 1;

// How the scanner finds the lines worth testing: every line holding one of the
// literals, or every line when the chain needs none. The plan owns its expression chain.
struct ScanPlan {
    std::unique_ptr<expr::ExprChain> chain;
    bool every_line = true;
    LiteralGroup literals;
};

// Cuts the upper-case expression into the plan's chain; false when it has too many
// subexpressions.
bool make_scan_plan(ScanPlan& plan, std::string_view upper_expression);

// A file found by the walk: opened in its directory by the name the search returned.
struct FileToSearch {
    SharedDir dir;
    std::string name;      // in the directory
    std::string dos_path;  // as reported
};

// The unit that searches one text file: "->SEARCHING" and its matching lines, or, when it
// cannot be opened, the run's end at its place ("Cannot open '%s'"). The plan and settings
// must outlive it.
std::unique_ptr<Unit> text_file_unit(FileToSearch file, const ScanPlan& plan, const SearchSettings& settings);

// A line sink that adds each found line to a unit's text, indented, up to HELD_LINES_LIMIT;
// past it the text is dropped and `dropped` set.
struct HeldLines {
    std::string* text = nullptr;
    size_t limit = HELD_LINES_LIMIT;
    bool dropped = false;
};
void hold_line(std::string_view line, void* held_lines);

// A line sink that prints each found line through the writer, in pieces of up to 64 KiB;
// flush what is left with flush_printed_lines.
struct PrintedLines {
    const ReportWriter* writer = nullptr;
    std::string pending;
};
void print_line(std::string_view line, void* printed_lines);
void flush_printed_lines(PrintedLines& printed);

struct ScanCounts {
    uint64_t characters = 0;  // as the summary counts them: n + 1 for n bytes, n after a full last line
    uint64_t lines_found = 0;
};

using LineSink = void (*)(std::string_view line, void* context);

// Where the scanner's bytes come from: a plain file, or an archive member as it is decoded.
// read() fills up to size bytes and returns how many; 0 ends the data (its end, a read
// error, or a member's damage: the source itself keeps why).
struct ByteSource {
    size_t (*read)(void* context, unsigned char* data, size_t size) = nullptr;
    void* context = nullptr;
};

// A source that reads an open file descriptor to its end or its first read error.
ByteSource descriptor_source(int* fd);

// Reads a source to its end in large blocks, cutting it into lines at every byte below 20h and after 80 characters, and hands each line that
// matches the plan's chain to the sink. read_size (at most SCAN_BLOCK_SIZE) is how much
// one read asks for; tests make it small to put block ends everywhere. 64 KiB reads
// measured faster than 256 KiB: the kernel's copy and the search stay in the cache.
inline constexpr size_t SCAN_BLOCK_SIZE = 64 * 1024;
ScanCounts scan_source(const ByteSource& source, const ScanPlan& plan, LineSink sink, void* context,
                       size_t read_size = SCAN_BLOCK_SIZE);

inline ScanCounts scan_descriptor(int fd, const ScanPlan& plan, LineSink sink, void* context,
                                  size_t read_size = SCAN_BLOCK_SIZE) {
    return scan_source(descriptor_source(&fd), plan, sink, context, read_size);
}

}  // namespace delvix::search
