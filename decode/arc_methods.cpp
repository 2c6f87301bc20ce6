#include "decode/arc_methods.h"

namespace delvix::decode {

OpenDecoder arc_decoder_for(unsigned method) {
    switch (method) {
        case 3: return open_arc_packed;
        case 4: return open_arc_squeezed;
        case 5: return open_arc_crunched5;
        case 6: return open_arc_crunched6;
        case 7: return open_arc_crunched7;
        case 8: return open_arc_crunched8;
        case 9: return open_arc_squashed;
        default: return nullptr;
    }
}

}  // namespace delvix::decode
