#pragma once
#include <string>

#include "decode/method_decoder.h"

namespace delvix::decode {

// ZIP method 9, Deflate64 ("enhanced deflate"): deflate with a 64 KiB window, length code
// 285 taking 16 extra bits (lengths up to 65538) and distance codes 30 and 31. The stream
// ends with its own final block; params.size only guards against one that runs on far
// longer than its header says. params.variant is unused.
bool open_deflate64(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

}  // namespace delvix::decode
