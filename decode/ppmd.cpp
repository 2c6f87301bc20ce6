// ZIP's PPMd (method 98): variant I, revision 1, with the restart and cut-off ways of
// restoring a full model. The model lives in one arena of the size the header names; every
// reference inside it is a 32-bit offset from the arena's start.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "decode/decoder_memory.h"
#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

constexpr unsigned MIN_ORDER = 2;
constexpr unsigned RESTART = 0;
constexpr unsigned CUT_OFF = 1;

constexpr unsigned MAX_FREQ = 124;
constexpr unsigned UNIT = 12;            // bytes of the allocator's unit
constexpr unsigned INDEXES = 38;         // block sizes the allocator keeps lists of
constexpr unsigned INT_BITS = 7;
constexpr unsigned PERIOD_BITS = 7;
constexpr unsigned BIN_SCALE = 1u << (INT_BITS + PERIOD_BITS);
constexpr uint32_t FREE_STAMP = 0xFFFFFFFF;
constexpr uint32_t TOP = 1u << 24;
constexpr uint32_t BOTTOM = 1u << 15;
// The text area starts a few bytes into the arena, so that no text position is offset 0,
// which stands for "none", and units stay 4-byte aligned.
constexpr size_t TEXT_START = 4;
constexpr size_t HUGE_PAGE = 2u << 20;
constexpr uint64_t HUGE_PAGE_MEMBER = 1u << 20;

