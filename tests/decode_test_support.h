#pragma once
// What the decoder tests share: streams written bit by bit, a decoder run to its end under
// the contract every decoder keeps, and where the fixtures are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/method_decoder.h"
#include "decode/packed_input.h"

namespace test_support {

// tests/fixtures/decode/NAME.
inline std::string decode_fixture_path(const std::string& name) {
    return std::string(TESTS_DIR) + "/fixtures/decode/" + name;
}

// Bits least significant first (deflate, implode, shrink, reduce, PAK). bytes holds the last
// byte while it fills, its bits not yet written zero.
struct LsbBitWriter {
    std::string bytes;
    int used = 8;  // bits of the last byte taken

    // The low n bits of value, lowest first.
    void put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) {
            if (used == 8) {
                bytes += '\0';
                used = 0;
            }
            if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << used));
            ++used;
        }
    }
    // A prefix code (a path down a tree), its highest bit first.
    void put_code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) put((code >> i) & 1, 1);
    }
    void align() { used = 8; }
    std::string finish() const { return bytes; }
};

// Bits most significant first (LZH, ARJ).
struct MsbBitWriter {
    std::string bytes;
    int used = 8;

    // The low n bits of value, highest first.
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                bytes += '\0';
                used = 0;
            }
            if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> used));
            ++used;
        }
    }
    void align() { used = 8; }
    std::string finish() const { return bytes; }
};

struct Decoded {
    bool opened = false;
    delvix::decode::Step step = delvix::decode::Step::more;  // how the last call ended
    bool ended = false;       // the stream ended (Step::end)
    bool pieces_ok = true;    // every piece held 1 to OUTPUT_PIECE bytes
    std::string out;
    std::string error;
};

struct RunChecks {
    uint64_t max_out = 64u << 20;  // output past this is taken for a decoder that does not stop
    bool answer_again = false;     // after its end or failure, a decoder says the same once more
    bool said_at_stop = false;     // the last call gives no piece, and a failure says why
    bool within_size = true;       // with the size known, the output never passes it (not for
                                   // decoders whose streams end by themselves, the size a guard)
};

// Runs a decoder to its end under the contract: every call gives 1 to OUTPUT_PIECE bytes or
// stops, so there are no more calls than bytes (plus the last), and as checks asks.
inline Decoded run_decoder(delvix::decode::OpenDecoder open, delvix::decode::PackedInput& in,
                           const delvix::decode::MethodParams& params, RunChecks checks = {}) {
    using delvix::decode::Step;
    Decoded d;
    if (!open) {
        ADD_FAILURE() << "no decoder";
        d.step = Step::failed;
        return d;
    }
    delvix::decode::MethodDecoder decoder;
    d.opened = open(decoder, in, params, d.error);
    if (!d.opened) {
        d.step = Step::failed;
        return d;
    }
    uint64_t calls = 0;
    delvix::decode::Piece piece;
    while ((d.step = delvix::decode::decoder_next(decoder, piece, d.error)) == Step::more) {
        if (piece.size == 0 || piece.size > delvix::decode::OUTPUT_PIECE) d.pieces_ok = false;
        EXPECT_GT(piece.size, 0u);
        EXPECT_LE(piece.size, delvix::decode::OUTPUT_PIECE);
        d.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
        if (checks.within_size && params.size_known && d.out.size() > params.size) {
            ADD_FAILURE() << "output passes the decoded size " << params.size;
            break;
        }
        if (++calls > d.out.size() + 1 || d.out.size() > checks.max_out) {
            ADD_FAILURE() << "the decoder does not stop";
            break;
        }
    }
    d.ended = d.step == Step::end;
    if (checks.said_at_stop && d.step != Step::more) {
        EXPECT_EQ(piece.size, 0u);
        if (d.step == Step::failed) {
            EXPECT_FALSE(d.error.empty());
        }
    }
    if (checks.answer_again && d.step != Step::more) {
        std::string again;
        EXPECT_EQ(delvix::decode::decoder_next(decoder, piece, again), d.step);
        EXPECT_EQ(piece.size, 0u);
        if (d.step == Step::failed) {
            EXPECT_EQ(again, d.error);
        }
    }
    return d;
}

inline Decoded decode(delvix::decode::OpenDecoder open, std::string_view packed,
                      const delvix::decode::MethodParams& params, RunChecks checks = {}) {
    delvix::decode::PackedInput in;
    delvix::decode::open_packed_memory(in, packed);
    return run_decoder(open, in, params, checks);
}

inline delvix::decode::MethodParams sized(uint64_t size, bool known = true) {
    delvix::decode::MethodParams p;
    p.size = size;
    p.size_known = known;
    return p;
}

}  // namespace test_support
