#include "decode/decoder_memory.h"

namespace delvix::decode {

namespace {

// What this thread holds of any pool, and how many NoWaitScopes it is in. The count is
// atomic only so that a grant given back on another thread stays well defined.
thread_local std::atomic<size_t> held_by_thread{0};
thread_local unsigned no_wait_scopes = 0;

}  // namespace

MemoryPool& decoder_memory_pool() {
    static MemoryPool pool{DECODER_MEMORY_LIMIT, DECODER_MEMORY_FREE_BELOW};
    return pool;
}

MemoryGrant& MemoryGrant::operator=(MemoryGrant&& other) noexcept {
    if (this != &other) {
        give_back();
        pool = other.pool;
        bytes = other.bytes;
        thread_held = other.thread_held;
        other.pool = nullptr;
        other.bytes = 0;
        other.thread_held = nullptr;
    }
    return *this;
}

void MemoryGrant::give_back() noexcept {
    if (!pool) return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->held -= bytes;
    }
    thread_held->fetch_sub(bytes, std::memory_order_relaxed);
    pool->room.notify_all();
    pool = nullptr;
    bytes = 0;
    thread_held = nullptr;
}

MemoryGrant take_memory(MemoryPool& pool, size_t bytes) {
    MemoryGrant grant;
    if (bytes < pool.free_below) return grant;
    std::unique_lock<std::mutex> hold(pool.lock);
    if (held_by_thread.load(std::memory_order_relaxed) == 0 && no_wait_scopes == 0) {
        const uint64_t ticket = pool.next_ticket++;
        pool.room.wait(hold, [&] {
            return pool.serving == ticket && (pool.held == 0 || (bytes <= pool.limit && pool.held + bytes <= pool.limit));
        });
        ++pool.serving;
    }
    pool.held += bytes;
    hold.unlock();
    // The next in line may fit beside this one.
    pool.room.notify_all();
    held_by_thread.fetch_add(bytes, std::memory_order_relaxed);
    grant.pool = &pool;
    grant.bytes = bytes;
    grant.thread_held = &held_by_thread;
    return grant;
}

NoWaitScope::NoWaitScope() { ++no_wait_scopes; }
NoWaitScope::~NoWaitScope() { --no_wait_scopes; }

}  // namespace delvix::decode
