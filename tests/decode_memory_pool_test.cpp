// The pool of the decoders' large buffers: what waits, what never does, and that every
// decoder gives its room back however it ends.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "decode/decoder_memory.h"
#include "decode/library_methods.h"
#include "decode/lzma_decoder.h"
#include "decode/method_decoder.h"
#include "decode/packed_input.h"

namespace {

using namespace delvix::decode;

constexpr size_t LIMIT = 100;
constexpr size_t FREE_BELOW = 10;

// Waits, without a clock, until `waiters` takers of pool are queued for their turn.
void until_waiting(MemoryPool& pool, uint64_t waiters) {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(pool.lock);
            if (pool.next_ticket - pool.serving == waiters) return;
        }
        std::this_thread::yield();
    }
}

size_t held(MemoryPool& pool) {
    std::lock_guard<std::mutex> hold(pool.lock);
    return pool.held;
}

TEST(DecoderMemory, TakenGivenBackAndSmallRequestsUncounted) {
    MemoryPool pool{LIMIT, FREE_BELOW};
    {
        MemoryGrant small = take_memory(pool, FREE_BELOW - 1);
        EXPECT_EQ(small.pool, nullptr);
        MemoryGrant a = take_memory(pool, 60);
        MemoryGrant b = take_memory(pool, 40);  // on a thread that holds: no wait anyway
        EXPECT_EQ(held(pool), 100u);
        MemoryGrant moved = std::move(a);
        EXPECT_EQ(a.pool, nullptr);
        a = take_memory(pool, 0);
        EXPECT_EQ(held(pool), 100u);
        moved.give_back();
        moved.give_back();  // twice is harmless
        EXPECT_EQ(held(pool), 40u);
    }
    EXPECT_EQ(held(pool), 0u);
}

TEST(DecoderMemory, AFullPoolMakesAnotherThreadWait) {
    MemoryPool pool{LIMIT, FREE_BELOW};
    MemoryGrant first = take_memory(pool, 70);
    std::atomic<bool> got{false};
    std::thread other([&] {
        MemoryGrant g = take_memory(pool, 40);
        got = true;
    });
    until_waiting(pool, 1);
    EXPECT_FALSE(got);
    first.give_back();
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(held(pool), 0u);
}

// A thread that holds some of the pool, or is in a NoWaitScope, takes beyond it at once:
// it may hold what another thread waits for.
TEST(DecoderMemory, OverdraftsNeverWait) {
    MemoryPool pool{LIMIT, FREE_BELOW};
    std::vector<MemoryGrant> mine;
    mine.push_back(take_memory(pool, 90));
    mine.push_back(take_memory(pool, 90));
    mine.push_back(take_memory(pool, 500));
    EXPECT_EQ(held(pool), 680u);
    std::thread scoped([&] {
        NoWaitScope no_wait;
        MemoryGrant g = take_memory(pool, 50);
        EXPECT_EQ(held(pool), 730u);
    });
    scoped.join();
    // Without the scope the same thread would wait; after it, it does again.
    std::atomic<bool> got{false};
    std::thread plain([&] {
        { NoWaitScope no_wait; }
        MemoryGrant g = take_memory(pool, 50);
        got = true;
    });
    until_waiting(pool, 1);
    EXPECT_FALSE(got);
    mine.clear();
    plain.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(held(pool), 0u);
}

// More than the whole pool waits until nothing is held, then runs alone; and takers that
// came after it wait behind it, even those that would fit.
TEST(DecoderMemory, ARequestLargerThanThePoolRunsAlone) {
    MemoryPool pool{LIMIT, FREE_BELOW};
    MemoryGrant small = take_memory(pool, 20);
    std::atomic<int> stage{0};
    MemoryGrant huge_grant;
    std::thread huge([&] {
        huge_grant = take_memory(pool, 300);
        stage = 1;
    });
    until_waiting(pool, 1);
    std::atomic<bool> later_got{false};
    std::thread later([&] {
        MemoryGrant g = take_memory(pool, 20);
        later_got = true;
    });
    until_waiting(pool, 2);
    EXPECT_EQ(stage, 0);
    EXPECT_FALSE(later_got);
    small.give_back();
    huge.join();
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(held(pool), 300u);
    until_waiting(pool, 1);
    EXPECT_FALSE(later_got);
    huge_grant.give_back();
    later.join();
    EXPECT_TRUE(later_got);
    EXPECT_EQ(held(pool), 0u);
}

