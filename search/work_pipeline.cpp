#include "search/work_pipeline.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <new>
#include <system_error>

// How the pipeline is safe.
//
// Roles. The walk is the only producer: it alone writes added_, work_added_, pending_text_
// and the two rings, and it alone starts threads. A thread (the walk too, while it waits
// for room) takes the next unit added by moving claimed_ on. Whoever finishes a unit asks
// for the finished head of the order to be given out; one thread at a time holds that
// writer role.
//
// The rings. Both have size = a power of two >= limit_ (max_waiting). order_ owns every
// slot by order number, text slots and units alike; work_ names the units not yet taken,
// by work number. The walk appends order number n only once n - given_out_ <= limit_ - 1
// (wait_until_held_at_most), so the slot it frees at n & mask_, order number n - size or
// older, has been given out, and the giver's last use of it happens before the free: the
// giver stores given_out_ after it (release), the walk loads it before (acquire). A work
// entry w is overwritten only by w + size; work numbers rise at most as fast as order
// numbers, so its unit is then at least size, hence more than limit_, order numbers back,
// and so given out: it was taken, worked on and done, and the taker read the entry before
// it stored done (release), which the giver loaded (acquire) before it moved given_out_ on.
// A taker reads work_[c & mask_] only after an acquire load of work_added_ above c, which
// makes the walk's write of the entry and of the unit visible.
//
// Two handshakes need sequential consistency; every other access is acquire, release or
// relaxed. Each is a store on one side and a load on the other, crossed, which only a
// single total order makes safe (acquire and release allow both loads to miss both stores):
// 1. A worker going to sleep and the walk adding work. The worker counts itself out of
//    spinning_ and into sleeping_, then loads work_added_; the walk stores work_added_, then
//    loads spinning_ and sleeping_. In the total order either the walk's load of one counter
//    comes after the worker's change of it, and the walk sees it asleep or looking (and wakes
//    it, or leaves the unit to it), or both loads come before, and then the worker's load of
//    work_added_ comes after the walk's store and it does not sleep. The worker waits on
//    work_signal_ with the value it read before counting itself out, so a wake that comes
//    between its check and its wait is not lost.
// 2. The walk going to sleep for room and a giver moving the head on. The walk counts
//    itself into walk_sleeping_, then loads given_out_; the giver stores given_out_, then
//    loads walk_sleeping_: either the walk sees the new head and does not sleep, or the giver
//    sees the walk asleep and wakes it. The wait is on the value the walk last saw.
// 3. A unit withdrawing the work it offered and a thread about to help with it. The helper
//    counts itself into helpers_, then loads shared_; the unit stores null in shared_, then
//    loads helpers_: either the helper sees null and leaves the work alone, or the unit sees
//    the helper and waits for it to count itself out (release) before the work goes.
// The end needs no more than release and acquire: the walk stores ending_, then adds to
// work_signal_ (release); a worker that loads the new signal (acquire) sees ending_, and
// one that loaded the old one is woken by the notify or does not block. A new offer is the
// same: offer() counts offers_ on before it adds to work_signal_, so a worker that used up
// the last offer and goes to sleep either sees the new one or is woken.
//
// The writer role's hand-over. A thread takes the role when its increment of
// give_out_requests_ finds 0, and gives it up when its decrement brings the count back to
// 0; every request between is one more pass of the holder. The counter is changed only by
// acq_rel read-modify-writes, which form one release sequence: the holder's writes to the
// writer, and its updates of given_out_, happen before the next holder's, and a requester's
// store of done happens before the pass of the holder that counts its request.

