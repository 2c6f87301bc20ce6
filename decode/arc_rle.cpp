#include <algorithm>
#include <cstring>

#include "decode/arc_methods.h"
#include "decode/arc_rle.h"

namespace delvix::decode {

namespace {

constexpr size_t MIDDLE_LEN = 16 * 1024;  // bytes, between a first stage and the RLE step

}  // namespace

size_t rle_expand(RleStage& stage, const unsigned char* in, size_t size, size_t& used, unsigned char* out,
                  size_t room) {
    size_t i = 0;
    size_t w = 0;
    while (w < room) {
        if (stage.owed > 0) {
            size_t n = std::min<size_t>(stage.owed, room - w);
            std::memset(out + w, stage.last, n);
            w += n;
            stage.owed -= static_cast<unsigned>(n);
            continue;
        }
        if (i == size) break;
        unsigned char c = in[i++];
        if (stage.marked) {
            stage.marked = false;
            if (c == 0) {
                // ARC itself never follows a literal 90h with a run, so which byte a run
                // after it repeats is free: 90h, as the other unpackers have it.
                out[w++] = stage.last = RLE_MARK;
            } else {
                stage.owed = c - 1u;
            }
        } else if (c == RLE_MARK) {
            stage.marked = true;
        } else {
            out[w++] = stage.last = c;
        }
    }
    used = i;
    return w;
}

void start_output(ArcOutput& out, const MethodParams& params, bool has_end, bool rle) {
    out.piece.resize(OUTPUT_PIECE);
    out.limited = params.size_known;
    out.limit = params.size;
    out.has_end = has_end;
    out.rle = rle;
    if (rle) out.middle.resize(MIDDLE_LEN);
}

namespace {

// Whether what the first stage holds past the member's size is one RLE item that repeats
// the last byte (the byte itself, or a run of it), and then its end. Takes those bytes.
bool only_the_last_byte_again(ArcOutput& out, SourceFn source, void* state) {
    unsigned char item[3];
    size_t n = 0;
    while (n < 3 && out.middle_pos < out.middle_end) item[n++] = out.middle[out.middle_pos++];
    while (n < 3 && !out.source_over) {
        size_t got = 0;
        const SourceStep s = source(state, item + n, 1, got, out.source_error);
        n += got;
        if (s == SourceStep::more) continue;
        out.source_over = true;
        out.source_failed = s == SourceStep::failed || s == SourceStep::cut;
        out.source_cut = s == SourceStep::cut;
    }
    if (n == 0) return true;
    if (n == 3 || !out.source_over) return false;
    const unsigned char last = out.stage.last;
    if (n == 1) return item[0] == last && last != RLE_MARK;
    return n == 2 && item[0] == RLE_MARK && (item[1] != 0 || last == RLE_MARK);
}

// At the member's size, a stream with an end code must end there: nothing left between
// the stages and nothing more from the first one. arc 5.21q's squeeze writes the member's
// last byte or run once more before its end code: where the format allows that, it is
// taken and dropped.
Step check_end(ArcOutput& out, SourceFn source, void* state, std::string& error) {
    out.checked_end = true;
    if (out.last_item_may_repeat && !rle_owes(out.stage) && !out.stage.marked &&
        (out.middle_pos < out.middle_end || !out.source_over)) {
        if (!only_the_last_byte_again(out, source, state)) {
            error = "the member's data goes on past the " + std::to_string(out.limit) + " bytes its header gives";
            return Step::failed;
        }
    }
    bool more = out.rle && (rle_owes(out.stage) || out.stage.marked || out.middle_pos < out.middle_end);
    if (!more && !out.source_over) {
        unsigned char extra = 0;
        size_t n = 0;
        SourceStep s = source(state, &extra, 1, n, out.source_error);
        if (s == SourceStep::failed || s == SourceStep::cut) {
            out.source_failed = true;
            out.source_cut = s == SourceStep::cut;
        }
        more = n > 0;
    }
    if (!more && out.source_failed && !(out.source_cut && out.end_may_be_cut)) {  // no end code
        error = out.source_error;
        return Step::failed;
    }
    if (more) {
        error = "the member's data goes on past the " + std::to_string(out.limit) + " bytes its header gives";
        return Step::failed;
    }
    if (out.end_check && !out.end_check(state, error)) return Step::failed;
    return Step::end;
}

// At the member's size, a stream without an end code must end there too: the RLE step has
// used every byte the first stage gave it, the first stage gives no more, and its packed
// data is used up.
Step check_size_end(ArcOutput& out, SourceFn source, void* state, std::string& error) {
    out.checked_end = true;
    bool more = out.rle && (rle_owes(out.stage) || out.stage.marked || out.middle_pos < out.middle_end);
    if (!more && !out.source_over) {
        unsigned char extra = 0;
        size_t n = 0;
        std::string ignored;
        // A code that does not decode, where there should be none, is data past the size too.
        more = source(state, &extra, 1, n, ignored) != SourceStep::end || n > 0;
    }
    if (more) {
        error = DATA_PAST_SIZE;
        return Step::failed;
    }
    if (out.packed_left && out.packed_left(state) > 0) {
        error = PACKED_DATA_LEFT_OVER;
        return Step::failed;
    }
    return Step::end;
}

}  // namespace

Step pump_output(ArcOutput& out, SourceFn source, void* state, Piece& piece, std::string& error) {
    piece = Piece();
    if (out.limited && out.produced >= out.limit) {
        if (out.checked_end) return Step::end;
        if (!out.has_end) return check_size_end(out, source, state, error);
        return check_end(out, source, state, error);
    }
    size_t room = OUTPUT_PIECE;
    if (out.limited && out.limit - out.produced < room) room = static_cast<size_t>(out.limit - out.produced);
    unsigned char* dest = out.piece.data();
    size_t fill = 0;
    // Bytes decoded before damage still go out; the failure is told once they are gone.
    auto take = [&](unsigned char* to, size_t space) {
        size_t n = 0;
        SourceStep s = source(state, to, space, n, out.source_error);
        if (s == SourceStep::more && n == 0) {  // a first stage must give something or stop
            s = SourceStep::failed;
            out.source_error = "the decoder made no progress";
        }
        if (s == SourceStep::failed || s == SourceStep::cut) out.source_failed = true;
        if (s == SourceStep::cut) out.source_cut = true;
        if (s != SourceStep::more) out.source_over = true;
        return n;
    };
    while (fill < room) {
        if (!out.rle) {
            if (out.source_over) break;
            fill += take(dest + fill, room - fill);
            continue;
        }
        if (out.middle_pos == out.middle_end && !out.source_over) {
            out.middle_end = take(out.middle.data(), out.middle.size());
            out.middle_pos = 0;
        }
        size_t used = 0;
        size_t n = rle_expand(out.stage, out.middle.data() + out.middle_pos, out.middle_end - out.middle_pos, used,
                              dest + fill, room - fill);
        out.middle_pos += used;
        fill += n;
        if (n == 0 && used == 0 && out.source_over) break;
    }
    out.produced += fill;
    if (fill > 0) {
        piece.data = dest;
        piece.size = fill;
        return Step::more;
    }
    if (out.source_failed) {
        error = out.source_error;
        return Step::failed;
    }
    if (out.limited && !out.has_end && out.produced < out.limit) {
        error = "the packed data ends after " + std::to_string(out.produced) + " of the member's " +
                std::to_string(out.limit) + " bytes";
        return Step::failed;
    }
    return Step::end;
}

// Method 3: the RLE step alone.
namespace {

struct PackedState {
    PackedInput* in = nullptr;
    ArcOutput out;
};

SourceStep packed_source(void* state, unsigned char* out, size_t room, size_t& written, std::string& error) {
    PackedInput& in = *static_cast<PackedState*>(state)->in;
    written = 0;
    while (written < room) {
        if (in.pos == in.end && !refill(in)) break;
        size_t n = std::min<size_t>(static_cast<size_t>(in.end - in.pos), room - written);
        std::memcpy(out + written, in.pos, n);
        in.pos += n;
        written += n;
    }
    if (written == room) return SourceStep::more;
    if (in.short_read) {
        error = "the archive file ends inside the member's packed data";
        return SourceStep::failed;
    }
    return SourceStep::end;
}

Step packed_next(void* state, Piece& piece, std::string& error) {
    auto* s = static_cast<PackedState*>(state);
    return pump_output(s->out, packed_source, s, piece, error);
}

}  // namespace

bool open_arc_packed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_state<PackedState, packed_next>(decoder, error, [&](PackedState& s, std::string&) {
        s.in = &in;
        start_output(s.out, params, false, true);
        return true;
    });
}

}  // namespace delvix::decode