// Many threads taking and giving back at once, released in whatever order: none is lost or
// left waiting, the pool's bound holds whenever no one overdraws, and all is given back.
TEST(DecoderMemory, ManyThreadsLoseNothing) {
    MemoryPool pool{LIMIT, FREE_BELOW};
    std::atomic<size_t> in_use{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 300; ++i) {
                const size_t bytes = (t * 37 + i * 11) % 130 + 5;  // some free, some above the pool
                MemoryGrant g = take_memory(pool, bytes);
                const size_t counted = g.bytes;
                const size_t now = in_use.fetch_add(counted) + counted;
                if (counted > 0 && now > LIMIT && now != counted) over = true;  // beyond the pool, and not alone
                // A second take by a thread that holds: an overdraft, never a wait.
                MemoryGrant nested = i % 7 == 0 ? take_memory(pool, 60) : MemoryGrant();
                in_use.fetch_sub(counted);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(over);
    EXPECT_EQ(held(pool), 0u);
    EXPECT_EQ(pool.serving, pool.next_ticket);
}

std::string xz_of(const std::string& data, uint32_t preset) {
    std::string packed(data.size() + 4096, '\0');
    size_t written = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<uint8_t*>(packed.data()), &written, packed.size()),
              LZMA_OK);
    packed.resize(written);
    return packed;
}

// The decoders take their buffers from the process's pool and give them back on a refused
// open, on failure, and on close.
TEST(DecoderMemory, DecodersGiveTheirBuffersBack) {
    MemoryPool& pool = decoder_memory_pool();
    // LZMA's header record and properties (lc 3, lp 0, pb 2; a 64 MiB dictionary), then the
    // range coder's first five bytes.
    const std::string lzma_header = std::string("\x09\x14\x05\x00\x5D\x00\x00\x00\x04", 9);
    // PPMd: order 6, a 256 MiB model, restoration 0; then the coder's four bytes.
    const std::string ppmd_header = std::string("\xF5\x0F", 2);
    struct Case {
        const char* what;
        OpenDecoder open;
        std::string packed;
        bool opens;
        size_t holds;  // at least, while it decodes
    } cases[] = {
        {"lzma, bad first byte", open_zip_lzma, lzma_header + std::string("\x01\x00\x00\x00\x00", 5), false, 0},
        {"lzma, ends early", open_zip_lzma, lzma_header + std::string("\x00\x00", 2), false, 0},
        {"lzma, opens then fails", open_zip_lzma, lzma_header + std::string(5, '\0'), true, 32u << 20},
        {"ppmd, bad code", open_zip_ppmd, ppmd_header + std::string(4, '\xFF'), false, 0},
        {"ppmd, opens then fails", open_zip_ppmd, ppmd_header + std::string(4, '\0'), true, 256u << 20},
        {"xz, 8 MiB dictionary, whole", open_xz, xz_of(std::string(100000, 'x'), 6), true, 8u << 20},
        {"xz, cut short", open_xz, xz_of(std::string(100000, 'x'), 6).substr(0, 40), true, 8u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackedInput in;
        open_packed_memory(in, c.packed);
        MethodParams params;
        params.size = 32u << 20;
        MethodDecoder d;
        std::string error;
        ASSERT_EQ(c.open(d, in, params, error), c.opens) << error;
        if (c.opens) {
            size_t most = held(pool);
            Piece piece;
            while (decoder_next(d, piece, error) == Step::more) most = std::max(most, held(pool));
            EXPECT_GE(std::max(most, held(pool)), c.holds);
            close_decoder(d);
        }
        EXPECT_EQ(held(pool), 0u);
    }
}

}  // namespace
