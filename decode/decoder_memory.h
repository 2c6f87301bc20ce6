#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace delvix::decode {

// The large buffers of the decoders (LZMA's window, PPMd's model) come from one pool shared
// by all threads, so that many threads opening members that claim large windows hold at most
// the pool's size together, not that size each. A taker waits until the pool has room; one
// that asks for more than the whole pool waits until nothing is held, then runs alone.
// Takers are served in the order they came, so a large one is not passed over for ever.
// A thread that already holds some of the pool, or that holds another bound another taker
// may be waiting for (marked with NoWaitScope), never waits: it takes beyond the pool, an
// overdraft bounded by how deep members nest. So a run on one thread never waits at all.
// Only the time depends on the pool: what a member decodes to never does.
struct MemoryPool {
    size_t limit = 0;        // bytes all takers together may hold, but for overdrafts
    size_t free_below = 0;   // requests smaller than this are not counted
    std::mutex lock{};
    std::condition_variable room{};
    size_t held = 0;         // bytes held now, overdrafts included
    uint64_t next_ticket = 0;
    uint64_t serving = 0;    // the ticket that may take next
};

// The pool of the decoders' large buffers: 64 MiB, requests under 4 MiB taken freely.
MemoryPool& decoder_memory_pool();
inline constexpr size_t DECODER_MEMORY_LIMIT = size_t{64} << 20;
inline constexpr size_t DECODER_MEMORY_FREE_BELOW = size_t{4} << 20;

// Room taken from a pool, given back when destroyed (or by give_back). A decoder's state
// holds one beside the buffer it covers, declared before it, so that the buffer is freed
// first, whichever way the state ends: closed, failed, or refused at open.
struct MemoryGrant {
    MemoryPool* pool = nullptr;
    size_t bytes = 0;
    std::atomic<size_t>* thread_held = nullptr;  // the taking thread's count of what it holds

    MemoryGrant() = default;
    MemoryGrant(const MemoryGrant&) = delete;
    MemoryGrant& operator=(const MemoryGrant&) = delete;
    MemoryGrant(MemoryGrant&& other) noexcept { *this = static_cast<MemoryGrant&&>(other); }
    MemoryGrant& operator=(MemoryGrant&& other) noexcept;
    ~MemoryGrant() { give_back(); }
    void give_back() noexcept;
};

// Takes bytes from pool, waiting for room as the rules above say.
MemoryGrant take_memory(MemoryPool& pool, size_t bytes);
inline MemoryGrant take_decoder_memory(size_t bytes) { return take_memory(decoder_memory_pool(), bytes); }

// While one is alive on a thread, that thread's takes never wait: set by a caller whose
// thread holds a bound of its own that other threads, themselves holding pool memory, may
// wait for. Scopes nest.
struct NoWaitScope {
    NoWaitScope();
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;
};

}  // namespace delvix::decode