constexpr unsigned char EXP_ESCAPE[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr uint16_t INIT_BIN_ESCAPE[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// Flags of a context: it was rescaled; one of its symbols is 0x40 or above; the symbol
// before it was.
constexpr uint8_t RESCALED = 0x04;
constexpr uint8_t HIGH_SYMBOL = 0x08;
constexpr uint8_t HIGH_PREVIOUS = 0x10;

inline uint8_t high_symbol(unsigned symbol) { return symbol >= 0x40 ? HIGH_SYMBOL : 0; }
inline uint8_t high_previous(unsigned symbol) { return symbol >= 0x40 ? HIGH_PREVIOUS : 0; }

// The arena's records overlay one another (a freed context becomes a free-list node), so
// they are read through types that may alias anything.
struct __attribute__((may_alias)) Symbol {
    uint8_t symbol;
    uint8_t freq;
    uint16_t successor_low;  // split so that a symbol takes 6 bytes, two to a unit
    uint16_t successor_high;
};

// A context of one symbol keeps it in place of summ_freq and stats.
struct __attribute__((may_alias)) Context {
    uint8_t num_stats;  // symbols - 1
    uint8_t flags;
    uint16_t summ_freq;
    uint32_t stats;
    uint32_t suffix;
};

struct __attribute__((may_alias)) FreeNode {
    uint32_t stamp;  // FREE_STAMP while free
    uint32_t next;
    uint32_t units;
};

static_assert(sizeof(Symbol) == 6 && sizeof(Context) == UNIT && sizeof(FreeNode) == UNIT);

// The adaptive estimate of the escape frequency for contexts with masked symbols.
struct See {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
};

inline uint32_t successor(const Symbol* s) { return s->successor_low | static_cast<uint32_t>(s->successor_high) << 16; }
inline void set_successor(Symbol* s, uint32_t v) {
    s->successor_low = static_cast<uint16_t>(v);
    s->successor_high = static_cast<uint16_t>(v >> 16);
}
inline Symbol* one_symbol(Context* c) { return reinterpret_cast<Symbol*>(reinterpret_cast<unsigned char*>(c) + 2); }
inline void swap_symbols(Symbol* a, Symbol* b) {
    const Symbol t = *a;
    *a = *b;
    *b = t;
}
inline void copy_units(void* to, const void* from, unsigned units) { std::memmove(to, from, units * UNIT); }

struct Tables {
    uint8_t index_units[INDEXES];
    uint8_t units_index[128];
    uint8_t ns_to_bs_index[256];
    uint8_t ns_to_index[260];

    Tables() {
        for (unsigned i = 0, k = 0; i < INDEXES; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step--) units_index[k++] = static_cast<uint8_t>(i);
            index_units[i] = static_cast<uint8_t>(k);
        }
        ns_to_bs_index[0] = 0;
        ns_to_bs_index[1] = 2;
        std::memset(ns_to_bs_index + 2, 4, 9);
        std::memset(ns_to_bs_index + 11, 6, 256 - 11);
        unsigned i = 0;
        for (; i < 5; ++i) ns_to_index[i] = static_cast<uint8_t>(i);
        for (unsigned m = i, k = 1; i < 260; ++i) {
            ns_to_index[i] = static_cast<uint8_t>(m);
            if (--k == 0) k = ++m - 4;
        }
    }
};

const Tables tables;

struct Model {
    unsigned char* base = nullptr;
    uint32_t size = 0;
    unsigned max_order = 0;
    unsigned restoration = 0;

    Context* min_context = nullptr;
    Context* max_context = nullptr;
    Symbol* found = nullptr;
    unsigned order_fall = 0;
    unsigned init_esc = 0;
    unsigned prev_success = 0;
    int32_t run_length = 0;
    int32_t init_rl = 0;

    unsigned char* text = nullptr;
    unsigned char* units_start = nullptr;
    unsigned char* lo_unit = nullptr;
    unsigned char* hi_unit = nullptr;
    uint32_t glue_count = 0;
    uint32_t free_list[INDEXES] = {};
    uint64_t listed = 0;  // bit i: free_list[i] holds a block
    uint32_t stamps[INDEXES] = {};

    See dummy_see{};
    See see[24][32] = {};
    uint16_t bin_summ[25][64] = {};

    uint32_t ref(const void* p) const { return static_cast<uint32_t>(static_cast<const unsigned char*>(p) - base); }
    Context* ctx(uint32_t r) const { return reinterpret_cast<Context*>(base + r); }
    Symbol* stats(const Context* c) const { return reinterpret_cast<Symbol*>(base + c->stats); }
    Context* suffix(const Context* c) const { return ctx(c->suffix); }
    FreeNode* node(uint32_t r) const { return reinterpret_cast<FreeNode*>(base + r); }
    static unsigned i2u(unsigned index) { return tables.index_units[index]; }
    static unsigned u2i(unsigned units) { return tables.units_index[units - 1]; }

    // ---- the sub-allocator: blocks of 1 to 128 units in 38 size classes ----

    void insert_node(void* p, unsigned index) {
        auto* n = static_cast<FreeNode*>(p);
        n->stamp = FREE_STAMP;
        n->next = free_list[index];
        n->units = i2u(index);
        free_list[index] = ref(p);
        listed |= uint64_t{1} << index;
        ++stamps[index];
    }

    void* remove_node(unsigned index) {
        FreeNode* n = node(free_list[index]);
        free_list[index] = n->next;
        if (n->next == 0) listed &= ~(uint64_t{1} << index);
        --stamps[index];
        return n;
    }

    // Frees the part of a block of old_index beyond the first units of new_index.
    void split_block(void* p, unsigned old_index, unsigned new_index) {
        const unsigned rest = i2u(old_index) - i2u(new_index);
        unsigned char* at = static_cast<unsigned char*>(p) + i2u(new_index) * UNIT;
        unsigned i = u2i(rest);
        if (i2u(i) != rest) {
            const unsigned k = i2u(--i);
            insert_node(at + k * UNIT, rest - k - 1);
        }
        insert_node(at, i);
    }

    void free_units(void* p, unsigned units) { insert_node(p, u2i(units)); }

    // A unit at the start of the units area gives it back to the text area instead.
    void special_free_unit(void* p) {
        if (p != units_start) insert_node(p, 0);
        else units_start += UNIT;
    }

    // Merges neighbouring free blocks and sorts them into their lists again.
    void glue_free_blocks() {
        glue_count = 1 << 13;
        std::memset(stamps, 0, sizeof stamps);
        // A stamp of 0 stops the merging at the unused gap; the root context, always in the
        // last unit, stops it at the arena's end.
        if (lo_unit != hi_unit) reinterpret_cast<FreeNode*>(lo_unit)->stamp = 0;

        listed = 0;
        uint32_t head = 0;
        uint32_t* prev = &head;
        for (unsigned i = 0; i < INDEXES; ++i) {
            uint32_t next = free_list[i];
            free_list[i] = 0;
            while (next != 0) {
                FreeNode* n = node(next);
                uint32_t units = n->units;
                *prev = next;
                next = n->next;
                if (units != 0) {
                    prev = &n->next;
                    FreeNode* after;
                    while ((after = n + units)->stamp == FREE_STAMP) {
                        units += after->units;
                        after->units = 0;
                        n->units = units;
                    }
                }
            }
        }
        *prev = 0;

        while (head != 0) {
            FreeNode* n = node(head);
            uint32_t units = n->units;
            head = n->next;
            if (units == 0) continue;
            for (; units > 128; units -= 128, n += 128) insert_node(n, INDEXES - 1);
            unsigned i = u2i(units);
            if (i2u(i) != units) {
                const unsigned k = i2u(--i);
                insert_node(n + k, units - k - 1);
            }
            insert_node(n, i);
        }
    }

    void* alloc_units_rare(unsigned index) {
        if (glue_count == 0) {
            glue_free_blocks();
            if (free_list[index] != 0) return remove_node(index);
        }
        const uint64_t larger = listed & (~uint64_t{1} << index);
        if (larger == 0) {
            const uint32_t bytes = i2u(index) * UNIT;
            --glue_count;
            if (static_cast<uint32_t>(units_start - text) > bytes) return units_start -= bytes;
            return nullptr;
        }
        const unsigned i = static_cast<unsigned>(__builtin_ctzll(larger));
        void* block = remove_node(i);
        split_block(block, i, index);
        return block;
    }

    void* alloc_units(unsigned index) {
        if (free_list[index] != 0) return remove_node(index);
        const uint32_t bytes = i2u(index) * UNIT;
        if (static_cast<uint32_t>(hi_unit - lo_unit) >= bytes) {
            void* p = lo_unit;
            lo_unit += bytes;
            return p;
        }
        return alloc_units_rare(index);
    }

    void* shrink_units(void* p, unsigned old_units, unsigned new_units) {
        const unsigned i0 = u2i(old_units);
        const unsigned i1 = u2i(new_units);
        if (i0 == i1) return p;
        if (free_list[i1] != 0) {
            void* to = remove_node(i1);
            copy_units(to, p, new_units);
            insert_node(p, i0);
            return to;
        }
        split_block(p, i0, i1);
        return p;
    }

    // Gives the free blocks at the start of the units area back to the text area.
    void expand_text_area() {
        uint32_t count[INDEXES] = {};
        if (lo_unit != hi_unit) reinterpret_cast<FreeNode*>(lo_unit)->stamp = 0;
        auto* n = reinterpret_cast<FreeNode*>(units_start);
        while (n->stamp == FREE_STAMP) {
            const uint32_t units = n->units;
            n->stamp = 0;
            ++count[u2i(units)];
            n += units;
        }
        units_start = reinterpret_cast<unsigned char*>(n);

        for (unsigned i = 0; i < INDEXES; ++i) {
            uint32_t left = count[i];
            if (left == 0) continue;
            stamps[i] -= left;
            uint32_t* prev = &free_list[i];
            uint32_t r = *prev;
            for (;;) {
                FreeNode* f = node(r);
                r = f->next;
                if (f->stamp != 0) {
                    prev = &f->next;
                    continue;
                }
                *prev = r;
                if (--left == 0) break;
            }
            if (free_list[i] == 0) listed &= ~(uint64_t{1} << i);
        }
    }

    uint32_t used_memory() const {
        uint32_t units = 0;
        for (unsigned i = 0; i < INDEXES; ++i) units += stamps[i] * i2u(i);
        return size - static_cast<uint32_t>(hi_unit - lo_unit) - static_cast<uint32_t>(units_start - text) - units * UNIT;
    }

    // ---- the model ----

    void restart() {
        std::memset(free_list, 0, sizeof free_list);
        listed = 0;
        std::memset(stamps, 0, sizeof stamps);
        text = base + TEXT_START;
        hi_unit = text + size;
        lo_unit = units_start = hi_unit - size / 8 / UNIT * 7 * UNIT;
        glue_count = 0;

        order_fall = max_order;
        run_length = init_rl = -static_cast<int32_t>(max_order < 12 ? max_order : 12) - 1;
        prev_success = 0;

        hi_unit -= UNIT;
        auto* root = reinterpret_cast<Context*>(hi_unit);
        auto* s = reinterpret_cast<Symbol*>(lo_unit);
        lo_unit += 256 / 2 * UNIT;
        max_context = min_context = root;
        found = s;
        root->flags = 0;
        root->num_stats = 255;
        root->summ_freq = 256 + 1;
        root->stats = ref(s);
        root->suffix = 0;
        for (unsigned i = 0; i < 256; ++i, ++s) {
            s->symbol = static_cast<uint8_t>(i);
            s->freq = 1;
            set_successor(s, 0);
        }

        for (unsigned i = 0, m = 0; m < 25; ++m) {
            while (tables.ns_to_index[i] == m) ++i;
            for (unsigned k = 0; k < 8; ++k) {
                const auto v = static_cast<uint16_t>(BIN_SCALE - INIT_BIN_ESCAPE[k] / (i + 1));
                for (unsigned r = 0; r < 64; r += 8) bin_summ[m][k + r] = v;
            }
        }
        for (unsigned i = 0, m = 0; m < 24; ++m) {
            while (tables.ns_to_index[i + 3] == m + 3) ++i;
            for (See& e : see[m]) {
                e.summ = static_cast<uint16_t>((2 * i + 5) << (PERIOD_BITS - 4));
                e.shift = PERIOD_BITS - 4;
                e.count = 7;
            }
        }
        dummy_see = See{0, PERIOD_BITS, 64};
    }

    // Rescales a context's frequencies after symbols left it (scale 1 halves them) and
    // moves its symbols to a block of the size they now need.
    void refresh(Context* c, unsigned old_units, unsigned scale) {
        unsigned i = c->num_stats;
        auto* s = static_cast<Symbol*>(shrink_units(stats(c), old_units, (i + 2) >> 1));
        c->stats = ref(s);
        // A sum past 15 bits would crowd the range coder: halved whatever the caller says, as
        // 7-Zip's encoder does.
        scale |= c->summ_freq >= (1u << 15);
        unsigned flags = (c->flags & (HIGH_PREVIOUS + RESCALED * scale)) + high_symbol(s->symbol);
        unsigned esc_freq = c->summ_freq - s->freq;
        unsigned sum_freq = s->freq = static_cast<uint8_t>((s->freq + scale) >> scale);
        do {
            esc_freq -= (++s)->freq;
            sum_freq += s->freq = static_cast<uint8_t>((s->freq + scale) >> scale);
            flags |= high_symbol(s->symbol);
        } while (--i);
        c->summ_freq = static_cast<uint16_t>(sum_freq + ((esc_freq + scale) >> scale));
        c->flags = static_cast<uint8_t>(flags);
    }

    // Drops the successors that point into the text area and the contexts deeper than the
    // model's order, and the contexts then left without successors; 0 when c itself goes.
    uint32_t cut_off(Context* c, unsigned order) {
        if (c->num_stats == 0) {
            Symbol* s = one_symbol(c);
            if (base + successor(s) >= units_start) {
                set_successor(s, order < max_order ? cut_off(ctx(successor(s)), order + 1) : 0);
                if (successor(s) || order <= 9) return ref(c);
            }
            special_free_unit(c);
            return 0;
        }

        const unsigned units = (c->num_stats + 2u) >> 1;
        Symbol* st = stats(c);
        // Symbols close to the text area move up into a free block if one lies higher.
        const unsigned index = u2i(units);
        if (static_cast<uint32_t>(reinterpret_cast<unsigned char*>(st) - units_start) <= (1u << 14) &&
            c->stats <= free_list[index]) {
            void* to = remove_node(index);
            c->stats = ref(to);
            copy_units(to, st, units);
            if (reinterpret_cast<unsigned char*>(st) != units_start) insert_node(st, index);
            else units_start += i2u(index) * UNIT;
            st = static_cast<Symbol*>(to);
        }

        int ns = c->num_stats;
        for (Symbol* s = st + ns; s >= st; --s) {
            if (base + successor(s) < units_start) {
                Symbol* last = st + ns--;
                set_successor(s, 0);
                swap_symbols(s, last);
            } else if (order < max_order) {
                set_successor(s, cut_off(ctx(successor(s)), order + 1));
            } else {
                set_successor(s, 0);
            }
        }

        if (ns != c->num_stats && order) {
            if (ns < 0) {
                free_units(st, units);
                special_free_unit(c);
                return 0;
            }
            c->num_stats = static_cast<uint8_t>(ns);
            if (ns == 0) {
                c->flags = static_cast<uint8_t>((c->flags & HIGH_PREVIOUS) + high_symbol(st->symbol));
                Symbol* one = one_symbol(c);
                *one = *st;
                one->freq = static_cast<uint8_t>((one->freq + 11u) >> 3);
                free_units(st, units);
            } else {
                refresh(c, units, c->summ_freq > 16 * static_cast<unsigned>(ns));
            }
        }
        return ref(c);
    }

    // Out of memory while adding the last symbol: takes it back out of the contexts from
    // max_context down to failed, then restarts the model or cuts it down.
    void restore(Context* failed) {
        text = base + TEXT_START;
        Context* c = max_context;
        for (; c != failed; c = suffix(c)) {
            if (--c->num_stats == 0) {
                Symbol* s = stats(c);
                c->flags = static_cast<uint8_t>((c->flags & HIGH_PREVIOUS) + high_symbol(s->symbol));
                Symbol* one = one_symbol(c);
                *one = *s;
                special_free_unit(s);
                one->freq = static_cast<uint8_t>((one->freq + 11u) >> 3);
            } else {
                refresh(c, (c->num_stats + 3u) >> 1, 0);
            }
        }
        for (; c != min_context; c = suffix(c)) {
            if (c->num_stats == 0) {
                Symbol* one = one_symbol(c);
                one->freq = static_cast<uint8_t>(one->freq - (one->freq >> 1));
            } else if ((c->summ_freq = static_cast<uint16_t>(c->summ_freq + 4)) > 128 + 4 * c->num_stats) {
                refresh(c, (c->num_stats + 2u) >> 1, 1);
            }
        }

        if (restoration == RESTART || used_memory() < (size >> 1)) {
            restart();
            return;
        }
        while (max_context->suffix) max_context = suffix(max_context);
        do {
            cut_off(max_context, 0);
            expand_text_area();
        } while (used_memory() > 3 * (size >> 2));
        glue_count = 0;
        order_fall = max_order;
    }

    Context* new_context() {
        if (hi_unit != lo_unit) return reinterpret_cast<Context*>(hi_unit -= UNIT);
        if (free_list[0] != 0) return static_cast<Context*>(remove_node(0));
        return static_cast<Context*>(alloc_units_rare(0));
    }

    // Makes the contexts that the found symbol leads to, from c's suffixes up; s1 is the
    // symbol already found in c's suffix, if any. nullptr when memory runs out.
    Context* create_successors(bool skip, Symbol* s1, Context* c) {
        const uint32_t up_branch = successor(found);
        Symbol* ps[16 + 1];
        unsigned count = 0;
        if (!skip) ps[count++] = found;

        const uint8_t sym = found->symbol;
        while (c->suffix) {
            c = suffix(c);
            Symbol* s;
            if (s1) {
                s = s1;
                s1 = nullptr;
            } else if (c->num_stats != 0) {
                for (s = stats(c); s->symbol != sym; ++s) {
                }
                if (s->freq < MAX_FREQ - 9) {
                    ++s->freq;
                    ++c->summ_freq;
                }
            } else {
                s = one_symbol(c);
                s->freq = static_cast<uint8_t>(s->freq + (!suffix(c)->num_stats & (s->freq < 24)));
            }
            const uint32_t next = successor(s);
            if (next != up_branch) {
                c = ctx(next);
                if (count == 0) return c;
                break;
            }
            ps[count++] = s;
        }

        const uint8_t new_sym = base[up_branch];
        const uint8_t flags = static_cast<uint8_t>(high_previous(sym) + high_symbol(new_sym));
        uint8_t new_freq;
        if (c->num_stats == 0) {
            new_freq = one_symbol(c)->freq;
        } else {
            Symbol* s = stats(c);
            while (s->symbol != new_sym) ++s;
            const uint32_t cf = s->freq - 1u;
            const uint32_t s0 = c->summ_freq - c->num_stats - cf;
            new_freq = static_cast<uint8_t>(1 + (2 * cf <= s0 ? (5 * cf > s0) : (cf + 2 * s0 - 3) / s0));
        }

        do {
            Context* c1 = new_context();
            if (!c1) return nullptr;
            c1->num_stats = 0;
            c1->flags = flags;
            Symbol* one = one_symbol(c1);
            one->symbol = new_sym;
            one->freq = new_freq;
            set_successor(one, up_branch + 1);
            c1->suffix = ref(c);
            set_successor(ps[--count], ref(c1));
            c = c1;
        } while (count != 0);
        return c;
    }

    // The found symbol has no successor: points it and its suffixes' copies at the text,
    // down to a suffix that has one.
    Context* reduce_order(Symbol* s1, Context* c) {
        Symbol* s = nullptr;
        Context* const start = c;
        const uint32_t up_branch = ref(text);
        const uint8_t sym = found->symbol;
        set_successor(found, up_branch);
        ++order_fall;
        for (;;) {
            if (s1) {
                c = suffix(c);
                s = s1;
                s1 = nullptr;
            } else {
                if (!c->suffix) return c;
                c = suffix(c);
                if (c->num_stats) {
                    s = stats(c);
                    while (s->symbol != sym) ++s;
                    if (s->freq < MAX_FREQ - 9) {
                        s->freq = static_cast<uint8_t>(s->freq + 2);
                        c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
                    }
                } else {
                    s = one_symbol(c);
                    s->freq = static_cast<uint8_t>(s->freq + (s->freq < 32));
                }
            }
            if (successor(s)) break;
            set_successor(s, up_branch);
            ++order_fall;
        }

        if (successor(s) <= up_branch) {
            Symbol* const kept = found;
            found = s;
            Context* made = create_successors(false, nullptr, c);
            set_successor(s, made ? ref(made) : 0);
            found = kept;
        }
        const uint32_t next = successor(s);
        if (order_fall == 1 && start == max_context) {
            set_successor(found, next);
            --text;
        }
        return next ? ctx(next) : nullptr;
    }

    void update_model() {
        uint32_t min_successor = successor(found);
        const unsigned found_freq = found->freq;
        const uint8_t found_sym = found->symbol;
        Symbol* s = nullptr;

        if (found_freq < MAX_FREQ / 4 && min_context->suffix != 0) {
            Context* c = suffix(min_context);
            if (c->num_stats == 0) {
                s = one_symbol(c);
                if (s->freq < 32) ++s->freq;
            } else {
                s = stats(c);
                if (s->symbol != found_sym) {
                    do ++s;
                    while (s->symbol != found_sym);
                    if (s[0].freq >= s[-1].freq) {
                        swap_symbols(&s[0], &s[-1]);
                        --s;
                    }
                }
                if (s->freq < MAX_FREQ - 9) {
                    s->freq = static_cast<uint8_t>(s->freq + 2);
                    c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
                }
            }
        }

        Context* c = max_context;
        if (order_fall == 0 && min_successor) {
            Context* made = create_successors(true, s, min_context);
            if (!made) {
                set_successor(found, 0);
                restore(c);
                return;
            }
            set_successor(found, ref(made));
            max_context = made;
            return;
        }

        *text++ = found_sym;
        uint32_t max_successor = ref(text);
        if (text >= units_start) {
            restore(c);
            return;
        }

        if (!min_successor) {
            Context* made = reduce_order(s, min_context);
            if (!made) {
                restore(c);
                return;
            }
            min_successor = ref(made);
        } else if (base + min_successor < units_start) {
            Context* made = create_successors(false, s, min_context);
            if (!made) {
                restore(c);
                return;
            }
            min_successor = ref(made);
        }

        if (--order_fall == 0) {
            max_successor = min_successor;
            text -= max_context != min_context;
        }

        const uint8_t flag = high_symbol(found_sym);
        const unsigned ns = min_context->num_stats;
        const unsigned s0 = min_context->summ_freq - ns - found_freq;

        for (; c != min_context; c = suffix(c)) {
            const unsigned ns1 = c->num_stats;
            if (ns1 != 0) {
                if (ns1 & 1) {
                    // An odd count fills its units: one symbol more needs one unit more.
                    const unsigned old_units = (ns1 + 1) >> 1;
                    const unsigned i = u2i(old_units);
                    if (i != u2i(old_units + 1)) {
                        void* to = alloc_units(i + 1);
                        if (!to) {
                            restore(c);
                            return;
                        }
                        void* from = stats(c);
                        copy_units(to, from, old_units);
                        insert_node(from, i);
                        c->stats = ref(to);
                    }
                }
                c->summ_freq = static_cast<uint16_t>(c->summ_freq + (3 * ns1 + 1 < ns));
            } else {
                auto* to = static_cast<Symbol*>(alloc_units(0));
                if (!to) {
                    restore(c);
                    return;
                }
                *to = *one_symbol(c);
                c->stats = ref(to);
                to->freq = to->freq < MAX_FREQ / 4 - 1 ? static_cast<uint8_t>(to->freq << 1) : MAX_FREQ - 4;
                c->summ_freq = static_cast<uint16_t>(to->freq + init_esc + (ns > 2));
            }
            uint32_t cf = 2 * found_freq * (c->summ_freq + 6u);
            const uint32_t sf = s0 + c->summ_freq;
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                c->summ_freq = static_cast<uint16_t>(c->summ_freq + 4);
            } else {
                cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
                c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
            }
            Symbol* added = stats(c) + ns1 + 1;
            set_successor(added, max_successor);
            added->symbol = found_sym;
            added->freq = static_cast<uint8_t>(cf);
            c->flags |= flag;
            c->num_stats = static_cast<uint8_t>(ns1 + 1);
        }
        max_context = min_context = ctx(min_successor);
    }

    // Halves the frequencies of min_context (found has just passed MAX_FREQ), keeping the
    // symbols sorted, and drops those that fall to 0.
    void rescale() {
        Symbol* const first = stats(min_context);
        Symbol* s = found;
        {
            const Symbol t = *s;
            for (; s != first; --s) s[0] = s[-1];
            *s = t;
        }
        unsigned esc_freq = min_context->summ_freq - s->freq;
        const unsigned adder = order_fall != 0;
        s->freq = static_cast<uint8_t>((s->freq + 4 + adder) >> 1);
        unsigned sum_freq = s->freq;
        unsigned i = min_context->num_stats;
        do {
            esc_freq -= (++s)->freq;
            s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
            sum_freq += s->freq;
            if (s[0].freq > s[-1].freq) {
                Symbol* s1 = s;
                const Symbol t = *s1;
                do s1[0] = s1[-1];
                while (--s1 != first && t.freq > s1[-1].freq);
                *s1 = t;
            }
        } while (--i);

        if (s->freq == 0) {
            const unsigned old_stats = min_context->num_stats;
            do ++i;
            while ((--s)->freq == 0);
            esc_freq += i;
            min_context->num_stats = static_cast<uint8_t>(old_stats - i);
            if (min_context->num_stats == 0) {
                Symbol t = *first;
                t.freq = static_cast<uint8_t>((2 * t.freq + esc_freq - 1) / esc_freq);
                if (t.freq > MAX_FREQ / 3) t.freq = MAX_FREQ / 3;
                insert_node(first, u2i((old_stats + 2) >> 1));
                min_context->flags = static_cast<uint8_t>((min_context->flags & HIGH_PREVIOUS) + high_symbol(t.symbol));
                found = one_symbol(min_context);
                *found = t;
                return;
            }
            const unsigned n0 = (old_stats + 2) >> 1;
            const unsigned n1 = (min_context->num_stats + 2u) >> 1;
            // Symbols drop out only where no escape is estimated (order_fall 0), so the
            // high-symbol flag is left as it was.
            if (n0 != n1) min_context->stats = ref(shrink_units(first, n0, n1));
        }
        min_context->summ_freq = static_cast<uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
        min_context->flags |= RESCALED;
        found = stats(min_context);
    }

    See* make_esc_freq(unsigned masked, uint32_t& esc_freq) {
        const unsigned ns = min_context->num_stats;
        if (ns == 0xFF) {
            esc_freq = 1;
            return &dummy_see;
        }
        See* e = see[tables.ns_to_index[ns + 2] - 3] + (min_context->summ_freq > 11 * (ns + 1)) +
                 2 * (2 * ns < suffix(min_context)->num_stats + masked) + min_context->flags;
        const unsigned r = e->summ >> e->shift;
        e->summ = static_cast<uint16_t>(e->summ - r);
        esc_freq = r + (r == 0);
        return e;
    }

    // The context the found symbol leads to is read next, after the updates of this one:
    // asked for first, its cache miss overlaps them.
    void prefetch_successor() const { __builtin_prefetch(base + successor(found)); }
    void prefetch_context(const Symbol* s) const { __builtin_prefetch(base + successor(s)); }
    // The symbols an escape to c or an update of c reads (nothing of use if c has one symbol).
    void prefetch_stats(const Context* c) const { __builtin_prefetch(base + c->stats); }

    void next_context() {
        Context* c = ctx(successor(found));
        if (order_fall == 0 && reinterpret_cast<unsigned char*>(c) >= units_start) {
            min_context = max_context = c;
        } else {
            update_model();
            min_context = max_context;
        }
    }

    // The most probable symbol of a context of several (its successor, like a binary
    // context's, was asked for when the context was read).
    void update_first() {
        prev_success = 2u * found->freq >= min_context->summ_freq;
        run_length += static_cast<int32_t>(prev_success);
        min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
        if ((found->freq = static_cast<uint8_t>(found->freq + 4)) > MAX_FREQ) rescale();
        next_context();
    }

    // Another symbol of the first context tried.
    void update_later() {
        prefetch_successor();
        Symbol* s = found;
        s->freq = static_cast<uint8_t>(s->freq + 4);
        min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
        if (s[0].freq > s[-1].freq) {
            swap_symbols(&s[0], &s[-1]);
            found = --s;
            if (s->freq > MAX_FREQ) rescale();
        }
        next_context();
    }

    void update_binary() {
        found->freq = static_cast<uint8_t>(found->freq + (found->freq < 196));
        prev_success = 1;
        ++run_length;
        next_context();
    }

    // A symbol found after escapes.
    void update_escaped() {
        prefetch_successor();
        min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
        if ((found->freq = static_cast<uint8_t>(found->freq + 4)) > MAX_FREQ) rescale();
        run_length = init_rl;
        update_model();
        min_context = max_context;
    }
};

