#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "search/unit_report.h"

namespace delvix::search {

class Pipeline;

// One unit of work: a file, an archive member or a run of members. work() fills the report on whichever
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
    // Units that work() made, given out after this one's own report, in order: the members
    // of a run handed out as one unit. They have no place in the order of their own.
    std::vector<std::unique_ptr<Unit>> parts;
    // Set by the pipeline as the unit is added: its place in the order, and how much of the
    // pipeline's budget for held found lines it holds, given back when it is given out.
    Pipeline* pipeline = nullptr;
    uint64_t order = 0;
    size_t held_bytes = 0;
};

// Work one unit shares with threads that have nothing else to do: help() does one piece of
// it and returns true, or returns false when no piece is left to take.
struct SharedWork {
    bool (*help)(void* job) = nullptr;
    void* job = nullptr;
};

// Found lines held by all the units in flight together, at most.
inline constexpr size_t HELD_LINES_BUDGET = size_t{32} << 20;

// The units of a run, worked on by `threads` threads (none: each unit is worked on at once
// by the caller) and given to the writer strictly in the order they were added, each as
// soon as it and everything before it are done. At most max_waiting units are held. One
// thread, the walk, adds everything and finishes; the destructor finishes when the walk
// has not, so the threads are always joined.
// Starts a thread running f. One that cannot be started (no memory left for its stack) is an
// allocation that failed: the new handler is called, as operator new would call it.
std::thread start_thread(std::function<void()> f);

class Pipeline {
public:
    Pipeline(unsigned threads, const ReportWriter& writer, size_t max_waiting);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Report text (and counters) of the walk itself, between units.
    void add_text(std::string_view text, const UnitCounts& counts = {});
    void add_errors(std::string_view text);

    // A unit of work; may wait while too many units are held.
    void add_unit(std::unique_ptr<Unit> unit);

    // A fatal error at this place in the order: nothing added after it is ever given out.
    void add_fatal(FatalKind kind, std::string message);
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // Whether every unit before this one has been given out. From then on, until its work
    // ends, the unit alone may write its report through writer(), as it goes.
    bool at_head(const Unit& unit) const { return given_out_.load(std::memory_order_acquire) == unit.order; }
    const ReportWriter& writer() const { return writer_; }

    // Takes bytes from the budget for held found lines; false when too little is left. What a
    // unit's held_bytes counts comes back when the unit is given out.
    bool take_held_bytes(size_t bytes);
    void give_back_held_bytes(size_t bytes);

    // Offers work to idle threads; false when there are none to offer it to, or another
    // unit's work is on offer. withdraw() returns once no thread is inside help().
    bool offer(SharedWork& work);
    void withdraw(SharedWork& work);

    // Gives out every unit still held, then ends the threads. Once only; later calls do nothing.
    void finish();

private:
    struct Slot;

    void give_out_head();
    void give_out_finished();
    Slot* try_take_work();
    Slot* take_work();
    void work_on(Slot& slot);
    void work_loop();
    void start_worker();
    bool help_with_shared();
    void wake_workers(bool all);
    void wait_until_held_at_most(uint64_t held);
    void append(std::unique_ptr<Slot> slot);
    void append_done(std::unique_ptr<Slot> slot);
    void flush_pending_text();
    Unit& pending_text_unit();

    ReportWriter writer_;
    size_t mask_ = 0;     // ring size - 1
    uint64_t limit_ = 1;  // slots held at most
    std::unique_ptr<std::unique_ptr<Slot>[]> order_;  // slots by order number; owns them
    std::unique_ptr<Slot*[]> work_;                  // units by work number, until taken
    std::atomic<uint64_t> added_{0};                 // order numbers used
    std::atomic<uint64_t> work_added_{0};            // work numbers used
    std::atomic<uint64_t> claimed_{0};               // work numbers taken by threads
    std::atomic<uint32_t> spinning_{0};              // threads looking for work, awake
    std::atomic<uint32_t> sleeping_{0};              // threads asleep on work_signal_
    std::atomic<uint32_t> work_signal_{0};
    std::atomic<uint64_t> given_out_{0};             // order numbers given to the writer
    std::atomic<uint32_t> walk_sleeping_{0};
    std::atomic<uint32_t> give_out_requests_{0};
    std::atomic<bool> ending_{false};
    std::atomic<bool> stopped_{false};               // a fatal error was added
    std::atomic<int64_t> budget_left_{static_cast<int64_t>(HELD_LINES_BUDGET)};
    std::atomic<SharedWork*> shared_{nullptr};       // work on offer
    std::atomic<uint32_t> helpers_{0};               // threads that may be inside shared_->help
    std::atomic<uint64_t> offers_{0};                // offers made
    std::unique_ptr<Slot> pending_text_;
    const unsigned threads_configured_;
    unsigned max_threads_ = 0;  // fewer, once a thread could not be started
    bool finished_ = false;
    std::mutex threads_lock_;           // threads_ and max_threads_: a unit that offers work starts threads too
    std::vector<std::thread> threads_;  // started as the walk finds work for them
};

// The same as free functions, as the walk calls them.
inline void add_text(Pipeline& pipeline, std::string_view text, const UnitCounts& counts = {}) {
    pipeline.add_text(text, counts);
}
inline void add_errors(Pipeline& pipeline, std::string_view text) { pipeline.add_errors(text); }
inline void add_unit(Pipeline& pipeline, std::unique_ptr<Unit> unit) { pipeline.add_unit(std::move(unit)); }
inline void add_fatal(Pipeline& pipeline, FatalKind kind, std::string message) {
    pipeline.add_fatal(kind, std::move(message));
}
inline bool pipeline_stopped(const Pipeline& pipeline) { return pipeline.stopped(); }
inline void finish_pipeline(Pipeline& pipeline) { pipeline.finish(); }

}  // namespace delvix::search
