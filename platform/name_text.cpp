#include "platform/name_text.h"

#include "platform/dos_names.h"

namespace delvix::platform {

std::string printable_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x20 || b == 0x7F) {
            out += '?';
        } else if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

void to_upper(std::string& text) {
    for (char& c : text) c = dos_fold(c);
}

}  // namespace delvix::platform
