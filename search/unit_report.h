#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/name_text.h"

namespace delvix::search {

// What one unit of work (a file, an archive member, the lines of the walk between them)
// adds to the run: its report text, its lines for the error stream, its counters, and a
// fatal error that ends the run at its place in the order.
struct UnitCounts {
    uint64_t archives = 0;
    uint64_t files = 0;
    uint64_t characters = 0;
    uint64_t found = 0;
    uint64_t excluded = 0;
    uint64_t failed = 0;
    uint64_t unsearched = 0;  // archives not listed and entries not processed: in no counter of the summary
};

enum class FatalKind { none, with_usage, plain };

struct UnitReport {
    std::string text;    // for standard output and the copy
    std::string errors;  // for the error stream
    UnitCounts counts;
    FatalKind fatal = FatalKind::none;
    std::string fatal_message;
};

// The end of the report, given each unit in walk order, one at a time. fatal does not return.
struct ReportWriter {
    void (*text)(void* context, std::string_view text) = nullptr;
    void (*errors)(void* context, std::string_view text) = nullptr;
    void (*counts)(void* context, const UnitCounts& counts) = nullptr;
    [[noreturn]] void (*fatal)(void* context, FatalKind kind, const std::string& message) = nullptr;
    void* context = nullptr;
};

inline void add_counts(UnitCounts& to, const UnitCounts& from) {
    to.archives += from.archives;
    to.files += from.files;
    to.characters += from.characters;
    to.found += from.found;
    to.excluded += from.excluded;
    to.failed += from.failed;
    to.unsearched += from.unsearched;
}

using platform::printable_name;

}  // namespace delvix::search
