#pragma once
#include <string>

#include "decode/method_decoder.h"

namespace delvix::decode {

// The two methods only PAK (NoGate Consulting's ARC-compatible archiver) writes. Both
// streams carry an end code of their own, so both stop there, not at params.size, and
// params.variant and params.method are not used. A stream whose packed data runs out
// before its end code has failed.
//
// What an ARC header's method byte 10 means depends on the program that wrote the archive:
// - PAK (and GSARC, its first name): crushed, below. PAK 2.0 added 11, distilled, and
//   made it the default; no other program gives 11 a meaning.
// - ARC 7 ("ARC+Plus", SEA's last ARC): "trimmed", another algorithm (an LZ77 with
//   adaptive Huffman codes behind the 0x90 run coding, as far as is known; nothing here
//   decodes it). ARC 6 set aside 20 to 29 for information items and 30 to 39 for
//   control items (directories), and ARC 7 begins every archive it makes with a type 20
//   item.
// - ARC 5 stops at 8, PKARC/PKPAK at 9 (squashed); Spark (RISC OS) sets the high bit of
//   the method byte and adds 127. None of them writes a 10.
// So a 10 is crushed unless the archive is ARC 7's, and the marks of the two are:
// - PAK: a member of type 11 anywhere; or, from PAK 1.5 on, records after the
//   end-of-archive header (1A 00) that each begin with FE, the last being FE 00. PAK
//   1.0 archives end at a bare 1A 00 and have neither.
// - ARC 7: a first header of type 20 (or any header from 20 to 39).
// An archive with a 10 and neither mark is taken for PAK's. A trimmed member decoded as
// crushed fails or fails its CRC-16: neither stream carries a mark of its own.

// Crushed (ARC header type 10): an LZW whose codes grow from 1 to 13 bits, read least
// significant bit first, over a dictionary of 8,192 codes that, once full, gives a
// little-used string's code to each new string instead of starting again; a literal either carries a
// leading flag bit or shares the string codes' width, depending on how many of the last
// 500 codes were strings. The LZW output is then expanded by ARC's 0x90 run coding.
bool open_pak_crushed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

// Distilled (ARC header type 11): an LZ77 over an 8 KiB window that starts full of
// spaces, with one Huffman tree for literals, match lengths (3 to 60) and the end code,
// sent once at the start of the member as a table of node pairs, and a fixed prefix
// code for the high bits of match distances, whose low bits grow from 0 to 7 as the
// output grows.
bool open_pak_distilled(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error);

}  // namespace delvix::decode
