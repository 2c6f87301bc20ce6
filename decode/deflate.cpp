#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

// One decoded buffer, handed out in pieces.
struct WholeState {
    std::vector<unsigned char> out;
    size_t given = 0;
};

Step whole_next(void* s, Piece& piece, std::string&) {
    auto& st = *static_cast<WholeState*>(s);
    if (st.given == st.out.size()) return Step::end;
    size_t n = std::min(OUTPUT_PIECE, st.out.size() - st.given);
    piece = {st.out.data() + st.given, n};
    st.given += n;
    return Step::more;
}

libdeflate_decompressor* shared_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    return d.get();
}

bool open_whole(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    std::vector<unsigned char> packed;
    if (!read_rest(in, packed)) {
        error = "packed data ends early";
        return false;
    }
    auto st = std::make_unique<WholeState>();
    // One byte more than the header gives, so that a longer stream shows as longer.
    st->out.resize(static_cast<size_t>(params.size) + 1);
    size_t produced = 0;
    libdeflate_result r = libdeflate_deflate_decompress(shared_decompressor(), packed.data(), packed.size(),
                                                        st->out.data(), st->out.size(), &produced);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        error = "longer than its header says";
        return false;
    }
    if (r != LIBDEFLATE_SUCCESS) {
        error = "bad deflate data";
        return false;
    }
    st->out.resize(produced);
    d.state = st.release();
    d.next = whole_next;
    d.close = delete_state<WholeState>;
    return true;
}

struct ZlibState {
    PackedInput* in;
    z_stream z{};
    unsigned char out[OUTPUT_PIECE];
    bool ended = false;
};

Step zlib_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<ZlibState*>(s);
    if (st.ended) return Step::end;
    st.z.next_out = st.out;
    st.z.avail_out = sizeof st.out;
    while (st.z.avail_out == sizeof st.out) {
        if (st.z.avail_in == 0) {
            if (st.in->pos == st.in->end && !refill(*st.in)) {
                error = "packed data ends early";
                return Step::failed;
            }
            st.z.next_in = const_cast<unsigned char*>(st.in->pos);
            st.z.avail_in = static_cast<uInt>(st.in->end - st.in->pos);
            st.in->pos = st.in->end;
        }
        int r = inflate(&st.z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            st.ended = true;
            break;
        }
        if ((r != Z_OK && r != Z_BUF_ERROR) || (r == Z_BUF_ERROR && st.z.avail_in > 0)) {
            error = "bad deflate data";
            return Step::failed;
        }
    }
    size_t n = sizeof st.out - st.z.avail_out;
    if (n == 0) return Step::end;
    piece = {st.out, n};
    return Step::more;
}

void zlib_close(void* s) {
    auto* st = static_cast<ZlibState*>(s);
    inflateEnd(&st->z);
    delete st;
}

}  // namespace

bool open_deflate(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    if (params.size_known && params.size < WHOLE_BUFFER_LIMIT && in.unread + (in.end - in.pos) < WHOLE_BUFFER_LIMIT)
        return open_whole(d, in, params, error);
    auto st = std::make_unique<ZlibState>();
    st->in = &in;
    if (inflateInit2(&st->z, -MAX_WBITS) != Z_OK) {
        error = "out of memory";
        return false;
    }
    d.state = st.release();
    d.next = zlib_next;
    d.close = zlib_close;
    return true;
}

}  // namespace delvix::decode
