// How a decoder's state is made, run out of memory and freed, and who closes a decoder.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "decode/member_reader.h"
#include "decode/method_decoder.h"
#include "lister/archive_listing.h"

namespace {

using namespace delvix::decode;

int alive = 0;  // states made and not yet freed

struct CountedState {
    bool fail_next = false;
    CountedState() { ++alive; }
    ~CountedState() { --alive; }
};

Step counted_next(void* state, Piece& piece, std::string&) {
    if (static_cast<CountedState*>(state)->fail_next) throw std::bad_alloc();
    static const unsigned char byte = 'x';
    piece = Piece{&byte, 1};
    return Step::more;
}

TEST(DecoderState, MadeFreedAndOutOfMemory) {
    const struct {
        const char* what;
        int setup;  // 0 accepts, 1 refuses, 2 runs out of memory
        bool opened;
        const char* error;
    } cases[] = {
        {"accepted", 0, true, ""},
        {"refused", 1, false, "bad header"},
        {"out of memory at open", 2, false, "out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alive = 0;
        {
            MethodDecoder d;
            std::string error;
            const bool opened = open_state<CountedState, counted_next>(d, error, [&](CountedState&, std::string& why) {
                if (c.setup == 2) throw std::bad_alloc();
                if (c.setup == 1) why = "bad header";
                return c.setup == 0;
            });
            EXPECT_EQ(opened, c.opened);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(d.state != nullptr, c.opened);
            EXPECT_EQ(alive, c.opened ? 1 : 0);
            if (opened) {
                Piece piece;
                EXPECT_EQ(decoder_next(d, piece, error), Step::more);
                static_cast<CountedState*>(d.state)->fail_next = true;
                EXPECT_EQ(decoder_next(d, piece, error), Step::failed);
                EXPECT_EQ(error, "out of memory");
                EXPECT_EQ(piece.size, 0u);
                close_decoder(d);
                close_decoder(d);  // twice is harmless
                EXPECT_EQ(alive, 0);
                const bool again = open_state<CountedState, counted_next>(d, error, [](CountedState&, std::string&) {
                    return true;
                });
                EXPECT_TRUE(again);
                MethodDecoder moved = std::move(d);
                EXPECT_EQ(d.state, nullptr);
                EXPECT_EQ(alive, 1);
            }
        }
        EXPECT_EQ(alive, 0);  // the decoder going out of scope closed it
    }
}

// A member reader left open closes its decoder when it goes, and a reader reused for the
// next member closes the one before.
TEST(DecoderState, MemberReaderClosesItself) {
    const std::string archive = [] {
        std::string path = std::string(TESTS_DIR) + "/lister_fixtures/nested.zip";
        FILE* f = std::fopen(path.c_str(), "rb");
        std::string bytes;
        char buffer[4096];
        for (size_t n; f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        if (f) std::fclose(f);
        return bytes;
    }();
    const delvix::lister::ArchiveContents c = delvix::lister::read_archive(archive);
    ASSERT_GE(c.members.size(), 2u);
    MemberReader reader;
    ASSERT_TRUE(open_member_in_memory(reader, archive, c.format, c.members[1]));
    Piece piece;
    ASSERT_TRUE(read_member(reader, piece));
    ASSERT_TRUE(open_member_in_memory(reader, archive, c.format, c.members[0]));
    std::string out;
    while (read_member(reader, piece)) out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    EXPECT_EQ(reader.failure, "");
    EXPECT_EQ(out.size(), c.members[0].size);
    close_member(reader);
    close_member(reader);
    ASSERT_TRUE(open_member_in_memory(reader, archive, c.format, c.members[1]));
    // Left open: the sanitizers and valgrind see a leak if the reader does not close it.
}

}  // namespace
