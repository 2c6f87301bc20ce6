#include "search/work_pipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace delvix::search {

namespace {

struct Slot {
    std::unique_ptr<Unit> unit;
    bool done = false;
};

// Text of the walk is gathered into one slot until the next unit, or until it is this big.
constexpr size_t TEXT_SLOT_LIMIT = 64 * 1024;

}  // namespace

struct Pipeline {
    ReportWriter writer;
    size_t max_waiting = 0;
    std::mutex lock;
    std::condition_variable work_ready;  // todo has a slot, or the pipeline ends
    std::condition_variable room;        // a slot was given out
    std::deque<std::unique_ptr<Slot>> order;  // every slot not yet given out, in order
    std::deque<Slot*> todo;                   // slots waiting for a thread
    std::unique_ptr<Slot> pending_text;       // the walk's text since the last unit
    bool giving_out = false;  // one thread at a time hands slots to the writer
    bool ending = false;
    bool stopped = false;     // a fatal error was added
    std::vector<std::thread> threads;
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

// Hands every finished slot at the head of the order to the writer. Whoever finds the
// head finished does it; the check and the hand-over of the role happen under the lock,
// so a slot finished meanwhile is never left behind.
void give_out_finished(Pipeline& p) {
    std::unique_lock<std::mutex> hold(p.lock);
    if (p.giving_out) return;
    p.giving_out = true;
    while (!p.order.empty() && p.order.front()->done) {
        std::unique_ptr<Slot> slot = std::move(p.order.front());
        p.order.pop_front();
        hold.unlock();
        give_out(p.writer, *slot->unit);
        slot.reset();
        hold.lock();
        p.room.notify_all();
    }
    p.giving_out = false;
}

void work_loop(Pipeline& p) {
    for (;;) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> hold(p.lock);
            p.work_ready.wait(hold, [&] { return !p.todo.empty() || p.ending; });
            if (p.todo.empty()) return;
            slot = p.todo.front();
            p.todo.pop_front();
        }
        slot->unit->work(*slot->unit);
        {
            std::lock_guard<std::mutex> hold(p.lock);
            slot->done = true;
        }
        give_out_finished(p);
    }
}

// Puts a finished slot at the end of the order (the caller holds the lock).
void append_done(Pipeline& p, std::unique_ptr<Slot> slot) {
    slot->done = true;
    p.order.push_back(std::move(slot));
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
    p->max_waiting = max_waiting < 1 ? 1 : max_waiting;
    for (unsigned i = 0; i < threads; ++i) p->threads.emplace_back(work_loop, std::ref(*p));
    return p;
}

void add_text(Pipeline& p, std::string_view text, const UnitCounts& counts) {
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.stopped) return;
        Unit& unit = pending_text_unit(p);
        unit.report.text += text;
        add_counts(unit.report.counts, counts);
        if (unit.report.text.size() < TEXT_SLOT_LIMIT) return;
        flush_pending_text(p);
    }
    give_out_finished(p);
}

void add_errors(Pipeline& p, std::string_view text) {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.stopped) return;
    Unit& unit = pending_text_unit(p);
    unit.report.errors += text;
}

void add_unit(Pipeline& p, std::unique_ptr<Unit> unit) {
    auto slot = std::make_unique<Slot>();
    slot->unit = std::move(unit);
    if (p.threads.empty()) {
        // No threads: the unit is worked on here and now, behind everything before it.
        {
            std::lock_guard<std::mutex> hold(p.lock);
            if (p.stopped) return;
            flush_pending_text(p);
        }
        give_out_finished(p);
        slot->unit->work(*slot->unit);
        {
            std::lock_guard<std::mutex> hold(p.lock);
            append_done(p, std::move(slot));
        }
        give_out_finished(p);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.stopped) return;
        flush_pending_text(p);
    }
    for (;;) {
        // What is finished at the head goes out before waiting for room: nobody else might.
        give_out_finished(p);
        std::unique_lock<std::mutex> hold(p.lock);
        if (p.stopped) return;
        if (p.order.size() < p.max_waiting) {
            p.todo.push_back(slot.get());
            p.order.push_back(std::move(slot));
            p.work_ready.notify_one();
            break;
        }
        p.room.wait(hold, [&] {
            return p.order.size() < p.max_waiting || (!p.giving_out && !p.order.empty() && p.order.front()->done);
        });
    }
    give_out_finished(p);
}

void add_fatal(Pipeline& p, FatalKind kind, std::string message) {
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.stopped) return;
        Unit& unit = pending_text_unit(p);
        unit.report.fatal = kind;
        unit.report.fatal_message = std::move(message);
        flush_pending_text(p);
        p.stopped = true;
    }
    give_out_finished(p);
}

bool pipeline_stopped(const Pipeline& p) {
    std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(p.lock));
    return p.stopped;
}

void finish_pipeline(Pipeline* p) {
    {
        std::lock_guard<std::mutex> hold(p->lock);
        flush_pending_text(*p);
    }
    for (;;) {
        give_out_finished(*p);
        std::unique_lock<std::mutex> hold(p->lock);
        if (p->order.empty()) break;
        p->room.wait(hold, [&] { return p->order.empty() || (!p->giving_out && p->order.front()->done); });
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->ending = true;
        p->work_ready.notify_all();
    }
    for (std::thread& t : p->threads) t.join();
    delete p;
}

}  // namespace delvix::search
