#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/method_decoder.h"

namespace delvix::decode {

// The output of an LZ77 decoder whose matches reach back at most `history` bytes, the window
// and the piece in one buffer: each piece is decoded after the last `history` bytes before
// it and handed out from there; before a piece those bytes move back to the start.
struct LzOutput {
    static constexpr size_t COPY_STEP = 8;  // a match is copied 8 bytes at a time where it can be
    std::vector<unsigned char> buffer;
    size_t history = 0;
    size_t pos = 0;            // where the next byte goes in buffer
    unsigned match_left = 0;   // a match cut at the end of a piece
    unsigned distance = 0;
};

inline void start_lz_output(LzOutput& o, size_t history) {
    o.buffer.assign(history + OUTPUT_PIECE + LzOutput::COPY_STEP, 0);
    o.history = history;
}

// Copies length bytes from distance back, where distance >= 1 and those bytes are written;
// may write up to COPY_STEP - 1 bytes after them.
inline void copy_match(unsigned char* out, unsigned distance, unsigned length) {
    const unsigned char* from = out - distance;
    if (distance >= LzOutput::COPY_STEP) {
        // Each step's source is written before it, even where the match overlaps itself.
        for (unsigned k = 0; k < length; k += LzOutput::COPY_STEP) std::memcpy(out + k, from + k, LzOutput::COPY_STEP);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        for (unsigned k = 0; k < length; ++k) out[k] = from[k];
    }
}

// Copies as much of a match as the piece, up to limit, has room for, and keeps the rest for
// the next piece.
inline void copy_match_in_piece(LzOutput& o, unsigned char* buffer, size_t& pos, size_t limit, unsigned distance,
                                unsigned length) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(length, limit - pos));
    copy_match(buffer + pos, distance, n);
    pos += n;
    if (n < length) {
        o.match_left = length - n;
        o.distance = distance;
    }
}

// Where a piece of at most `remaining` bytes goes: from start to limit, with pos after the
// rest of a match the last piece cut.
struct LzPiece {
    size_t start, pos, limit;
};

inline LzPiece start_lz_piece(LzOutput& o, uint64_t remaining) {
    if (o.pos > o.history) {
        std::memmove(o.buffer.data(), o.buffer.data() + o.pos - o.history, o.history);
        o.pos = o.history;
    }
    LzPiece p{o.pos, o.pos, o.pos + static_cast<size_t>(std::min<uint64_t>(remaining, OUTPUT_PIECE))};
    if (o.match_left > 0) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(o.match_left, p.limit - p.pos));
        copy_match(o.buffer.data() + p.pos, o.distance, n);
        p.pos += n;
        o.match_left -= n;
    }
    return p;
}

}  // namespace delvix::decode
