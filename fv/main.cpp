#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "lister/format_registry.h"
#include "lister/program_archive.h"
#include "platform/name_text.h"

// fv ARCHIVE          the listing; exit 0 complete, 3 usable but cut short by damage, 1 no archive
// fv -p ARCHIVE PATH  one member's bytes
// fv -t ARCHIVE       every member decoded and checked, one line each; with -z DEPTH those of
//                     the archives inside too, and with MEMBER paths only those members
// -p and -t share their statuses: 0 all OK, 2 a member damaged, 4 a member that cannot be
// decoded here (encrypted, unsupported method) and none damaged, 1 no archive or usage.

namespace {

using delvix::platform::printable_name;

constexpr int EXIT_NO_ARCHIVE = 1;
constexpr int EXIT_DAMAGED = 2;
constexpr int EXIT_CUT_SHORT = 3;  // the listing, of a usable archive that damage cut short
constexpr int EXIT_NOT_DECODABLE = 4;

// What -z reads below the archive, as delvix -z does: each archive inside held in memory up
// to NESTED_MEMORY_CAP, and the archives nested in one member of the archive decoding no
// more than NESTED_RATIO times the size of the archive it holds (and at least NESTED_FLOOR).
constexpr uint64_t NESTED_MEMORY_CAP = 64ull << 20;
constexpr uint64_t NESTED_RATIO = 2048;
constexpr uint64_t NESTED_FLOOR = 1ull << 20;
constexpr unsigned MAX_DEPTH = 16;
// As much as decides whether a member's bytes are an archive to hold.
constexpr size_t HEAD_BYTES = 64 * 1024;

// The name it was started by: installed, the lister is delvix-fv.
std::string program_name(const char* argv0) {
    std::string name = argv0 ? argv0 : "fv";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name.empty() ? "fv" : name;
}

std::string usage(const std::string& name) {
    return "usage: " + name + " ARCHIVE            list the members\n"
           "       " + name + " -p ARCHIVE MEMBER  print one member (its path as listed)\n"
           "       " + name + " -t [-z DEPTH] ARCHIVE [MEMBER]...  test every member, or those named\n"
           "       " + name + " -z DEPTH ARCHIVE   list the members, and those of the archives inside, DEPTH levels down\n";
}

// The path as the listing shows it or as delvix reports it: either separator counts.
std::string with_slashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

bool write_all(const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct Archive {
    int fd = -1;
    uint64_t size = 0;
    delvix::lister::ArchiveContents contents;
};

bool open_archive(const char* path, Archive& archive) {
    archive.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (archive.fd < 0 || fstat(archive.fd, &st) != 0) {
        std::fprintf(stderr, "fv: %s: cannot open: %s\n", path, std::strerror(errno));
        return false;
    }
    archive.size = static_cast<uint64_t>(st.st_size);
    archive.contents = delvix::lister::read_archive_fd(archive.fd);
    if (archive.contents.format == delvix::lister::ArchiveFormat::none) {
        std::fprintf(stderr, "fv: %s: %s\n", path, archive.contents.error.c_str());
        return false;
    }
    delvix::decode::apply_method_table(archive.contents);
    return true;
}

namespace lister = delvix::lister;
namespace decode = delvix::decode;

// Where the members of an archive are read from: its file, or its bytes held in memory.
struct Source {
    int fd = -1;
    uint64_t size = 0;
    std::string_view memory;
};

void open_in(decode::MemberReader& reader, const Source& source, lister::ArchiveFormat format,
             const lister::Member& member) {
    if (source.fd >= 0) decode::open_member(reader, source.fd, source.size, format, member);
    else decode::open_member_in_memory(reader, source.memory, format, member);
}

// Whether a member of this name whose bytes begin with head is opened by -z: an archive of
// the six formats, or a DOS program that may hold one.
bool may_open(std::string_view name, std::string_view head) {
    return lister::starts_like_archive(head) || lister::may_hold_archive(name, head);
}

// The archive held in bytes (a member of this name), read; false when there is none. Its
// members are read from at, the bytes from where the archive begins.
bool open_inner(std::string_view bytes, std::string_view name, lister::ArchiveContents& contents,
                std::string_view& at) {
    if (lister::starts_like_archive(bytes)) {
        contents = lister::read_archive(bytes);
        at = bytes;
    } else if (lister::may_hold_archive(name, bytes)) {
        lister::ProgramArchive program = lister::read_program_archive(bytes, true);
        contents = std::move(program.contents);
        at = bytes.substr(static_cast<size_t>(program.base));
    } else {
        return false;
    }
    if (contents.format == lister::ArchiveFormat::none) return false;
    decode::apply_method_table(contents);
    return true;
}

// The member of contents whose path, as listed, is wanted (with '/' between directories).
lister::MemberTable::const_iterator find_member(const lister::ArchiveContents& contents, const std::string& wanted) {
    auto at = contents.members.begin();
    while (at != contents.members.end() && with_slashes(full_path(*at)) != wanted) ++at;
    return at;
}

// A member named by its path through the levels, joined by '>' as delvix -z and fv -z name
// it: each archive on the way held in memory, up to NESTED_MEMORY_CAP.
struct Reached {
    lister::ArchiveContents contents;  // the archive that holds the member
    Source source;
    size_t index = 0;
    lister::Member member;
    std::string path;  // as fv -t shows it
    unsigned level = 0;
    std::vector<std::string> held;  // the archives on the way
};

// Reaches the member; else returns the exit status, the reason on the error stream.
int reach_member(const char* archive_path, const char* wanted, Archive& archive, Reached& r) {
    const auto fail = [&](const std::string& why, int status) {
        std::fprintf(stderr, "fv: %s: %s: %s\n", archive_path, printable_name(wanted).c_str(), why.c_str());
        return status;
    };
    r.contents = std::move(archive.contents);
    r.source = {archive.fd, archive.size, {}};
    // A name that holds '>' itself is that member's.
    auto whole = find_member(r.contents, with_slashes(wanted));
    std::vector<std::string> parts;
    if (whole != r.contents.members.end()) {
        parts.push_back(with_slashes(wanted));
    } else {
        const std::string all = with_slashes(wanted);
        for (size_t start = 0;;) {
            const size_t end = all.find('>', start);
            parts.push_back(all.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (size_t level = 0;; ++level) {
        auto at = find_member(r.contents, parts[level]);
        if (at == r.contents.members.end()) return fail("no such member", EXIT_NO_ARCHIVE);
        r.index = at.index();
        r.member = *at;
        if (level > 0) r.path += '>';
        r.path += full_path(r.member);
        r.level = static_cast<unsigned>(level);
        if (level + 1 == parts.size()) return 0;
        std::string reason;
        if (!decode::member_decodable(r.contents.format, r.member, &reason)) return fail(reason, EXIT_NOT_DECODABLE);
        if (lister::overlaps_another(r.contents, r.index))
            return fail(std::string(lister::OVERLAP_REASON), EXIT_DAMAGED);
        decode::MemberReader reader;
        open_in(reader, r.source, r.contents.format, r.member);
        std::string next;
        decode::Piece piece;
        bool too_large = false;
        while (!too_large && decode::read_member(reader, piece)) {
            if (next.size() + piece.size > NESTED_MEMORY_CAP) too_large = true;
            else next.append(reinterpret_cast<const char*>(piece.data), piece.size);
        }
        decode::close_member(reader);
        if (too_large) return fail("not expanded: nested archives are held in memory up to 64 MiB", EXIT_NO_ARCHIVE);
        if (!reader.failure.empty()) return fail(reader.failure, EXIT_DAMAGED);
        r.held.push_back(std::move(next));
        std::string_view inner;
        lister::ArchiveContents contents;
        if (!open_inner(r.held.back(), r.member.name, contents, inner)) {
            if (contents.error.empty()) contents = lister::read_archive(r.held.back());
            return fail(parts[level] + ": " + contents.error, EXIT_NO_ARCHIVE);
        }
        r.contents = std::move(contents);
        r.source = {-1, inner.size(), inner};
    }
}

int print_member(const char* path, const char* wanted) {
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    Reached r;
    if (int status = reach_member(path, wanted, archive, r)) return status;
    const auto fail = [&](const std::string& why, int status) {
        std::fprintf(stderr, "fv: %s: %s: %s\n", path, printable_name(wanted).c_str(), why.c_str());
        return status;
    };
    std::string reason;
    if (!decode::member_decodable(r.contents.format, r.member, &reason)) return fail(reason, EXIT_NOT_DECODABLE);
    if (lister::overlaps_another(r.contents, r.index)) return fail(std::string(lister::OVERLAP_REASON), EXIT_DAMAGED);
    decode::MemberReader reader;
    open_in(reader, r.source, r.contents.format, r.member);
    decode::Piece piece;
    bool written = true;
    while (written && decode::read_member(reader, piece)) written = write_all(piece.data, piece.size);
    decode::close_member(reader);
    if (!written) return fail("cannot write the member", EXIT_DAMAGED);
    if (!reader.failure.empty()) return fail(reader.failure, EXIT_DAMAGED);
    return 0;
}

// fv -t: a line a member, written as it comes (the report of millions of members is never
// held), and what the exit status is made of.
struct Tester {
    unsigned depth = 0;
    bool written = true;
    bool damaged = false;
    bool undecodable = false;
    // The bound on what the archives nested in one member of the file decode.
    std::string top;
    uint64_t budget = 0;
    uint64_t budget_limit = 0;
};

void put(Tester& t, const std::string& line) {
    t.written = t.written && std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
}

void test_archive(Tester& t, const lister::ArchiveContents& contents, const Source& source, const std::string& prefix,
                  unsigned level);

// Tests one member of contents (path: as shown, through the levels) and, above the depth,
// the members of the archive it holds.
void test_member(Tester& t, const lister::ArchiveContents& contents, const Source& source, size_t index,
                 const lister::Member& member, const std::string& path, unsigned level) {
    std::string reason;
    const bool decodable = decode::member_decodable(contents.format, member, &reason);
    // A member whose data is another's is not decoded again: that is how one block of
    // data is made to cost as much as thousands.
    const bool overlaps = decodable && lister::overlaps_another(contents, index);
    if (!decodable || overlaps) {
        put(t, "FAILED " + printable_name(path) + ": " + (overlaps ? std::string(lister::OVERLAP_REASON) : reason) + "\n");
        (overlaps ? t.damaged : t.undecodable) = true;
        return;
    }
    decode::MemberReader reader;
    open_in(reader, source, contents.format, member);
    bool holding = level < t.depth, decided = false, too_large = false, over_budget = false, archive_like = false;
    std::string held;
    decode::Piece piece;
    while (decode::read_member(reader, piece)) {
        if (level > 0) {
            if (piece.size > t.budget) {
                over_budget = true;
                break;
            }
            t.budget -= piece.size;
        }
        if (!holding) continue;
        if (held.size() + piece.size > NESTED_MEMORY_CAP) {
            too_large = true;
            holding = false;
            std::string().swap(held);
            continue;
        }
        held.append(reinterpret_cast<const char*>(piece.data), piece.size);
        // Only an archive is held past its first bytes.
        if (!decided && held.size() >= HEAD_BYTES) {
            decided = true;
            archive_like = may_open(member.name, std::string_view(held).substr(0, HEAD_BYTES));
            holding = archive_like;
            if (!holding) std::string().swap(held);
        }
    }
    decode::close_member(reader);
    if (over_budget) {
        put(t, "FAILED " + printable_name(path) + ": not expanded: the archives nested in " + printable_name(t.top) +
                   " decoded more than " + std::to_string(t.budget_limit) + " bytes\n");
        t.undecodable = true;
        return;
    }
    const bool ok = reader.failure.empty();
    put(t, (ok ? "OK     " : "FAILED ") + printable_name(path) + (ok ? "" : ": " + reader.failure) + "\n");
    if (!ok) {
        t.damaged = true;
        return;
    }
    if (too_large && archive_like) {
        put(t, "FAILED " + printable_name(path) + " (archive): not expanded: nested archives are held in memory up to " +
                   std::to_string(NESTED_MEMORY_CAP >> 20) + " MiB\n");
        t.undecodable = true;
        return;
    }
    lister::ArchiveContents inner;
    std::string_view at;
    if (!holding || !open_inner(held, member.name, inner, at)) return;
    if (level == 0) {
        t.top = path;
        t.budget = t.budget_limit = std::max(NESTED_FLOOR, NESTED_RATIO * held.size());
    }
    test_archive(t, inner, Source{-1, at.size(), at}, path, level + 1);
}

// Every member of an archive at level (its path prefix, empty for the file), then the damage
// that cut its listing short.
void test_archive(Tester& t, const lister::ArchiveContents& contents, const Source& source, const std::string& prefix,
                  unsigned level) {
    for (auto at = contents.members.begin(); t.written && at != contents.members.end(); ++at) {
        const std::string own = full_path(*at);
        test_member(t, contents, source, at.index(), *at, prefix.empty() ? own : prefix + ">" + own, level);
    }
    if (!contents.complete) {
        put(t, "FAILED " + (prefix.empty() ? "" : printable_name(prefix) + " ") + "(archive): " + contents.damage + "\n");
        t.damaged = true;
    }
}

int parse_depth(const char* depth_text, unsigned& depth) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(depth_text, &end, 10);
    if (!*depth_text || *end || errno || value > MAX_DEPTH || *depth_text < '0' || *depth_text > '9') {
        std::fprintf(stderr, "fv: -z takes a whole number from 0 to %u\n", MAX_DEPTH);
        return EXIT_NO_ARCHIVE;
    }
    depth = static_cast<unsigned>(value);
    return 0;
}

// fv -t [-z DEPTH] ARCHIVE [MEMBER]...: every member, or each member named (its path
// through the levels as -p takes it), and with DEPTH the members of the archives inside,
// that many levels below the one tested.
int test_members(int argc, char** argv) {
    int i = 2;
    Tester t;
    if (i < argc && std::strcmp(argv[i], "-z") == 0) {
        if (i + 1 >= argc) return EXIT_NO_ARCHIVE;
        if (parse_depth(argv[i + 1], t.depth) != 0) return EXIT_NO_ARCHIVE;
        i += 2;
    }
    if (i >= argc) return EXIT_NO_ARCHIVE;
    const char* path = argv[i++];
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    bool missing = false;
    if (i == argc) {
        test_archive(t, archive.contents, Source{archive.fd, archive.size, {}}, "", 0);
    } else {
        for (; i < argc && t.written; ++i) {
            Archive again{archive.fd, archive.size, archive.contents};
            Reached r;
            if (reach_member(path, argv[i], again, r) != 0) {
                missing = true;
                continue;
            }
            // The depth counts from the member named.
            const unsigned depth = t.depth;
            t.depth += r.level;
            if (r.level > 0) {
                t.top = r.path.substr(0, r.path.find('>'));
                t.budget = t.budget_limit = std::max(NESTED_FLOOR, NESTED_RATIO * r.held.front().size());
            }
            test_member(t, r.contents, r.source, r.index, r.member, r.path, r.level);
            t.depth = depth;
        }
    }
    const int status = missing ? EXIT_NO_ARCHIVE : t.damaged ? EXIT_DAMAGED : t.undecodable ? EXIT_NOT_DECODABLE : 0;
    if (!t.written || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "fv: cannot write the report\n");
        return EXIT_NO_ARCHIVE;
    }
    return status;
}

int exit_status(delvix::lister::ListingOutcome outcome) {
    switch (outcome) {
        case delvix::lister::ListingOutcome::complete: return 0;
        case delvix::lister::ListingOutcome::cut_short: return EXIT_CUT_SHORT;
        case delvix::lister::ListingOutcome::no_archive: break;
    }
    return EXIT_NO_ARCHIVE;
}

int list(const char* path) {
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    std::string error;
    const delvix::lister::ListingOutcome outcome = delvix::lister::listing_outcome(archive.contents, path, error);
    // A line at a time: the listing of millions of members is never held.
    std::string line = delvix::lister::listing_header(archive.contents, path);
    bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    delvix::lister::ListingEntries entries;
    delvix::lister::ListingEntry entry;
    delvix::lister::start_entries(entries, archive.contents);
    while (written && delvix::lister::next_entry(entries, entry)) {
        line.clear();
        delvix::lister::append_entry_line(line, entry);
        written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    }
    const std::string_view footer = delvix::lister::listing_footer();
    written = written && std::fwrite(footer.data(), 1, footer.size(), stdout) == footer.size();
    if (!written || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "fv: cannot write the listing\n");
        return EXIT_NO_ARCHIVE;
    }
    if (!error.empty()) std::fprintf(stderr, "fv: %s\n", error.c_str());
    return exit_status(outcome);
}

// What -z lists below the archive: the archives its members hold (a member whose header
// says more than NESTED_MEMORY_CAP is never decoded), all of them together decoding no more
// than NESTED_RATIO times the archive's size.

struct NestedListing {
    unsigned depth;
    uint64_t budget;
    bool written = true;
    bool damaged = false;  // a listing below was cut short, or a nested member could not be read
};

bool put(NestedListing& l, const std::string& text) {
    l.written = l.written && std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return l.written;
}

// Lists the archives that the members of contents (read from fd, or from memory when fd is
// -1) hold, the nested ones under display paths joined by '>'.
void list_nested(NestedListing& l, const delvix::lister::ArchiveContents& contents, int fd, uint64_t size,
                 std::string_view memory, const std::string& display_path, unsigned level) {
    if (level >= l.depth) return;
    for (const delvix::lister::Member& member : contents.members) {
        if (!l.written || !member.decodable || member.encrypted) continue;
        if (member.size_known && member.size > NESTED_MEMORY_CAP) continue;
        delvix::decode::MemberReader reader;
        if (fd >= 0) delvix::decode::open_member(reader, fd, size, contents.format, member);
        else delvix::decode::open_member_in_memory(reader, memory, contents.format, member);
        std::string bytes;
        delvix::decode::Piece piece;
        bool too_much = false;
        while (delvix::decode::read_member(reader, piece)) {
            if (piece.size > l.budget || bytes.size() + piece.size > NESTED_MEMORY_CAP) {
                too_much = true;
                break;
            }
            l.budget -= piece.size;
            bytes.append(reinterpret_cast<const char*>(piece.data), piece.size);
            // Only an archive is held past its first bytes.
            if (bytes.size() >= HEAD_BYTES && bytes.size() - piece.size < HEAD_BYTES &&
                !may_open(member.name, std::string_view(bytes).substr(0, HEAD_BYTES)))
                break;
        }
        delvix::decode::close_member(reader);
        std::string own = delvix::lister::full_path(member);
        std::replace(own.begin(), own.end(), '/', '\\');
        const std::string inner_path = display_path + ">" + own;
        if (too_much) {
            std::fprintf(stderr, "fv: %s: not expanded: past the bound on nested bytes\n", inner_path.c_str());
            l.damaged = true;
            continue;
        }
        delvix::lister::ArchiveContents inner;
        std::string_view at;
        if (!reader.done || !reader.failure.empty() || !open_inner(bytes, member.name, inner, at)) continue;
        std::string error;
        if (delvix::lister::listing_outcome(inner, inner_path, error) != delvix::lister::ListingOutcome::complete)
            l.damaged = true;
        std::string text(1, '\n');
        text += delvix::lister::format_listing(inner, inner_path);
        if (!put(l, text)) return;
        if (!error.empty()) std::fprintf(stderr, "fv: %s\n", error.c_str());
        list_nested(l, inner, -1, at.size(), at, inner_path, level + 1);
    }
}

int list_with_depth(const char* depth_text, const char* path) {
    char* end = nullptr;
    errno = 0;
    const unsigned long depth = std::strtoul(depth_text, &end, 10);
    if (!*depth_text || *end || errno || depth > MAX_DEPTH || *depth_text < '0' || *depth_text > '9') {
        std::fprintf(stderr, "fv: -z takes a whole number from 0 to %u\n", MAX_DEPTH);
        return EXIT_NO_ARCHIVE;
    }
    const int status = list(path);
    if (status == EXIT_NO_ARCHIVE || depth == 0) return status;
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    NestedListing l{static_cast<unsigned>(depth), std::max(NESTED_FLOOR, NESTED_RATIO * archive.size)};
    list_nested(l, archive.contents, archive.fd, archive.size, {}, path, 0);
    if (!l.written || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "fv: cannot write the listing\n");
        return EXIT_NO_ARCHIVE;
    }
    return l.damaged ? EXIT_CUT_SHORT : status;
}

}  // namespace

