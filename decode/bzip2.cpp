#include <bzlib.h>

#include <memory>

#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

struct Bzip2State {
    PackedInput* in;
    bz_stream z{};
    char out[OUTPUT_PIECE];
    bool ended = false;
};

Step bzip2_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<Bzip2State*>(s);
    if (st.ended) return Step::end;
    st.z.next_out = st.out;
    st.z.avail_out = sizeof st.out;
    while (st.z.avail_out == sizeof st.out) {
        if (st.z.avail_in == 0) {
            if (st.in->pos == st.in->end && !refill(*st.in)) {
                error = "packed data ends early";
                return Step::failed;
            }
            st.z.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(st.in->pos));
            st.z.avail_in = static_cast<unsigned>(st.in->end - st.in->pos);
            st.in->pos = st.in->end;
        }
        int r = BZ2_bzDecompress(&st.z);
        if (r == BZ_STREAM_END) {
            st.ended = true;
            break;
        }
        if (r != BZ_OK) {
            error = "bad bzip2 data";
            return Step::failed;
        }
    }
    size_t n = sizeof st.out - st.z.avail_out;
    if (n == 0) return Step::end;
    piece = {reinterpret_cast<unsigned char*>(st.out), n};
    return Step::more;
}

void bzip2_close(void* s) {
    auto* st = static_cast<Bzip2State*>(s);
    BZ2_bzDecompressEnd(&st->z);
    delete st;
}

}  // namespace

bool open_bzip2(MethodDecoder& d, PackedInput& in, const MethodParams&, std::string& error) {
    auto st = std::make_unique<Bzip2State>();
    st->in = &in;
    if (BZ2_bzDecompressInit(&st->z, 0, 0) != BZ_OK) {
        error = "out of memory";
        return false;
    }
    d.state = st.release();
    d.next = bzip2_next;
    d.close = bzip2_close;
    return true;
}

}  // namespace delvix::decode
