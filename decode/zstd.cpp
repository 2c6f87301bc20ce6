#include <zstd.h>

#include <memory>

#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

struct ZstdState {
    PackedInput* in;
    ZSTD_DStream* z = nullptr;
    ZSTD_inBuffer input{nullptr, 0, 0};
    unsigned char out[OUTPUT_PIECE];
    bool frame_done = false;  // the last call finished a frame
    bool ended = false;
    ~ZstdState() { ZSTD_freeDStream(z); }
};

Step zstd_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<ZstdState*>(s);
    if (st.ended) return Step::end;
    ZSTD_outBuffer output{st.out, sizeof st.out, 0};
    while (output.pos == 0) {
        if (st.input.pos == st.input.size) {
            if (st.in->pos == st.in->end && !refill(*st.in)) {
                if (st.frame_done && !st.in->short_read) {
                    st.ended = true;
                    break;
                }
                error = "packed data ends early";
                return Step::failed;
            }
            st.input = {st.in->pos, static_cast<size_t>(st.in->end - st.in->pos), 0};
            st.in->pos = st.in->end;
        }
        size_t r = ZSTD_decompressStream(st.z, &output, &st.input);
        if (ZSTD_isError(r)) {
            error = "bad zstd data";
            return Step::failed;
        }
        st.frame_done = r == 0;
    }
    if (output.pos == 0) return Step::end;
    piece = {st.out, output.pos};
    return Step::more;
}


}  // namespace

bool open_zstd(MethodDecoder& d, PackedInput& in, const MethodParams&, std::string& error) {
    return open_state<ZstdState, zstd_next>(d, error, [&](ZstdState& s, std::string& why) {
        s.in = &in;
        s.z = ZSTD_createDStream();
        // A window above 128 MiB is refused rather than allocated (zstd's own default limit).
        if (s.z && !ZSTD_isError(ZSTD_DCtx_setParameter(s.z, ZSTD_d_windowLogMax, 27))) return true;
        why = "out of memory";
        return false;
    });
}

}  // namespace delvix::decode
