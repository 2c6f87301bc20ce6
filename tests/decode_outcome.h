#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/method_decoder.h"
#include "lister/byte_reader.h"

namespace test_support {

// A member's outcome as the member reader decides it: the decoder's end, then the
// header's size and CRC-32.
struct Outcome {
    bool passed = false;
    std::string out;
    std::string error;
    bool ended = false;  // the decoder ended or failed within the call cap
};

// Runs a decoder over the packed input, checking the piece contract on the way (every call
// makes progress), and judges what it gave against size and crc; it stops at the first byte
// past size, so what it gave can be compared with a library's verdict.
inline Outcome check_member(delvix::decode::OpenDecoder open, delvix::decode::PackedInput& in, uint64_t size,
                            uint32_t crc) {
    using delvix::decode::Step;
    Outcome o;
    delvix::decode::MethodParams params;
    params.size = size;
    delvix::decode::MethodDecoder d;
    if (!open(d, in, params, o.error)) {
        o.ended = true;
        return o;
    }
    for (int calls = 0; calls < 100000; ++calls) {
        delvix::decode::Piece piece;
        const Step step = delvix::decode::decoder_next(d, piece, o.error);
        if (step != Step::more) {
            o.ended = true;
            if (step == Step::end) {
                if (o.out.size() < size) o.error = "shorter than its header says";
                else if (delvix::lister::crc32_ieee(o.out) != crc) o.error = "CRC";
                else o.passed = true;
            }
            break;
        }
        EXPECT_GT(piece.size, 0u);
        EXPECT_LE(piece.size, delvix::decode::OUTPUT_PIECE);
        o.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
        if (static_cast<uint64_t>(calls) > o.out.size()) {
            ADD_FAILURE() << "a call gave no bytes";
            break;
        }
        if (o.out.size() > size) {
            o.error = "longer than its header says";
            o.ended = true;
            break;
        }
    }
    delvix::decode::close_decoder(d);
    return o;
}

inline Outcome check_member(delvix::decode::OpenDecoder open, std::string_view packed, uint64_t size, uint32_t crc) {
    delvix::decode::PackedInput in;
    delvix::decode::open_packed_memory(in, packed);
    return check_member(open, in, size, crc);
}

}  // namespace test_support