struct PpmdState {
    MemoryGrant memory;  // the model's arena
    Model model;
    PackedInput* in = nullptr;
    const unsigned char* pos = nullptr;
    const unsigned char* end = nullptr;
    bool ran_out = false;  // a byte was wanted past the packed data's end
    uint32_t range = 0;
    uint32_t code = 0;
    uint32_t low = 0;
    bool ended = false;
    std::string damage;
    // 0xFF for the symbols still open after an escape, 0 for those it ruled out: a symbol's
    // frequency ANDed with its entry counts it only while open.
    uint8_t mask[256];
    unsigned char out[OUTPUT_PIECE];

    ~PpmdState() { std::free(model.base); }

    unsigned next_byte_slow() {
        in->pos = pos;
        if (refill(*in)) {
            pos = in->pos;
            end = in->end;
            return *pos++;
        }
        pos = end = in->pos;
        ran_out = true;
        return 0;
    }
    unsigned read_byte() { return pos != end ? *pos++ : next_byte_slow(); }

    // A total wider than the range is narrowed to it (as 7-Zip's coder does on both sides),
    // so the range never falls to 0.
    uint32_t clamp(uint32_t total) const { return total > range ? range : total; }
    uint32_t threshold(uint32_t total) {
        range /= total;
        return code / range;
    }

