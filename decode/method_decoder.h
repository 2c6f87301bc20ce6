#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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
// It owns its state: destroying it closes it, and closing twice is harmless.
struct MethodDecoder {
    void* state = nullptr;
    Step (*next)(void* state, Piece& piece, std::string& error) = nullptr;
    void (*close)(void* state) = nullptr;

    MethodDecoder() = default;
    MethodDecoder(const MethodDecoder&) = delete;
    MethodDecoder& operator=(const MethodDecoder&) = delete;
    MethodDecoder(MethodDecoder&& other) noexcept { take(other); }
    MethodDecoder& operator=(MethodDecoder&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~MethodDecoder() { release(); }

    void release() {
        if (close && state) close(state);
        state = nullptr;
        next = nullptr;
        close = nullptr;
    }

private:
    void take(MethodDecoder& other) {
        state = other.state;
        next = other.next;
        close = other.close;
        other.state = nullptr;
        other.next = nullptr;
        other.close = nullptr;
    }
};

// The signature of every decoder's open function: fills decoder on success; on failure
// returns false with a reason (a bad stream header, say).
using OpenDecoder = bool (*)(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                             std::string& error);

inline Step decoder_next(MethodDecoder& d, Piece& piece, std::string& error) { return d.next(d.state, piece, error); }

inline void close_decoder(MethodDecoder& d) { d.release(); }

// Output pieces of this size or less keep the scanner's copy in the cache.
inline constexpr size_t OUTPUT_PIECE = 64 * 1024;

// The close() of every decoder: its state is one object, whose destructor frees what it holds.
template <class State>
void delete_state(void* state) {
    delete static_cast<State*>(state);
}

// A decoder's next() as the decoder is given it: memory that cannot be had fails the stream.
template <Step (*Next)(void*, Piece&, std::string&)>
Step next_within_memory(void* state, Piece& piece, std::string& error) noexcept {
    try {
        return Next(state, piece, error);
    } catch (const std::bad_alloc&) {
        piece = Piece();
        error = "out of memory";
        return Step::failed;
    }
}

// The one place a decoder's state is made: a new State, filled by setup(State&, error),
// which returns false with the reason for a stream it refuses; then the decoder holds it,
// with Next and a close that deletes it. A refused stream frees the state again, and
// memory that cannot be had, here or in a later next(), fails with "out of memory": no
// decoder lets an allocation failure escape or leak.
template <class State, Step (*Next)(void*, Piece&, std::string&), class Setup>
bool open_state(MethodDecoder& decoder, std::string& error, Setup&& setup) noexcept {
    std::unique_ptr<State> state;
    try {
        state = std::make_unique<State>();
        if (!setup(*state, error)) return false;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
    decoder.release();
    decoder.state = state.release();
    decoder.next = next_within_memory<Next>;
    decoder.close = delete_state<State>;
    return true;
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
