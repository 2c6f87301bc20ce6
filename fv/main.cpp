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
#include "platform/name_text.h"

// fv ARCHIVE          the listing; exit 0 complete, 3 usable but cut short by damage, 1 no archive
// fv -p ARCHIVE PATH  one member's bytes
// fv -t ARCHIVE       every member decoded and checked, one line each
// -p and -t share their statuses: 0 all OK, 2 a member damaged, 4 a member that cannot be
// decoded here (encrypted, unsupported method) and none damaged, 1 no archive or usage.

namespace {

using delvix::platform::printable_name;

constexpr int EXIT_NO_ARCHIVE = 1;
constexpr int EXIT_DAMAGED = 2;
constexpr int EXIT_CUT_SHORT = 3;  // the listing, of a usable archive that damage cut short
constexpr int EXIT_NOT_DECODABLE = 4;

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
           "       " + name + " -t ARCHIVE         test every member\n"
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

// Decodes one member to its end; sends its bytes to stdout when print is set.
bool decode_member(const Archive& archive, const delvix::lister::Member& member, bool print, std::string& failure) {
    delvix::decode::MemberReader reader;
    delvix::decode::open_member(reader, archive.fd, archive.size, archive.contents.format, member);
    delvix::decode::Piece piece;
    while (delvix::decode::read_member(reader, piece)) {
        if (print && !write_all(piece.data, piece.size)) {
            delvix::decode::close_member(reader);
            failure = "cannot write the member";
            return false;
        }
    }
    delvix::decode::close_member(reader);
    failure = reader.failure;
    return failure.empty();
}

// A member of an archive inside the archive, its path through the levels joined by '>' as
// delvix -z and fv -z name it: each archive on the way held in memory, up to 64 MiB.
int print_nested(const char* path, const char* wanted) {
    constexpr uint64_t HELD_AT_MOST = 64ull << 20;
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    std::vector<std::string> parts;
    const std::string whole = with_slashes(wanted);
    for (size_t start = 0;;) {
        const size_t end = whole.find('>', start);
        parts.push_back(whole.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    delvix::lister::ArchiveContents contents = std::move(archive.contents);
    std::string held;  // the archive the next member is read from, once below the file
    const auto fail = [&](const std::string& why, int status) {
        std::fprintf(stderr, "fv: %s: %s: %s\n", path, printable_name(wanted).c_str(), why.c_str());
        return status;
    };
    for (size_t level = 0; level < parts.size(); ++level) {
        auto at = contents.members.begin();
        while (at != contents.members.end() && with_slashes(full_path(*at)) != parts[level]) ++at;
        if (at == contents.members.end()) return fail("no such member", EXIT_NO_ARCHIVE);
        const delvix::lister::Member member = *at;
        std::string reason;
        if (!delvix::decode::member_decodable(contents.format, member, &reason)) return fail(reason, EXIT_NOT_DECODABLE);
        if (delvix::lister::overlaps_another(contents, at.index()))
            return fail(std::string(delvix::lister::OVERLAP_REASON), EXIT_DAMAGED);
        delvix::decode::MemberReader reader;
        if (level == 0) delvix::decode::open_member(reader, archive.fd, archive.size, contents.format, member);
        else delvix::decode::open_member_in_memory(reader, held, contents.format, member);
        const bool last = level + 1 == parts.size();
        std::string next;
        delvix::decode::Piece piece;
        bool written = true, too_large = false;
        while (written && !too_large && delvix::decode::read_member(reader, piece)) {
            if (last) written = write_all(piece.data, piece.size);
            else if (next.size() + piece.size > HELD_AT_MOST) too_large = true;
            else next.append(reinterpret_cast<const char*>(piece.data), piece.size);
        }
        delvix::decode::close_member(reader);
        if (!written) return fail("cannot write the member", EXIT_DAMAGED);
        if (too_large) return fail("not expanded: nested archives are held in memory up to 64 MiB", EXIT_NO_ARCHIVE);
        if (!reader.failure.empty()) return fail(reader.failure, EXIT_DAMAGED);
        if (last) return 0;
        contents = delvix::lister::read_archive(next);
        if (contents.format == delvix::lister::ArchiveFormat::none)
            return fail(parts[level] + ": " + contents.error, EXIT_NO_ARCHIVE);
        delvix::decode::apply_method_table(contents);
        held = std::move(next);
    }
    return EXIT_NO_ARCHIVE;
}

int print_member(const char* path, const char* wanted) {
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    const std::string target = with_slashes(wanted);
    for (auto at = archive.contents.members.begin(); at != archive.contents.members.end(); ++at) {
        const delvix::lister::Member& member = *at;
        if (with_slashes(full_path(member)) != target) continue;
        std::string reason;
        if (!delvix::decode::member_decodable(archive.contents.format, member, &reason)) {
            std::fprintf(stderr, "fv: %s: %s: %s\n", path, printable_name(wanted).c_str(), reason.c_str());
            return EXIT_NOT_DECODABLE;
        }
        std::string failure;
        if (delvix::lister::overlaps_another(archive.contents, at.index())) failure = delvix::lister::OVERLAP_REASON;
        else if (decode_member(archive, member, true, failure)) return 0;
        std::fprintf(stderr, "fv: %s: %s: %s\n", path, printable_name(wanted).c_str(), failure.c_str());
        return EXIT_DAMAGED;
    }
    if (std::strchr(wanted, '>')) return print_nested(path, wanted);
    std::fprintf(stderr, "fv: %s: %s: no such member\n", path, printable_name(wanted).c_str());
    return EXIT_NO_ARCHIVE;
}

int test_members(const char* path) {
    Archive archive;
    if (!open_archive(path, archive)) return EXIT_NO_ARCHIVE;
    bool damaged = false, undecodable = false;
    bool written = true;
    // A line a member, written as it comes: the report of millions of members is never held.
    auto put = [&written](const std::string& line) {
        written = written && std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    };
    for (auto at = archive.contents.members.begin(); at != archive.contents.members.end(); ++at) {
        const delvix::lister::Member& member = *at;
        std::string reason;
        const bool decodable = delvix::decode::member_decodable(archive.contents.format, member, &reason);
        // A member whose data is another's is not decoded again: that is how one block of
        // data is made to cost as much as thousands.
        const bool overlaps = decodable && delvix::lister::overlaps_another(archive.contents, at.index());
        if (overlaps) reason = delvix::lister::OVERLAP_REASON;
        const bool ok = decodable && !overlaps && decode_member(archive, member, false, reason);
        put((ok ? "OK     " : "FAILED ") + printable_name(full_path(member)) + (ok ? "" : ": " + reason) + "\n");
        if (!decodable) undecodable = true;
        else if (!ok) damaged = true;
    }
    if (!archive.contents.complete) {
        put("FAILED (archive): " + archive.contents.damage + "\n");
        damaged = true;
    }
    const int status = damaged ? EXIT_DAMAGED : undecodable ? EXIT_NOT_DECODABLE : 0;
    if (!written || std::fflush(stdout) != 0) {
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

// What -z lists below the archive: the archives its members hold, each held in memory up to
// this much (a member whose header says more is never decoded), and all of them together
// decoding no more than NESTED_RATIO times the archive's size (and at least NESTED_FLOOR), as
// delvix -z reads them.
constexpr uint64_t NESTED_MEMORY_CAP = 64ull << 20;
constexpr uint64_t NESTED_RATIO = 2048;
constexpr uint64_t NESTED_FLOOR = 1ull << 20;
constexpr unsigned MAX_DEPTH = 16;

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
            if (bytes.size() >= 64 * 1024 && bytes.size() - piece.size < 64 * 1024 &&
                !delvix::lister::starts_like_archive(bytes))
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
        if (!reader.done || !reader.failure.empty() || !delvix::lister::starts_like_archive(bytes)) continue;
        delvix::lister::ArchiveContents inner = delvix::lister::read_archive(bytes);
        if (inner.format == delvix::lister::ArchiveFormat::none) continue;
        delvix::decode::apply_method_table(inner);
        std::string error;
        if (delvix::lister::listing_outcome(inner, inner_path, error) != delvix::lister::ListingOutcome::complete)
            l.damaged = true;
        if (!put(l, "\n" + delvix::lister::format_listing(inner, inner_path))) return;
        if (!error.empty()) std::fprintf(stderr, "fv: %s\n", error.c_str());
        list_nested(l, inner, -1, bytes.size(), bytes, inner_path, level + 1);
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
    if (argc == 3 && std::strcmp(argv[1], "-t") == 0) return test_members(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "-p") == 0) return print_member(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "-z") == 0) return list_with_depth(argv[2], argv[3]);
    std::fputs(usage(name).c_str(), stderr);
    return EXIT_NO_ARCHIVE;
}