    void take(uint32_t start, uint32_t size) {
        start *= range;
        low += start;
        code -= start;
        range *= size;
        normalize();
    }

    void normalize() {
        for (;;) {
            if ((low ^ (low + range)) >= TOP) {
                if (range >= BOTTOM) break;
                range = (0 - low) & (BOTTOM - 1);
            }
            code = (code << 8) | read_byte();
            range <<= 8;
            low <<= 8;
        }
    }

    // The binary contexts' split of the range at bound: below it the context's symbol.
    void take_bit(uint32_t bound, bool below) {
        if (below) {
            range = bound;
        } else {
            low += bound;
            code -= bound;
            range = (range & ~(BIN_SCALE - 1)) - bound;
        }
        normalize();
    }

    // The next symbol, END at the stream's end mark, BAD on damage.
    static constexpr int END = -1;
    static constexpr int BAD = -2;

    int decode_symbol() {
        Model& m = model;
        Context* mc = m.min_context;
        // The suffix is read by a binary context's probability, by every escape and by most
        // updates: asked for now, its miss overlaps the decoding.
        __builtin_prefetch(m.base + mc->suffix);
        if (mc->num_stats != 0) {
            Symbol* s = m.stats(mc);
            m.prefetch_context(s);
            const uint32_t total = clamp(mc->summ_freq);
            range /= total;
            uint32_t hi = s->freq;
            // No division for the count: code / range < hi exactly when code < hi * range
            // (in 64 bits), and a multiplication is told sooner, which shortens every
            // mispredicted guess of the symbol.
            if (code < uint64_t{hi} * range) {
                range *= hi;
                normalize();
                m.found = s;
                const uint8_t sym = s->symbol;
                m.update_first();
                return sym;
            }
            m.prefetch_stats(m.suffix(mc));
            m.prev_success = 0;
            unsigned i = mc->num_stats;
            do {
                if (code < uint64_t{hi += (++s)->freq} * range) {
                    take(hi - s->freq, s->freq);
                    m.found = s;
                    const uint8_t sym = s->symbol;
                    m.update_later();
                    return sym;
                }
            } while (--i);
            if (code >= uint64_t{total} * range) return BAD;
            take(hi, total - hi);
            std::memset(mask, 0xFF, sizeof mask);
            for (Symbol* t = m.stats(mc); t <= s; ++t) mask[t->symbol] = 0;
        } else {
            Symbol* one = one_symbol(mc);
            m.prefetch_context(one);
            uint16_t& prob = m.bin_summ[tables.ns_to_index[one->freq - 1]]
                                       [tables.ns_to_bs_index[m.suffix(mc)->num_stats] + m.prev_success + mc->flags +
                                        ((m.run_length >> 26) & 0x20)];
            m.prefetch_stats(m.suffix(mc));
            // A bit of probability prob / BIN_SCALE: compared by a multiplication, where the
            // other contexts divide.
            const uint32_t bound = (range >> 14) * prob;
            if (code < bound) {
                take_bit(bound, true);
                prob = static_cast<uint16_t>(prob + (1 << INT_BITS) - ((prob + 32) >> 7));
                m.found = one;
                const uint8_t sym = one->symbol;
                m.update_binary();
                return sym;
            }
            take_bit(bound, false);
            prob = static_cast<uint16_t>(prob - ((prob + 32) >> 7));
            m.init_esc = EXP_ESCAPE[prob >> 10];
            std::memset(mask, 0xFF, sizeof mask);
            mask[one->symbol] = 0;
            m.prev_success = 0;
        }

        for (;;) {
            const unsigned masked = m.min_context->num_stats;
            do {
                ++m.order_fall;
                if (!m.min_context->suffix) return END;
                m.min_context = m.suffix(m.min_context);
            } while (m.min_context->num_stats == masked);
            mc = m.min_context;
            __builtin_prefetch(m.base + mc->suffix);

            Symbol* const first = m.stats(mc);
            Symbol* const past = first + mc->num_stats + 1;
            uint32_t hi = 0;
            for (const Symbol* s = first; s != past; ++s) hi += s->freq & mask[s->symbol];

            uint32_t freq_sum;
            See* e = m.make_esc_freq(masked, freq_sum);
            freq_sum += hi;
            const uint32_t total = clamp(freq_sum);
            const uint32_t count = threshold(total);
            if (count < hi) {
                Symbol* s = first;
                uint32_t left = count;
                for (;; ++s) {
                    const uint32_t f = s->freq & mask[s->symbol];
                    if (left < f) break;
                    left -= f;
                }
                take(count - left, s->freq);
                if (e->shift < PERIOD_BITS && --e->count == 0) {
                    e->summ = static_cast<uint16_t>(e->summ << 1);
                    e->count = static_cast<uint8_t>(3 << e->shift++);
                }
                m.found = s;
                const uint8_t sym = s->symbol;
                m.update_escaped();
                return sym;
            }
            if (count >= total) return BAD;
            take(hi, total - hi);
            e->summ = static_cast<uint16_t>(e->summ + freq_sum);
            for (const Symbol* s = first; s != past; ++s) mask[s->symbol] = 0;
        }
    }
};

