#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decode/packed_input.h"

namespace delvix::decode {

// Fresh decoded bytes from one call of a decoder, valid until its next call.
struct Piece {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

enum class Step {
    more,    // piece holds bytes (at least one); call again
    end,     // the stream is over; piece is empty
    failed,  // the stream is damaged; error says how
};

// What a decoder is told of its member. Decoders whose streams carry no end of their own
// stop at `size`; the others stop at their stream's end, and the caller tells a member
// longer or shorter than its header.
struct MethodParams {
    uint64_t size = 0;        // the decoded size the header gives
    bool size_known = true;
    unsigned variant = 0;     // the format's own method details (ZIP's general purpose
                              // flags, the reduce factor, ...), as each decoder documents
    std::string_view method;  // the method's name where the format names it ("lh5", ...)
};

// One decoder of one member, behind the same three calls whatever the method: open it on
// the packed input (the decoder's open function), next() until end or failed, close().
// The caller never knows which method runs. A decoder trusts nothing: every length, code
// and distance is checked before use; it never writes past its own buffers; every call
// either takes packed input or gives output, so a damaged stream ends, in time in
// proportion to what it produced.
struct MethodDecoder {
    void* state = nullptr;
    Step (*next)(void* state, Piece& piece, std::string& error) = nullptr;
    void (*close)(void* state) = nullptr;
};

// The signature of every decoder's open function: fills decoder on success; on failure
// returns false with a reason (a bad stream header, say).
using OpenDecoder = bool (*)(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                             std::string& error);

inline Step decoder_next(MethodDecoder& d, Piece& piece, std::string& error) { return d.next(d.state, piece, error); }

inline void close_decoder(MethodDecoder& d) {
    if (d.close && d.state) d.close(d.state);
    d = MethodDecoder();
}

// Output pieces of this size or less keep the scanner's copy in the cache.
inline constexpr size_t OUTPUT_PIECE = 64 * 1024;

// The close() of a decoder whose state is one object made with new.
template <class State>
void delete_state(void* state) {
    delete static_cast<State*>(state);
}

// For the decoders whose streams end only at the header's size: false, with the reason,
// when the header gives none.
inline bool require_known_size(const MethodParams& params, std::string& error) {
    if (params.size_known) return true;
    error = "decoded size unknown";
    return false;
}

// The end of a next() that decoded `size` bytes into its buffer, stopping early at damage
// or at the end of the input: those bytes now, and the failure on the call that decodes
// none.
inline Step give_decoded(const unsigned char* data, size_t size, const std::string& damage, Piece& piece,
                         std::string& error) {
    if (size == 0) {
        error = damage.empty() ? "the packed data ends before the member does" : damage;
        return Step::failed;
    }
    piece.data = data;
    piece.size = size;
    return Step::more;
}

// next() for a decoder whose Fill(state, filled, damage) decodes into state.out up to a
// piece, false with damage set when the stream is damaged: the bytes before the damage
// are given first, the damage on the next call.
template <class State, bool (*Fill)(State&, size_t&, std::string&)>
Step next_by_filling(void* state, Piece& piece, std::string& error) {
    State& s = *static_cast<State*>(state);
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    size_t filled = 0;
    const bool ok = Fill(s, filled, s.damage);
    if (filled > 0) {
        piece = Piece{s.out, filled};
        return Step::more;
    }
    if (!ok) {
        error = s.damage;
        return Step::failed;
    }
    return Step::end;
}

}  // namespace delvix::decode
