#include <lzma.h>

#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

struct LzmaState {
    PackedInput* in;
    lzma_stream z = LZMA_STREAM_INIT;
    unsigned char out[OUTPUT_PIECE];
    bool ended = false;
    ~LzmaState() { lzma_end(&z); }
};

Step lzma_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<LzmaState*>(s);
    if (st.ended) return Step::end;
    st.z.next_out = st.out;
    st.z.avail_out = sizeof st.out;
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
        if (lzma_stream_decoder(&s.z, MEMORY_LIMIT, 0) == LZMA_OK) return true;
        why = "out of memory";
        return false;
    });
}

}  // namespace delvix::decode