// An allocation that fails ends fv with a line that says so, never an abort: what was
// written stays whole (a listing of millions of members under a memory limit).
[[noreturn]] void out_of_memory() {
    std::fflush(stdout);
    static const char MESSAGE[] = "fv: out of memory\n";
    ssize_t ignored = write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
    (void)ignored;
    _exit(EXIT_NO_ARCHIVE);
}

int main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage(name).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : EXIT_NO_ARCHIVE;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (delvix) %s\n", name.c_str(), DELVIX_VERSION);
        return std::fflush(stdout) == 0 ? 0 : EXIT_NO_ARCHIVE;
    }
    if (argc == 2 && argv[1][0] != '-') return list(argv[1]);
    if (argc == 3 && std::strcmp(argv[1], "--") == 0) return list(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "-t") == 0) {
        const int status = test_members(argc, argv);
        if (status == EXIT_NO_ARCHIVE && (argc < 3 + (std::strcmp(argv[2], "-z") == 0 ? 2 : 0)))
            std::fputs(usage(name).c_str(), stderr);
        return status;
    }
    if (argc == 4 && std::strcmp(argv[1], "-p") == 0) return print_member(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "-z") == 0) return list_with_depth(argv[2], argv[3]);
    std::fputs(usage(name).c_str(), stderr);
    return EXIT_NO_ARCHIVE;
}
