#pragma once
#include "decode/method_decoder.h"

namespace delvix::decode {

// Methods decoded by the libraries made for them, bzip2, and the stored method.

// The packed bytes themselves; stops at params.size when the size is known.
bool open_stored(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

// Raw deflate (ZIP 8): small members of known size in one call of libdeflate, the rest
// streamed through ISA-L.
bool open_deflate(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);
// The streamed path alone, whatever the size (open_deflate takes it for large members).
bool open_deflate_streamed(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

// bzip2 (ZIP 12), by delvix's own decoder: every block and stream CRC checked; a further
// stream is read while the member is shorter than params.size; randomised blocks (bzip2
// 0.9.0 and older) are refused.
bool open_bzip2(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

// A whole .xz stream (ZIP 95).
bool open_xz(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

// A whole zstd frame sequence (ZIP 93).
bool open_zstd(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

// ZIP's PPMd (98: variant I, revision 1), by delvix's own decoder. The packed data begins
// with the model's order (2 to 16), memory (1 to 256 MiB) and restoration method (restart or
// cut off); the stream ends at its end mark, and the range coder must end there cleanly.
bool open_zip_ppmd(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error);

// The largest member decoded in one piece: above it a member streams through a fixed
// buffer, so memory does not grow with the member.
inline constexpr uint64_t WHOLE_BUFFER_LIMIT = 8u << 20;

}  // namespace delvix::decode