namespace delvix::search {

struct Pipeline::Slot {
    std::unique_ptr<Unit> unit;
    std::atomic<bool> done{false};
};

namespace {

// Text of the walk is gathered into one slot until the next unit, or until it is this big.
constexpr size_t TEXT_SLOT_LIMIT = 64 * 1024;

// A worker that finds nothing to do looks again this many times (a few microseconds) before
// it sleeps: long enough to catch the walk's next unit when the walk is quick, short enough
// that idle workers do not take the CPUs from those with work. At most a few look at once;
// the others sleep at once, and the walk wakes one only when none is looking.
constexpr int SPINS_BEFORE_SLEEP = 128;
constexpr uint32_t MAX_SPINNING = 4;

// The walk waits for room longer before it sleeps: a giver that moves the head on wakes it,
// and it works on units meanwhile.
constexpr int WALK_SPINS_BEFORE_SLEEP = 1 << 12;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// The last offer in which this thread found nothing left to take: it leaves that offer
// alone, so that it does not keep writing helpers_ while the last pieces are done, and may
// sleep while the offer stays up (its owner may print for a long time before it withdraws).
// The next offer wakes it. Each worker is a thread of its own pipeline.
thread_local uint64_t exhausted_offer = 0;

size_t power_of_two_at_least(size_t n) {
    size_t p = 2;
    while (p < n) p <<= 1;
    return p;
}

void give_out(const ReportWriter& writer, Unit& unit) {
    const UnitReport& r = unit.report;
    if (!r.text.empty()) writer.text(writer.context, r.text);
    if (unit.print_again) unit.print_again(unit, writer);
    if (!r.errors.empty()) writer.errors(writer.context, r.errors);
    writer.counts(writer.context, r.counts);
    if (r.fatal != FatalKind::none) writer.fatal(writer.context, r.fatal, r.fatal_message);
    for (const std::unique_ptr<Unit>& part : unit.parts) give_out(writer, *part);
}

size_t held_bytes_of(const Unit& unit) {
    size_t bytes = unit.held_bytes;
    for (const std::unique_ptr<Unit>& part : unit.parts) bytes += held_bytes_of(*part);
    return bytes;
}

}  // namespace

Pipeline::Pipeline(unsigned threads, const ReportWriter& writer, size_t max_waiting)
    : writer_(writer), threads_configured_(threads), max_threads_(threads) {
    const size_t size = power_of_two_at_least(max_waiting < 2 ? 2 : max_waiting);
    mask_ = size - 1;
    limit_ = max_waiting < 1 ? 1 : max_waiting;
    order_ = std::make_unique<std::unique_ptr<Slot>[]>(size);
    work_ = std::make_unique<Slot*[]>(size);
    threads_.reserve(threads);
}

Pipeline::~Pipeline() { finish(); }

void Pipeline::give_out_head() {
    uint64_t h = given_out_.load(std::memory_order_relaxed);  // only the role's holder stores it
    const uint64_t end = added_.load(std::memory_order_acquire);
    while (h < end) {
        Slot& slot = *order_[h & mask_];
        if (!slot.done.load(std::memory_order_acquire)) break;
        give_out(writer_, *slot.unit);
        if (const size_t held = held_bytes_of(*slot.unit); held != 0) {
            budget_left_.fetch_add(static_cast<int64_t>(held), std::memory_order_relaxed);
            slot.unit->held_bytes = 0;
        }
        slot.unit->parts.clear();
        // The text goes now; the slot itself stays in the ring until the walk puts a new
        // one in its place and frees it, on the thread that made it.
        std::string().swap(slot.unit->report.text);
        std::string().swap(slot.unit->report.errors);
        ++h;
        given_out_.store(h, std::memory_order_seq_cst);                                 // handshake 2
        if (walk_sleeping_.load(std::memory_order_seq_cst) != 0) given_out_.notify_all();  // handshake 2
    }
}

// Every finished slot at the head of the order goes to the writer. A request made while
// another thread is at it is counted, and that thread looks once more for each, so no
// finished slot is left behind and no thread waits for the role.
void Pipeline::give_out_finished() {
    if (give_out_requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    uint32_t seen = 1;
    for (;;) {
        give_out_head();
        const uint32_t left = give_out_requests_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
        if (left == 0) return;
        seen = left;
    }
}

// The next unit added and not yet taken, taken now; null when there is none.
Pipeline::Slot* Pipeline::try_take_work() {
    uint64_t c = claimed_.load(std::memory_order_relaxed);
    while (c < work_added_.load(std::memory_order_acquire))
        if (claimed_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return work_[c & mask_];
    return nullptr;
}

void Pipeline::work_on(Slot& slot) {
    slot.unit->work(*slot.unit);
    // The slot may be given out and freed from here on: it is not touched again.
    slot.done.store(true, std::memory_order_release);
    give_out_finished();
}

// The next unit the walk adds, or null when the pipeline ends. A thread looks for a little
// while before it sleeps; the walk wakes a sleeper only when no thread is looking, so that a
// steady walk costs no system call per unit.
Pipeline::Slot* Pipeline::take_work() {
    spinning_.fetch_add(1, std::memory_order_relaxed);
    for (int spins = 0;; ++spins) {
        if (Slot* slot = try_take_work()) {
            spinning_.fetch_sub(1, std::memory_order_relaxed);
            return slot;
        }
        if (ending_.load(std::memory_order_acquire)) break;
        if (help_with_shared()) {
            spins = 0;
            continue;
        }
        if (spins < SPINS_BEFORE_SLEEP && spinning_.load(std::memory_order_relaxed) <= MAX_SPINNING) {
            spin_pause();
            continue;
        }
        const uint32_t signal = work_signal_.load(std::memory_order_acquire);
        spinning_.fetch_sub(1, std::memory_order_seq_cst);  // handshake 1
        sleeping_.fetch_add(1, std::memory_order_seq_cst);  // handshake 1
        // A stale claimed_ only keeps the thread awake for one more round.
        if (claimed_.load(std::memory_order_relaxed) >= work_added_.load(std::memory_order_seq_cst) &&  // handshake 1
            (shared_.load(std::memory_order_seq_cst) == nullptr ||
             offers_.load(std::memory_order_acquire) == exhausted_offer) &&
            !ending_.load(std::memory_order_acquire))
            work_signal_.wait(signal, std::memory_order_acquire);
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
        spinning_.fetch_add(1, std::memory_order_relaxed);
        spins = 0;
    }
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

void Pipeline::work_loop() {
    while (Slot* slot = take_work()) work_on(*slot);
}

void Pipeline::wake_workers(bool all) {
    work_signal_.fetch_add(1, std::memory_order_release);
    if (all)
        work_signal_.notify_all();
    else
        work_signal_.notify_one();
}

// The walk waits until no more than `held` slots are not yet given out, working on units
// meanwhile: while it waits it holds up no one.
void Pipeline::wait_until_held_at_most(uint64_t held) {
    const uint64_t end = added_.load(std::memory_order_relaxed);
    for (int spins = 0;; ++spins) {
        const uint64_t given = given_out_.load(std::memory_order_acquire);
        if (end - given <= held) return;
        if (Slot* slot = try_take_work()) {
            work_on(*slot);
            spins = 0;
            continue;
        }
        if (spins < WALK_SPINS_BEFORE_SLEEP) {
            spin_pause();
            continue;
        }
        walk_sleeping_.fetch_add(1, std::memory_order_seq_cst);                                       // handshake 2
        if (given_out_.load(std::memory_order_seq_cst) == given) given_out_.wait(given, std::memory_order_acquire);  // handshake 2
        walk_sleeping_.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Puts a slot at the end of the order, freeing the one given out long ago in its place;
// the caller has made room.
void Pipeline::append(std::unique_ptr<Slot> slot) {
    const uint64_t n = added_.load(std::memory_order_relaxed);
    slot->unit->pipeline = this;
    slot->unit->order = n;
    order_[n & mask_] = std::move(slot);
    added_.store(n + 1, std::memory_order_release);
}

void Pipeline::append_done(std::unique_ptr<Slot> slot) {
    wait_until_held_at_most(limit_ - 1);
    slot->done.store(true, std::memory_order_relaxed);  // published by append's release
    append(std::move(slot));
}

void Pipeline::flush_pending_text() {
    if (pending_text_) append_done(std::move(pending_text_));
}

Unit& Pipeline::pending_text_unit() {
    if (!pending_text_) {
        pending_text_ = std::make_unique<Slot>();
        pending_text_->unit = std::make_unique<Unit>();
    }
    return *pending_text_->unit;
}

void Pipeline::add_text(std::string_view text, const UnitCounts& counts) {
    if (stopped()) return;
    Unit& unit = pending_text_unit();
    unit.report.text += text;
    add_counts(unit.report.counts, counts);
    if (unit.report.text.size() < TEXT_SLOT_LIMIT) return;
    flush_pending_text();
    give_out_finished();
}

void Pipeline::add_errors(std::string_view text) {
    if (stopped()) return;
    pending_text_unit().report.errors += text;
}

void Pipeline::add_unit(std::unique_ptr<Unit> unit) {
    if (stopped()) return;
    if (pending_text_) {
        flush_pending_text();
        give_out_finished();
    }
    auto owned = std::make_unique<Slot>();
    owned->unit = std::move(unit);
    Slot& slot = *owned;
    wait_until_held_at_most(limit_ - 1);
    append(std::move(owned));
    if (threads_configured_ == 0 || slot.unit->quick) {
        // Worked on here and now, behind everything before it.
        work_on(slot);
        return;
    }
    const uint64_t w = work_added_.load(std::memory_order_relaxed);
    work_[w & mask_] = &slot;
    work_added_.store(w + 1, std::memory_order_seq_cst);          // handshake 1
    if (spinning_.load(std::memory_order_seq_cst) != 0) return;  // handshake 1
    // Nobody is looking for work: wake a sleeper, or start another thread. A search of a
    // few files thus starts few threads.
    if (sleeping_.load(std::memory_order_seq_cst) != 0) {  // handshake 1
        wake_workers(false);
        return;
    }
    std::lock_guard<std::mutex> hold(threads_lock_);
    if (threads_.size() < max_threads_) start_worker();
}

bool Pipeline::take_held_bytes(size_t bytes) {
    const auto n = static_cast<int64_t>(bytes);
    if (budget_left_.fetch_sub(n, std::memory_order_relaxed) < n) {
        budget_left_.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void Pipeline::give_back_held_bytes(size_t bytes) {
    budget_left_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

// One piece of the work on offer, if there is one; false when there was nothing to do.
bool Pipeline::help_with_shared() {
    if (shared_.load(std::memory_order_relaxed) == nullptr) return false;
    const uint64_t offer = offers_.load(std::memory_order_acquire);
    if (offer == exhausted_offer) return false;
    helpers_.fetch_add(1, std::memory_order_seq_cst);              // handshake 3
    SharedWork* work = shared_.load(std::memory_order_seq_cst);   // handshake 3
    const bool helped = work && work->help(work->job);
    helpers_.fetch_sub(1, std::memory_order_release);
    if (!helped) exhausted_offer = offer;
    return helped;
}

bool Pipeline::offer(SharedWork& work) {
    if (threads_configured_ == 0) return false;
    SharedWork* none = nullptr;
    if (!shared_.compare_exchange_strong(none, &work, std::memory_order_seq_cst)) return false;
    offers_.fetch_add(1, std::memory_order_release);
    wake_workers(true);
    // The work is worth every thread the run may have.
    std::lock_guard<std::mutex> hold(threads_lock_);
    while (threads_.size() < max_threads_) start_worker();
    return true;
}

void Pipeline::withdraw(SharedWork& work) {
    SharedWork* expected = &work;
    shared_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);  // handshake 3
    for (int spins = 0; helpers_.load(std::memory_order_seq_cst) != 0; ++spins)      // handshake 3
        if (spins < SPINS_BEFORE_SLEEP)
            spin_pause();
        else
            std::this_thread::yield();
}

// The caller holds threads_lock_.
void Pipeline::start_worker() {
    try {
        threads_.emplace_back(&Pipeline::work_loop, this);
    } catch (const std::system_error&) {
        // No room for another thread: those there are do the work, and none is out of memory.
        max_threads_ = static_cast<unsigned>(threads_.size());
        if (threads_.empty()) threads_.push_back(start_thread([this] { work_loop(); }));
    }
}

std::thread start_thread(std::function<void()> f) {
    for (;;) {
        try {
            return std::thread(f);  // a copy: a thread that fails to start keeps none
        } catch (const std::system_error&) {
            std::new_handler handler = std::get_new_handler();
            if (!handler) throw std::bad_alloc();
            handler();  // frees memory and returns, or ends the run
        }
    }
}

void Pipeline::add_fatal(FatalKind kind, std::string message) {
    if (stopped()) return;
    Unit& unit = pending_text_unit();
    unit.report.fatal = kind;
    unit.report.fatal_message = std::move(message);
    flush_pending_text();
    stopped_.store(true, std::memory_order_relaxed);  // read by the walk alone
    give_out_finished();
}

void Pipeline::finish() {
    if (finished_) return;
    finished_ = true;
    flush_pending_text();
    give_out_finished();
    wait_until_held_at_most(0);
    ending_.store(true, std::memory_order_release);
    wake_workers(true);
    // Every unit is done, so no unit starts a thread any more.
    std::lock_guard<std::mutex> hold(threads_lock_);
    for (std::thread& t : threads_) t.join();
}

}  // namespace delvix::search
