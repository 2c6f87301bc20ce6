#pragma once
// What the ARC decoders share: the RLE-90h step that ends methods 3, 4, 6, 7 and 8, and
// the output side that stops at the member's size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/method_decoder.h"

namespace delvix::decode {

inline constexpr unsigned char RLE_MARK = 0x90;

// The RLE-90h step: 90h followed by a count n repeats the byte before it n-1 more times,
// and 90h 00 is a literal 90h. Runs owed to the output are kept here between calls, so a
// call never writes more than the room it is given.
struct RleStage {
    unsigned char last = 0;  // the byte a run repeats
    unsigned owed = 0;       // repeats of last not yet written
    bool marked = false;     // a 90h was taken; its count is the next byte
};

// Expands in[0, size) into out[0, room): returns the bytes written and sets used to the
// input bytes taken. It stops when the input is used up or the room is full, and always
// takes input or writes output when it has either.
size_t rle_expand(RleStage& stage, const unsigned char* in, size_t size, size_t& used, unsigned char* out,
                  size_t room);

// Repeats still owed (a run cut by the room of the last call).
inline bool rle_owes(const RleStage& stage) { return stage.owed > 0; }

// A decoder's first stage: writes 1 to room bytes into out (more), or nothing more at the
// end of its stream (end), on damage (failed, with error set) or where its data ends inside
// a code (cut, with error set: failed too, except for an end code that may be cut off). It
// may write bytes and then say end, failed or cut in the same call.
enum class SourceStep { more, end, failed, cut };
using SourceFn = SourceStep (*)(void* source, unsigned char* out, size_t room, size_t& written,
                                std::string& error);

// The output side of one ARC decoder: the piece handed to the caller, the count against
// the member's size, and (when the method ends in RLE) the bytes between the two stages.
struct ArcOutput {
    std::vector<unsigned char> piece;
    uint64_t produced = 0;
    uint64_t limit = 0;
    bool limited = false;     // the size is known: stop there
    bool has_end = false;     // the first stage has an end code of its own
    bool end_may_be_cut = false;  // ... which the data may cut off after the member's size
    bool last_item_may_repeat = false;  // ... and precede with the last RLE item once more
    bool rle = false;
    RleStage stage;
    std::vector<unsigned char> middle;  // first-stage bytes not yet expanded
    size_t middle_pos = 0;
    size_t middle_end = 0;
    bool source_over = false;
    bool source_failed = false;
    bool source_cut = false;
    std::string source_error;
    bool checked_end = false;  // the end code after the member's size was looked for
    // The packed bytes the first stage has not taken: asked at the member's size when the
    // stream has no end code of its own; null where the input alone tells.
    uint64_t (*packed_left)(const void* source) = nullptr;
    // Asked when a stream with an end code has ended at the member's size: false, with the
    // reason, when the first stage tells damage only its end can show; null where none can.
    bool (*end_check)(const void* source, std::string& error) = nullptr;
};

void start_output(ArcOutput& out, const MethodParams& params, bool has_end, bool rle);

// One call of a decoder's next(): pulls from the first stage until the piece is full, the
// member's size is reached or the stream is over. A stream without an end code that stops
// before the member's size has failed; one with an end code must give it right after the
// member's size (and may give it before: the caller tells a short member).
Step pump_output(ArcOutput& out, SourceFn source, void* state, Piece& piece, std::string& error);

}  // namespace delvix::decode
