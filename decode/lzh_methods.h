#pragma once
#include <string>
#include <string_view>

#include "decode/method_decoder.h"

namespace delvix::decode {

// The LZH family: LHA's and LArc's methods, PMarc's, and the formats that took LHA's coder
// over (ZOO method 2, ARJ methods 1 to 3). Every one of them has no end of its own that
// could be trusted, so each stops at params.size; a stream that ends before it has failed.

// An LZH member: params.method is the method's name without its dashes ("lh5", "pm2",
// "lzs", ...), params.size the decoded size from the header, params.variant as below. It
// hands on to the method's decoder in the table of methods (decode/method_table.cpp).
bool open_lzh(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// What params.variant holds for an LZH member, as lister::Member::flags: its header's level in
// bits 8 and up, and its OS id byte (0 where the level has none) below.
inline constexpr unsigned lzh_variant(unsigned level, unsigned os_id) { return level << 8 | os_id; }
// LHARK 0.4d's -lh7-, which is not LHA's, is told apart by a level 1 header and an OS id of ' '.
inline constexpr unsigned LZH_VARIANT_LHARK = lzh_variant(1, ' ');

// LHA's static Huffman coder (-lh4- to -lh7-, and LHARK's -lh7-).
bool open_lzh_static(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// The methods liblhasa decodes for us: lh1, lhx, lzs, lz5, pm1, and the stored lh0, lz4, pm0.
bool open_lzh_lhasa(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// PMarc's -pm2- and LHA's -lh2- and -lh3-.
bool open_pm2(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);
bool open_lh2(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);
bool open_lh3(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// ZOO method 2: the stream of LHA's -lh5-.
bool open_zoo_lh5(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// ARJ methods 1, 2 and 3: LHA's static Huffman coder with ARJ's 26,624-byte window, which
// is the stream of -lh6- (a 32 KiB window) with no distance past 26,624. params.variant
// is the method number.
bool open_arj_lh(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// ARJ method 4 ("fastest"): ARJ's own LZ77 with unary-prefixed lengths and distances.
bool open_arj_fastest(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                      std::string& error);

}  // namespace delvix::decode
