#pragma once
#include <string>
#include <string_view>

namespace delvix::forms {

// Appends bytes as a JSON string, quotes included. Valid UTF-8 is kept as it is; '"', '\\'
// and the bytes below 20h are escaped; every byte that is not part of a valid UTF-8
// sequence (a CP437 name, a stray byte of a line) becomes \udcXX, XX its value: the lone
// low surrogate that Python's "surrogateescape" reads back as that byte. So no two byte
// strings give the same JSON text.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace delvix::forms
