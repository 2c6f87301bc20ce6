#include "search/unit_report.h"

namespace delvix::search {

std::string printable_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return out;
}

}  // namespace delvix::search
