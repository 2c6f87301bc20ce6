/*
 * Decodes an xz stream with liblzma and hands out its output in pieces. open_xz prepares an
 * LzmaState and pairs it with lzma_next, which feeds packed blocks from the PackedInput to
 * lzma_code until some output appears. liblzma's own allocations go through pooled_alloc and
 * pooled_free, which keep a MemoryGrant in the state beside each large block. The allocator holds
 * the state's address, so the state must not move once it is built.
 */
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "decode/decoder_memory.h"
#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

void* pooled_alloc(void* opaque, size_t nmemb, size_t size) noexcept;
void pooled_free(void* opaque, void* ptr) noexcept;

struct LzmaState {
    // liblzma's dictionary, and any block as large, comes from the decoders' pool.
    std::vector<std::pair<void*, MemoryGrant>> pooled;
    lzma_allocator allocator{pooled_alloc, pooled_free, this};
    PackedInput* in;
    lzma_stream z = LZMA_STREAM_INIT;
    unsigned char out[OUTPUT_PIECE];
    bool ended = false;
    // lzma_end frees through pooled_free, which uses the pooled list; this body runs before the
    // members are destroyed, so the list still exists.
    ~LzmaState() { lzma_end(&z); }
};

void* pooled_alloc(void* opaque, size_t nmemb, size_t size) noexcept {
    const size_t bytes = nmemb * size;
    if (bytes < decoder_memory_pool().free_below) return std::malloc(bytes);
    auto& st = *static_cast<LzmaState*>(opaque);
    try {
        // Room is made before anything is allocated, so the emplace_back below cannot throw and
        // leak the block.
        st.pooled.reserve(st.pooled.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    MemoryGrant grant = take_decoder_memory(bytes);
    void* p = std::malloc(bytes);
    if (p) st.pooled.emplace_back(p, std::move(grant));
    return p;
}

void pooled_free(void* opaque, void* ptr) noexcept {
    auto& st = *static_cast<LzmaState*>(opaque);
    std::free(ptr);
    // Small blocks were never listed, so finding no entry is normal. Erasing an entry drops its
    // grant, after the memory itself is freed.
    const auto it = std::find_if(st.pooled.begin(), st.pooled.end(), [&](const auto& e) { return e.first == ptr; });
    if (it != st.pooled.end()) st.pooled.erase(it);
}

Step lzma_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<LzmaState*>(s);
    if (st.ended) return Step::end;
    st.z.next_out = st.out;
    st.z.avail_out = sizeof st.out;
    // Stops at the first output, so a piece may be shorter than the buffer.
    while (st.z.avail_out == sizeof st.out) {
        lzma_action action = LZMA_RUN;
        if (st.z.avail_in == 0) {
            if (st.in->pos == st.in->end && !refill(*st.in)) {
                action = LZMA_FINISH;  // lets a stream without an end marker finish at its size
            } else {
                st.z.next_in = st.in->pos;
                st.z.avail_in = static_cast<size_t>(st.in->end - st.in->pos);
                st.in->pos = st.in->end;
            }
        }
        lzma_ret r = lzma_code(&st.z, action);
        if (r == LZMA_STREAM_END) {
            st.ended = true;
            break;
        }
        // With the input over, a call that yields no output cannot progress later either, so it
        // counts as truncation.
        if (r == LZMA_BUF_ERROR || (r == LZMA_OK && action == LZMA_FINISH && st.z.avail_out == sizeof st.out)) {
            error = "packed data ends early";
            return Step::failed;
        }
        if (r != LZMA_OK) {
            error = r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR ? "dictionary too large" : "bad lzma data";
            return Step::failed;
        }
    }
    size_t n = sizeof st.out - st.z.avail_out;
    // Output that arrives together with the stream's end still goes out as a piece; the next call
    // then sees ended.
    if (n == 0) return Step::end;
    piece = {st.out, n};
    return Step::more;
}

// Dictionaries above this are refused rather than allocated: xz -9 needs 65 MiB.
constexpr uint64_t MEMORY_LIMIT = 256u << 20;

}  // namespace

bool open_xz(MethodDecoder& d, PackedInput& in, const MethodParams&, std::string& error) {
    return open_state<LzmaState, lzma_next>(d, error, [&](LzmaState& s, std::string& why) {
        s.in = &in;
        // Set before lzma_stream_decoder, which already allocates through it.
        s.z.allocator = &s.allocator;
        if (lzma_stream_decoder(&s.z, MEMORY_LIMIT, 0) == LZMA_OK) return true;
        why = "out of memory";
        return false;
    });
}

}  // namespace delvix::decode
