#pragma once
#include <string>

#include "decode/method_decoder.h"

namespace delvix::decode {

// The ZIP methods of PKZIP 0.x and 1.x. None of their streams carries an end of its own: each
// decoder gives exactly params.size bytes and fails when the packed data runs out before them
// (and at open when the size is unknown).

// Method 1, shrink: LZW with codes of 9 to 13 bits, widened and partly cleared by the
// compressor's escape code 256. params.variant is unused.
bool open_zip_shrink(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// Methods 2 to 5, reduce: follower sets in front of a run-length/back-reference stage.
// params.variant is the reduce factor, 1 to 4 (the method number minus 1).
bool open_zip_reduce(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// Method 6, implode: a 4 or 8 KiB sliding window with Shannon-Fano coded lengths and distances.
// params.variant is the ZIP general purpose flags: bit 1 (0x02) an 8 KiB window, bit 2 (0x04)
// a literal tree (three trees, matches of 3 bytes or more; otherwise two, matches of 2 or more).
bool open_zip_implode(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

inline constexpr unsigned IMPLODE_8K_WINDOW = 0x02;
inline constexpr unsigned IMPLODE_LITERAL_TREE = 0x04;

}  // namespace delvix::decode
