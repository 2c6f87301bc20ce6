#pragma once
#include "decode/method_decoder.h"

namespace delvix::decode {

// The member decoders of ARC's methods 3 to 9 (PAK uses the same numbers for them) and
// of ZOO's method 1. All take the OpenDecoder signature; none reads params.variant.
// ARC's streams carry no end of their own: they stop at params.size (or, with the size
// unknown, where the packed data ends) and fail when the packed data ends first. Squeezed
// members and ZOO's LZW have an end code: they stop there (a member shorter than its
// header is the caller's to tell), or at params.size, where the end code must follow
// (squeezed data may instead just end there: arc 5.21q leaves the end code out). Methods
// 1 and 2 (stored) are the caller's.

bool open_arc_packed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                     std::string& error);  // 3: runs of a byte only (the RLE step alone)
bool open_arc_squeezed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                       std::string& error);  // 4: a stored Huffman tree, then RLE
bool open_arc_crunched5(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                        std::string& error);  // 5: the old 12-bit LZW, no RLE
bool open_arc_crunched6(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                        std::string& error);  // 6: the old 12-bit LZW, then RLE
bool open_arc_crunched7(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                        std::string& error);  // 7: the old LZW with the faster hash, then RLE
bool open_arc_crunched8(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                        std::string& error);  // 8: compress-style LZW, 9 to 12 bits, then RLE
bool open_arc_squashed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                       std::string& error);  // 9: compress-style LZW, 9 to 13 bits
bool open_zoo_lzw(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                  std::string& error);  // ZOO 1: LZW, 9 to 13 bits, with an end code

}  // namespace delvix::decode
