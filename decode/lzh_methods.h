#pragma once
#include <string>
#include <string_view>

#include "decode/method_decoder.h"

namespace delvix::decode {

// The LZH family: LHA's and LArc's methods, PMarc's, and the formats that took LHA's coder
// over (ZOO method 2, ARJ methods 1 to 3). Every one of them has no end of its own that
// could be trusted, so each stops at params.size; a stream that ends before it has failed.

// An LZH member: params.method is the method's name without its dashes ("lh5", "pm2",
// "lzs", ...), params.size the decoded size from the header.
bool open_lzh(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// PMarc's -pm2- and LHA's -lh2- and -lh3-, which open_lzh hands on to.
bool open_pm2(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);
bool open_lh2(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);
bool open_lh3(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// Whether open_lzh knows the method (a name without dashes, as above).
bool lzh_method_decodable(std::string_view method);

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