const char* input_failure(const PackedInput& in) {
    return in.short_read ? "archive cannot be read to the member's end" : "packed data ends early";
}

bool fill(PpmdState& s, size_t& filled, std::string& damage) {
    if (s.ended) return true;
    size_t n = 0;
    while (n < OUTPUT_PIECE) {
        const int sym = s.decode_symbol();
        if (s.ran_out) {
            damage = input_failure(*s.in);
            break;
        }
        if (sym < 0) {
            if (sym == PpmdState::BAD) damage = "bad PPMd data";
            else if (s.code != 0) damage = "bad PPMd end";
            else s.ended = true;
            break;
        }
        s.out[n++] = static_cast<unsigned char>(sym);
    }
    s.in->pos = s.pos;
    filled = n;
    return damage.empty();
}

}  // namespace

bool open_zip_ppmd(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    if (in.pos == in.end) refill(in);
    if (in.end - in.pos < 2) {
        error = input_failure(in);
        return false;
    }
    const unsigned fields = in.pos[0] | in.pos[1] << 8;
    const unsigned order = (fields & 0x0F) + 1;
    const unsigned memory_mib = ((fields >> 4) & 0xFF) + 1;
    const unsigned restoration = fields >> 12;
    if (order < MIN_ORDER) {
        error = "bad PPMd header: order " + std::to_string(order);
        return false;
    }
    if (restoration > CUT_OFF) {
        error = "bad PPMd header: restoration method " + std::to_string(restoration);
        return false;
    }
    in.pos += 2;

    return open_state<PpmdState, next_by_filling<PpmdState, fill>>(d, error, [&](PpmdState& s, std::string& why) {
        s.in = &in;
        Model& m = s.model;
        m.size = memory_mib << 20;
        m.max_order = order;
        m.restoration = restoration;
        // Only the pages the model reaches are ever touched, so a large model costs what its
        // member makes of it.
        const size_t arena = TEXT_START + m.size;
        s.memory = take_decoder_memory(arena);
        void* p = nullptr;
        if (posix_memalign(&p, HUGE_PAGE, arena) != 0) {
            why = "out of memory";
            return false;
        }
        m.base = static_cast<unsigned char*>(p);
        // The model is read at random all over: on a member large enough to fill much of it,
        // huge pages spare most of the TLB misses. A small member touches only a few pages,
        // which huge ones would make costly to clear.
        if (!params.size_known || params.size >= HUGE_PAGE_MEMBER) madvise(p, arena, MADV_HUGEPAGE);
        std::memset(m.base, 0, TEXT_START);
        m.restart();

        s.pos = in.pos;
        s.end = in.end;
        s.range = 0xFFFFFFFF;
        for (int i = 0; i < 4; ++i) s.code = (s.code << 8) | s.read_byte();
        in.pos = s.pos;
        if (s.ran_out) {
            why = input_failure(in);
            return false;
        }
        if (s.code == 0xFFFFFFFF) {
            why = "bad PPMd data";
            return false;
        }
        return true;
    });
}

}  // namespace delvix::decode
