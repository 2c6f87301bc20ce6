#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

struct StoredState {
    PackedInput* in;
    uint64_t left;  // bytes still to give, when the size is known
    bool size_known;
};

Step stored_next(void* s, Piece& piece, std::string& error) {
    auto& st = *static_cast<StoredState*>(s);
    if (st.size_known && st.left == 0) return Step::end;
    if (st.in->pos == st.in->end && !refill(*st.in)) {
        if (st.in->short_read) {
            error = "packed data ends early";
            return Step::failed;
        }
        return Step::end;
    }
    size_t n = static_cast<size_t>(st.in->end - st.in->pos);
    if (st.size_known && n > st.left) n = static_cast<size_t>(st.left);
    piece = {st.in->pos, n};
    st.in->pos += n;
    st.left -= st.size_known ? n : 0;
    return Step::more;
}

}  // namespace

bool open_stored(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_state<StoredState, stored_next>(d, error, [&](StoredState& s, std::string&) {
        s = StoredState{&in, params.size, params.size_known};
        return true;
    });
}

}  // namespace delvix::decode
