#include <lzma.h>

#include <algorithm>
#include <memory>

#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

constexpr size_t ZIP_LZMA_HEADER = 4;  // bytes: version (2), properties size (2)
constexpr size_t LZMA_PROPS = 5;       // bytes: lc/lp/pb, dictionary size
constexpr unsigned FLAG_END_MARKER = 0x02;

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


// The 5-byte LZMA properties: lc, lp and pb in one byte ((pb * 5 + lp) * 9 + lc), then the
// dictionary size, little-endian.
bool decode_lzma_properties(const unsigned char* props, lzma_options_lzma& options) {
    unsigned packed = props[0];
    if (packed >= 9 * 5 * 5) return false;
    options.lc = packed % 9;
    packed /= 9;
    options.lp = packed % 5;
    options.pb = packed / 5;
    options.dict_size = static_cast<uint32_t>(props[1]) | static_cast<uint32_t>(props[2]) << 8 |
                        static_cast<uint32_t>(props[3]) << 16 | static_cast<uint32_t>(props[4]) << 24;
    if (options.dict_size < LZMA_DICT_SIZE_MIN) options.dict_size = LZMA_DICT_SIZE_MIN;
    options.preset_dict = nullptr;
    options.preset_dict_size = 0;
    return true;
}


// Dictionaries above this are refused rather than allocated: xz -9 needs 65 MiB.
constexpr uint64_t MEMORY_LIMIT = 256u << 20;

}  // namespace

bool open_zip_lzma(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    unsigned char header[ZIP_LZMA_HEADER + LZMA_PROPS];
    for (unsigned char& b : header) {
        int c = next_byte(in);
        if (c < 0) {
            error = "packed data ends early";
            return false;
        }
        b = static_cast<unsigned char>(c);
    }
    if ((header[2] | header[3] << 8) != LZMA_PROPS) {
        error = "bad lzma properties";
        return false;
    }
    // The options are built here, every field on purpose: liblzma's own properties decoder
    // leaves the fields it does not read (ext_flags among them) as the allocation held them.
    lzma_options_lzma options{};
    if (!decode_lzma_properties(header + ZIP_LZMA_HEADER, options)) {
        error = "bad lzma properties";
        return false;
    }
    if (options.dict_size > MEMORY_LIMIT) {
        error = "dictionary too large";
        return false;
    }
    // No distance can reach further back than the member is long: a smaller dictionary
    // decodes the same and keeps a forged header from costing memory.
    if (params.size_known && params.size < options.dict_size)
        options.dict_size = std::max<uint32_t>(static_cast<uint32_t>(params.size), LZMA_DICT_SIZE_MIN);
    // Without the end marker the header's size is where the stream stops, and a marker is
    // refused; with it, the marker must come right after that many bytes (or, the size
    // unknown, wherever it comes).
    const uint64_t size = params.size_known ? params.size : UINT64_MAX;
    options.ext_flags = (params.variant & FLAG_END_MARKER) || !params.size_known ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    options.ext_size_low = static_cast<uint32_t>(size);
    options.ext_size_high = static_cast<uint32_t>(size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return open_state<LzmaState, lzma_next>(d, error, [&](LzmaState& s, std::string& why) {
        s.in = &in;
        if (lzma_raw_decoder(&s.z, filters) == LZMA_OK) return true;
        why = "bad lzma properties";
        return false;
    });
}

bool open_xz(MethodDecoder& d, PackedInput& in, const MethodParams&, std::string& error) {
    return open_state<LzmaState, lzma_next>(d, error, [&](LzmaState& s, std::string& why) {
        s.in = &in;
        if (lzma_stream_decoder(&s.z, MEMORY_LIMIT, 0) == LZMA_OK) return true;
        why = "out of memory";
        return false;
    });
}

}  // namespace delvix::decode
