#pragma once
#include "decode/method_decoder.h"

namespace delvix::decode {

// ZIP's LZMA (14), by delvix's own decoder: the packed data begins with a 4-byte version and
// size record and the 5-byte LZMA properties (lc <= 8, lp <= 4, pb <= 4, the dictionary size).
// variant: ZIP's general purpose flags; bit 1 says an end marker follows the data, and
// without it the header's size ends the stream and a marker is refused. The range coder must
// end at zero, with every packed byte used.
bool open_zip_lzma(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

}  // namespace delvix::decode
