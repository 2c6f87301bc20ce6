#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "search/unit_report.h"

namespace delvix::search {

// One unit of work: a file or an archive member. work() fills the report on whichever
// thread takes the unit; print_again, when work() sets it, prints the unit's found lines
// anew through the writer when the unit's turn comes (a unit with more found lines than
// it may hold keeps none of them).
struct Unit {
    UnitReport report;
    std::function<void(Unit&)> work;
    std::function<void(Unit&, const ReportWriter&)> print_again;
    // Small enough that handing it to another thread costs more than the work: the walk
    // does it at once, in its place.
    bool quick = false;
};

struct Pipeline;

// The units of a run, worked on by `threads` threads (none: each unit is worked on at once
// by the caller) and given to the writer strictly in the order they were added, each as
// soon as it and everything before it are done. At most max_waiting units are held.
Pipeline* start_pipeline(unsigned threads, const ReportWriter& writer, size_t max_waiting);

// Report text (and counters) of the walk itself, between units.
void add_text(Pipeline& pipeline, std::string_view text, const UnitCounts& counts = {});
void add_errors(Pipeline& pipeline, std::string_view text);

// A unit of work; may wait while too many units are held.
void add_unit(Pipeline& pipeline, std::unique_ptr<Unit> unit);

// A fatal error at this place in the order: nothing added after it is ever given out.
void add_fatal(Pipeline& pipeline, FatalKind kind, std::string message);
bool pipeline_stopped(const Pipeline& pipeline);

// Gives out every unit still held, then ends the threads and frees the pipeline.
void finish_pipeline(Pipeline* pipeline);

}  // namespace delvix::search
