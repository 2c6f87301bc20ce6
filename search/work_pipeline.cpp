#include "search/work_pipeline.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace delvix::search {

namespace {

struct Slot {
    std::unique_ptr<Unit> unit;
    std::atomic<bool> done{false};
};

// Text of the walk is gathered into one slot until the next unit, or until it is this big.
constexpr size_t TEXT_SLOT_LIMIT = 64 * 1024;

// A thread that finds nothing to do looks again this many times before it sleeps: the walk
// gives out a unit every few microseconds, and a wake costs the walk a system call.
constexpr int SPINS_BEFORE_SLEEP = 1 << 12;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

size_t power_of_two_at_least(size_t n) {
    size_t p = 2;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

// The walk is the only producer: it alone writes `added`, `work_added`, `pending_text` and
// the rings. A thread takes the next unit the walk has added by moving `claimed` on; whoever
// finishes a unit asks for the finished head of the order to be given out, and one thread
// at a time does it.
struct Pipeline {
    ReportWriter writer;
    size_t mask = 0;                          // ring size - 1
    uint64_t limit = 1;                       // slots held at most
    std::unique_ptr<Slot*[]> order;           // slots by order number, until given out
    std::unique_ptr<Slot*[]> work;            // units by work number, until taken
    std::atomic<uint64_t> added{0};           // order numbers used
    std::atomic<uint64_t> work_added{0};      // work numbers used
    std::atomic<uint64_t> claimed{0};         // work numbers taken by threads
    std::atomic<uint32_t> spinning{0};        // threads looking for work, awake
    std::atomic<uint32_t> sleeping{0};        // threads asleep on work_signal
    std::atomic<uint32_t> work_signal{0};
    std::atomic<uint64_t> given_out{0};       // order numbers given to the writer
    std::atomic<uint32_t> walk_sleeping{0};
    std::atomic<uint32_t> give_out_requests{0};
    std::atomic<bool> ending{false};
    std::atomic<bool> stopped{false};         // a fatal error was added
    std::unique_ptr<Slot> pending_text;
    unsigned max_threads = 0;
    std::vector<std::thread> threads;  // started as the walk finds work for them
};

namespace {

void give_out(const ReportWriter& writer, Unit& unit) {
    const UnitReport& r = unit.report;
    if (!r.text.empty()) writer.text(writer.context, r.text);
    if (unit.print_again) unit.print_again(unit, writer);
    if (!r.errors.empty()) writer.errors(writer.context, r.errors);
    writer.counts(writer.context, r.counts);
    if (r.fatal != FatalKind::none) writer.fatal(writer.context, r.fatal, r.fatal_message);
}

void give_out_head(Pipeline& p) {
    uint64_t h = p.given_out.load(std::memory_order_relaxed);
    const uint64_t end = p.added.load(std::memory_order_acquire);
    while (h < end) {
        Slot* slot = p.order[h & p.mask];
        if (!slot->done.load(std::memory_order_acquire)) break;
        give_out(p.writer, *slot->unit);
        // The text goes now; the slot itself stays in the ring until the walk puts a new
        // one in its place and frees it, on the thread that made it.
        std::string().swap(slot->unit->report.text);
        std::string().swap(slot->unit->report.errors);
        ++h;
        p.given_out.store(h, std::memory_order_seq_cst);
        if (p.walk_sleeping.load(std::memory_order_seq_cst) != 0) p.given_out.notify_all();
    }
}

// Every finished slot at the head of the order goes to the writer. A request made while
// another thread is at it is counted, and that thread looks once more for each, so no
// finished slot is left behind and no thread waits for the role.
void give_out_finished(Pipeline& p) {
    if (p.give_out_requests.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    uint32_t seen = 1;
    for (;;) {
        give_out_head(p);
        const uint32_t left = p.give_out_requests.fetch_sub(seen, std::memory_order_acq_rel) - seen;
        if (left == 0) return;
        seen = left;
    }
}

// The next unit the walk adds, or null when the pipeline ends. A thread looks for a while
// before it sleeps; the walk wakes a sleeper only when no thread is looking, so that a
// steady walk costs no system call per unit.
// The next unit added and not yet taken, taken now; null when there is none.
Slot* try_take_work(Pipeline& p) {
    uint64_t c = p.claimed.load(std::memory_order_relaxed);
    while (c < p.work_added.load(std::memory_order_seq_cst))
        if (p.claimed.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return p.work[c & p.mask];
    return nullptr;
}

void work_on(Pipeline& p, Slot& slot) {
    slot.unit->work(*slot.unit);
    slot.done.store(true, std::memory_order_release);
    give_out_finished(p);
}

Slot* take_work(Pipeline& p) {
    p.spinning.fetch_add(1, std::memory_order_seq_cst);
    for (int spins = 0;; ++spins) {
        if (Slot* slot = try_take_work(p)) {
            p.spinning.fetch_sub(1, std::memory_order_seq_cst);
            return slot;
        }
        if (p.ending.load(std::memory_order_acquire)) break;
        if (spins < SPINS_BEFORE_SLEEP) {
            spin_pause();
            continue;
        }
        const uint32_t signal = p.work_signal.load(std::memory_order_seq_cst);
        p.spinning.fetch_sub(1, std::memory_order_seq_cst);
        p.sleeping.fetch_add(1, std::memory_order_seq_cst);
        if (p.claimed.load(std::memory_order_seq_cst) >= p.work_added.load(std::memory_order_seq_cst) &&
            !p.ending.load(std::memory_order_seq_cst))
            p.work_signal.wait(signal, std::memory_order_seq_cst);
        p.sleeping.fetch_sub(1, std::memory_order_seq_cst);
        p.spinning.fetch_add(1, std::memory_order_seq_cst);
        spins = 0;
    }
    p.spinning.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
}

void work_loop(Pipeline& p) {
    while (Slot* slot = take_work(p)) work_on(p, *slot);
}

void wake_workers(Pipeline& p, bool all) {
    p.work_signal.fetch_add(1, std::memory_order_seq_cst);
    if (all)
        p.work_signal.notify_all();
    else
        p.work_signal.notify_one();
}

// The walk waits until no more than `held` slots are not yet given out, working on units
// meanwhile: while it waits it holds up no one.
void wait_until_held_at_most(Pipeline& p, uint64_t held) {
    const uint64_t end = p.added.load(std::memory_order_relaxed);
    for (int spins = 0;; ++spins) {
        const uint64_t given = p.given_out.load(std::memory_order_acquire);
        if (end - given <= held) return;
        if (Slot* slot = try_take_work(p)) {
            work_on(p, *slot);
            spins = 0;
            continue;
        }
        if (spins < SPINS_BEFORE_SLEEP) {
            spin_pause();
            continue;
        }
        p.walk_sleeping.fetch_add(1, std::memory_order_seq_cst);
        if (p.given_out.load(std::memory_order_seq_cst) == given) p.given_out.wait(given, std::memory_order_acquire);
        p.walk_sleeping.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Puts a slot at the end of the order; the caller has made room.
void append(Pipeline& p, Slot* slot) {
    const uint64_t n = p.added.load(std::memory_order_relaxed);
    delete p.order[n & p.mask];  // given out long ago
    p.order[n & p.mask] = slot;
    p.added.store(n + 1, std::memory_order_release);
}

void append_done(Pipeline& p, std::unique_ptr<Slot> slot) {
    wait_until_held_at_most(p, p.limit - 1);
    slot->done.store(true, std::memory_order_relaxed);
    append(p, slot.release());
}

void flush_pending_text(Pipeline& p) {
    if (p.pending_text) append_done(p, std::move(p.pending_text));
}

Unit& pending_text_unit(Pipeline& p) {
    if (!p.pending_text) {
        p.pending_text = std::make_unique<Slot>();
        p.pending_text->unit = std::make_unique<Unit>();
    }
    return *p.pending_text->unit;
}

}  // namespace

Pipeline* start_pipeline(unsigned threads, const ReportWriter& writer, size_t max_waiting) {
    auto* p = new Pipeline;
    p->writer = writer;
    const size_t size = power_of_two_at_least(max_waiting < 2 ? 2 : max_waiting);
    p->mask = size - 1;
    p->limit = max_waiting < 1 ? 1 : max_waiting;
    p->order = std::make_unique<Slot*[]>(size);
    p->work = std::make_unique<Slot*[]>(size);
    p->max_threads = threads;
    return p;
}

void add_text(Pipeline& p, std::string_view text, const UnitCounts& counts) {
    if (p.stopped.load(std::memory_order_relaxed)) return;
    Unit& unit = pending_text_unit(p);
    unit.report.text += text;
    add_counts(unit.report.counts, counts);
    if (unit.report.text.size() < TEXT_SLOT_LIMIT) return;
    flush_pending_text(p);
    give_out_finished(p);
}

void add_errors(Pipeline& p, std::string_view text) {
    if (p.stopped.load(std::memory_order_relaxed)) return;
    pending_text_unit(p).report.errors += text;
}

void add_unit(Pipeline& p, std::unique_ptr<Unit> unit) {
    if (p.stopped.load(std::memory_order_relaxed)) return;
    if (p.pending_text) {
        flush_pending_text(p);
        give_out_finished(p);
    }
    auto* slot = new Slot;
    slot->unit = std::move(unit);
    wait_until_held_at_most(p, p.limit - 1);
    append(p, slot);
    if (p.max_threads == 0 || slot->unit->quick) {
        // Worked on here and now, behind everything before it.
        slot->unit->work(*slot->unit);
        slot->done.store(true, std::memory_order_release);
        give_out_finished(p);
        return;
    }
    const uint64_t w = p.work_added.load(std::memory_order_relaxed);
    p.work[w & p.mask] = slot;
    p.work_added.store(w + 1, std::memory_order_seq_cst);
    if (p.spinning.load(std::memory_order_seq_cst) != 0) return;
    // Nobody is looking for work: wake a sleeper, or start another thread. A search of a
    // few files thus starts few threads.
    if (p.sleeping.load(std::memory_order_seq_cst) != 0)
        wake_workers(p, false);
    else if (p.threads.size() < p.max_threads)
        p.threads.emplace_back(work_loop, std::ref(p));
}

void add_fatal(Pipeline& p, FatalKind kind, std::string message) {
    if (p.stopped.load(std::memory_order_relaxed)) return;
    Unit& unit = pending_text_unit(p);
    unit.report.fatal = kind;
    unit.report.fatal_message = std::move(message);
    flush_pending_text(p);
    p.stopped.store(true, std::memory_order_relaxed);
    give_out_finished(p);
}

bool pipeline_stopped(const Pipeline& p) { return p.stopped.load(std::memory_order_relaxed); }

void finish_pipeline(Pipeline* p) {
    flush_pending_text(*p);
    give_out_finished(*p);
    wait_until_held_at_most(*p, 0);
    p->ending.store(true, std::memory_order_seq_cst);
    wake_workers(*p, true);
    for (std::thread& t : p->threads) t.join();
    for (size_t c = 0; c <= p->mask; ++c) delete p->order[c];
    delete p;
}

}  // namespace delvix::search
