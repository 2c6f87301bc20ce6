// The LZH family through liblhasa's raw decoders. liblhasa stops at the decoded length it
// is given and, but for pm1 (bounded below), fails rather than guesses when its input runs
// out; what it reads comes from the member's packed bytes and nothing else.
#include <lha_decoder.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/lzh_methods.h"
#include "decode/method_table.h"

namespace delvix::decode {

namespace {

// Our method names and liblhasa's: the same three letters between dashes.
LHADecoderType* lhasa_type(std::string_view method) {
    if (method.size() != 3) return nullptr;
    char name[6] = {'-', method[0], method[1], method[2], '-', '\0'};
    return lha_decoder_for_name(name);
}

// pm1's output once its input has run out, counted from the start of the request (of at
// most PAST_END_STEP bytes) in which it ran out.
constexpr uint64_t PAST_END_LIMIT = 4096;  // bytes
constexpr size_t PAST_END_STEP = 1024;

struct LhasaState {
    LHADecoder* decoder = nullptr;
    PackedInput* in = nullptr;
    uint64_t remaining = 0;  // decoded bytes still to come
    // liblhasa's lz5 reads a copy command's two bytes in one request and goes on with
    // the second one unset when it gets only the first: it is given both or neither.
    bool whole_requests = false;
    // liblhasa's pm1 reads zero bytes past the end of its input, for archives that need a
    // few; what it makes of them is bounded here, or a damaged member would go on to its size.
    bool bounded_past_end = false;
    bool input_ended = false;       // a request found fewer bytes than it asked for
    uint64_t produced_past_end = 0;
    std::vector<unsigned char> piece;
    ~LhasaState() {
        if (decoder) lha_decoder_free(decoder);
    }
};

// liblhasa's input callback: up to length packed bytes, fewer only at their end.
size_t pull_packed(void* buffer, size_t length, void* data) {
    auto& s = *static_cast<LhasaState*>(data);
    PackedInput& in = *s.in;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        if (in.pos == in.end && !refill(in)) break;
        size_t n = std::min(length - done, static_cast<size_t>(in.end - in.pos));
        std::memcpy(out + done, in.pos, n);
        in.pos += n;
        done += n;
    }
    if (done < length) s.input_ended = true;
    return s.whole_requests && done < length ? 0 : done;
}

Step lhasa_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<LhasaState*>(state);
    piece = Piece();
    if (s.remaining == 0) return Step::end;
    size_t want = static_cast<size_t>(std::min<uint64_t>(s.remaining, s.piece.size()));
    // liblhasa reads ahead a few bytes only, so a real stream ends within a few codes of
    // its input; the request must be short for the bound to see where.
    if (s.bounded_past_end) want = std::min(want, PAST_END_STEP);
    size_t got = lha_decoder_read(s.decoder, s.piece.data(), want);
    if (got == 0) {
        // liblhasa does not say why; an input that is all taken is the likely one.
        error = s.in->short_read ? "the archive file ends inside the member's packed data"
                : input_done(*s.in) ? "the packed data ends before the member does"
                                    : "damaged packed data";
        return Step::failed;
    }
    if (s.bounded_past_end && s.input_ended) {
        s.produced_past_end += got;
        if (s.produced_past_end > PAST_END_LIMIT) {
            error = "the packed data ends before the member does";
            return Step::failed;
        }
    }
    s.remaining -= got;
    piece.data = s.piece.data();
    piece.size = got;
    return Step::more;
}


bool open_lhasa(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string_view method,
                std::string& error) {
    LHADecoderType* type = lhasa_type(method);
    if (!type) {
        error = "no decoder for method " + std::string(method);
        return false;
    }
    if (!require_known_size(params, error)) return false;
    if (params.size > SIZE_MAX) {
        error = "the decoded size is too large";
        return false;
    }
    return open_state<LhasaState, lhasa_next>(decoder, error, [&](LhasaState& s, std::string& why) {
        s.in = &in;
        s.remaining = params.size;
        s.whole_requests = method == "lz5";
        s.bounded_past_end = method == "pm1";
        s.piece.resize(OUTPUT_PIECE);
        s.decoder = lha_decoder_new(type, pull_packed, &s, static_cast<size_t>(params.size));
        if (s.decoder) return true;
        why = "the " + std::string(method) + " decoder could not start";
        return false;
    });
}

}  // namespace

bool open_lzh_lhasa(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_lhasa(decoder, in, params, params.method, error);
}

bool open_lzh(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    const MethodRow* row = lzh_method_row(params.method);
    if (!row || !row->open) {
        error = "no decoder for method " + std::string(params.method);
        return false;
    }
    return row->open(decoder, in, params, error);
}

}  // namespace delvix::decode
