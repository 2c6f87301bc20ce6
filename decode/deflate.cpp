#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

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
    return open_state<WholeState, whole_next>(d, error, [&](WholeState& s, std::string& why) {
        // One byte more than the header gives, so that a longer stream shows as longer.
        s.out.resize(static_cast<size_t>(params.size) + 1);
        size_t produced = 0, taken = 0;
        libdeflate_result r = libdeflate_deflate_decompress_ex(shared_decompressor(), packed.data(), packed.size(),
                                                               s.out.data(), s.out.size(), &taken, &produced);
        if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
            why = "longer than its header says";
            return false;
        }
        if (r != LIBDEFLATE_SUCCESS) {
            why = "bad deflate data";
            return false;
        }
        // The final block ends the stream; packed bytes after it were never deflate data.
        if (taken < packed.size()) {
            why = PACKED_DATA_LEFT_OVER;
            return false;
        }
        s.out.resize(produced);
        return true;
    });
}

// ISA-L's inflate, fed the packed input block by block; it keeps the window in its own
// state, so the output buffer is reused for every piece.
struct StreamState {
    PackedInput* in;
    inflate_state z;
    unsigned char out[OUTPUT_PIECE];
    bool ended = false;
};

Step stream_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<StreamState*>(s);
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
            st.z.avail_in = static_cast<uint32_t>(st.in->end - st.in->pos);
            st.in->pos = st.in->end;
        }
        const uint32_t avail_in = st.z.avail_in;
        if (isal_inflate(&st.z) != ISAL_DECOMP_OK) {
            error = "bad deflate data";
            return Step::failed;
        }
        if (st.z.block_state == ISAL_BLOCK_FINISH) {
            st.ended = true;
            // The final block ends the stream; packed bytes after it were never deflate data.
            if (st.z.avail_in > 0 || packed_bytes_left(*st.in) > 0) {
                error = PACKED_DATA_LEFT_OVER;
                return Step::failed;
            }
            break;
        }
        // A call that takes no input and gives no output would be made again for ever.
        if (st.z.avail_in == avail_in && st.z.avail_out == sizeof st.out) {
            error = "bad deflate data";
            return Step::failed;
        }
    }
    size_t n = sizeof st.out - st.z.avail_out;
    if (n == 0) return Step::end;
    piece = {st.out, n};
    return Step::more;
}

}  // namespace

bool open_deflate(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    if (params.size_known && params.size < WHOLE_BUFFER_LIMIT && in.unread + (in.end - in.pos) < WHOLE_BUFFER_LIMIT)
        return open_whole(d, in, params, error);
    return open_deflate_streamed(d, in, params, error);
}

bool open_deflate_streamed(MethodDecoder& d, PackedInput& in, const MethodParams&, std::string& error) {
    return open_state<StreamState, stream_next>(d, error, [&](StreamState& s, std::string&) {
        s.in = &in;
        isal_inflate_init(&s.z);
        s.z.crc_flag = ISAL_DEFLATE;
        return true;
    });
}

}  // namespace delvix::decode
