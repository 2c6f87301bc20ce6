// ARC methods 5, 6 and 7, the old crunch: LZW with fixed 12-bit codes whose string table is
// a hash table, so that where a new string goes depends on the hash function. 6 and 7 undo
// the RLE step after it; 7 uses the faster hash of a development copy of ARC that got out.
#include <cstdint>

#include "decode/arc_methods.h"
#include "decode/arc_rle.h"
#include "decode/bit_reader.h"

namespace delvix::decode {

namespace {

constexpr unsigned TABLE_SIZE = 4096;  // entries, one per 12-bit code
constexpr int CODE_BITS = 12;
constexpr uint16_t NO_PRED = 0xFFFF;   // the predecessor of a one-byte string
constexpr unsigned PROBE_STEP = 101;   // where the search for a free entry starts after a collision
constexpr unsigned FIRST_ENTRIES = 256;

struct Entry {
    bool used = false;
    uint8_t follower = 0;      // the last byte of the string
    uint16_t next = 0;         // the next entry whose key hashed to the same place; 0 ends the list
    uint16_t pred = 0;         // the code of the string without its last byte
};

struct CrunchState {
    PackedInput* in = nullptr;
    MsbBitReader bits;
    bool new_hash = false;
    Entry table[TABLE_SIZE];
    unsigned room_left = TABLE_SIZE - FIRST_ENTRIES;  // entries still to be made
    bool started = false;
    bool over = false;
    uint16_t oldcode = 0;
    uint8_t finchar = 0;       // the first byte of the last string
    uint8_t stack[TABLE_SIZE + 1];  // the string being written, last byte first
    unsigned depth = 0;
    ArcOutput out;
};

// The middle 12 bits of the square of the key.
unsigned old_hash(unsigned pred, unsigned foll) {
    uint32_t key = ((pred + foll) | 0x0800) & 0xFFFF;
    return ((key * key) >> 6) & 0x0FFF;
}

unsigned new_hash(unsigned pred, unsigned foll) { return (((pred + foll) & 0xFFFF) * 15073u) & 0x0FFF; }

// Where the string pred + foll goes: its hash place when that is free, else the first free
// entry from 101 places after the end of the list of keys that hashed there (wrapping
// round). tail is set to that list's end, or TABLE_SIZE when there was no collision.
// Only called while room_left > 0, so a free entry exists.
unsigned find_place(const CrunchState& s, unsigned pred, unsigned foll, unsigned& tail) {
    unsigned place = s.new_hash ? new_hash(pred, foll) : old_hash(pred, foll);
    tail = TABLE_SIZE;
    if (!s.table[place].used) return place;
    unsigned steps = 0;
    while (s.table[place].next != 0 && steps++ < TABLE_SIZE) place = s.table[place].next;
    tail = place;
    unsigned free_place = (place + PROBE_STEP) & 0x0FFF;
    while (s.table[free_place].used) free_place = (free_place + 1) % TABLE_SIZE;
    return free_place;
}

void add_string(CrunchState& s, unsigned pred, unsigned foll) {
    unsigned tail = 0;
    unsigned place = find_place(s, pred, foll, tail);
    // A list that would go on at entry 0 ends instead: 0 is the list's end mark (so the
    // encoder lost that link too, and the two tables stay the same).
    if (tail != TABLE_SIZE) s.table[tail].next = static_cast<uint16_t>(place);
    Entry& e = s.table[place];
    e.used = true;
    e.next = 0;
    e.pred = static_cast<uint16_t>(pred);
    e.follower = static_cast<uint8_t>(foll);
}

// The next code, or -1 where the packed data ends (a code needs all of its 12 bits).
int read_code(CrunchState& s) {
    uint32_t code = get_bits(s.bits, CODE_BITS);
    return exhausted(s.bits) ? -1 : static_cast<int>(code);
}

SourceStep crunch_source(void* state, unsigned char* out, size_t room, size_t& written, std::string& error) {
    auto* s = static_cast<CrunchState*>(state);
    written = 0;
    while (written < room) {
        if (s->depth > 0) {
            out[written++] = s->stack[--s->depth];
            continue;
        }
        if (s->over) break;
        int code = read_code(*s);
        if (code < 0) {
            s->over = true;
            break;
        }
        if (!s->started) {
            if (!s->table[code].used) {
                error = "the crunched data starts with the unknown code " + std::to_string(code);
                return SourceStep::failed;
            }
            s->started = true;
            s->oldcode = static_cast<uint16_t>(code);
            s->finchar = s->table[code].follower;
            out[written++] = s->finchar;
            continue;
        }
        const unsigned newcode = static_cast<unsigned>(code);
        unsigned walk = newcode;
        if (!s->table[walk].used) {
            // The string the encoder has just made, the last one and its own first byte:
            // it must be the one that goes into the table next.
            unsigned tail = 0;
            if (s->room_left == 0 || find_place(*s, s->oldcode, s->finchar, tail) != newcode) {
                error = "the crunched data holds the unknown code " + std::to_string(newcode);
                return SourceStep::failed;
            }
            s->stack[s->depth++] = s->finchar;
            walk = s->oldcode;
        }
        while (s->table[walk].pred != NO_PRED) {
            if (s->depth >= TABLE_SIZE || !s->table[walk].used) {
                error = "the crunched data's string table loops";
                return SourceStep::failed;
            }
            s->stack[s->depth++] = s->table[walk].follower;
            walk = s->table[walk].pred;
        }
        s->finchar = s->table[walk].follower;
        s->stack[s->depth++] = s->finchar;
        if (s->room_left > 0) {
            add_string(*s, s->oldcode, s->finchar);
            --s->room_left;
        }
        s->oldcode = static_cast<uint16_t>(newcode);
    }
    if (written > 0) return SourceStep::more;
    if (s->in->short_read) {
        error = "the archive file ends inside the member's packed data";
        return SourceStep::failed;
    }
    return SourceStep::end;
}

Step crunch_next(void* state, Piece& piece, std::string& error) {
    auto* s = static_cast<CrunchState*>(state);
    return pump_output(s->out, crunch_source, s, piece, error);
}

bool open_crunch(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error,
                 bool use_new_hash, bool rle) {
    return open_state<CrunchState, crunch_next>(decoder, error, [&](CrunchState& s, std::string&) {
        s.in = &in;
        s.new_hash = use_new_hash;
        // The one-byte strings go in through the hash like any other, so they sit wherever it
        // puts them and the first code is a hash place, not the byte itself.
        for (unsigned c = 0; c < FIRST_ENTRIES; ++c) add_string(s, NO_PRED, c);
        start_bits(s.bits, in);
        start_output(s.out, params, false, rle);
        s.out.packed_left = [](const void* state) { return packed_bytes_left(static_cast<const CrunchState*>(state)->bits); };
        return true;
    });
}

}  // namespace

bool open_arc_crunched5(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_crunch(decoder, in, params, error, false, false);
}

bool open_arc_crunched6(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_crunch(decoder, in, params, error, false, true);
}

bool open_arc_crunched7(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_crunch(decoder, in, params, error, true, true);
}

}  // namespace delvix::decode
