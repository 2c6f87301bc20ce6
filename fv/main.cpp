#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "lister/format_registry.h"
#include "lister/program_archive.h"
#include "platform/name_text.h"
#include "search/nested_container.h"
#include "search/text_scanner.h"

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

// say: whether a file that holds no archive is named on the error stream.
bool open_archive(const char* path, Archive& archive, bool say = true) {
    archive.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (archive.fd < 0 || fstat(archive.fd, &st) != 0) {
        std::fprintf(stderr, "fv: %s: cannot open: %s\n", path, std::strerror(errno));
        return false;
    }
    archive.size = static_cast<uint64_t>(st.st_size);
    archive.contents = delvix::lister::read_archive_fd(archive.fd);
    if (archive.contents.format == delvix::lister::ArchiveFormat::none) {
        if (say) std::fprintf(stderr, "fv: %s: %s\n", path, archive.contents.error.c_str());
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

namespace search = delvix::search;

// Whether held bytes are a container (tar, cpio, ISO 9660, 7z, a compression...) rather than
// an archive of the six formats, which is looked for first, as delvix -z does.
bool is_container(std::string_view bytes) {
    return !lister::starts_like_archive(bytes) && search::starts_like_container(bytes);
}

// Whether a file of this name whose bytes begin with head is opened by -z.
bool may_open_any(std::string_view name, std::string_view head) {
    return may_open(name, head) || search::starts_like_container(head);
}

// The name of a file alone, from its path in a container or through the levels.
std::string_view own_name(std::string_view path) { return path.substr(path.find_last_of("/\\>") + 1); }

// The one file of a single-file compression is named as delvix names it: the compressed
// file's name without its last extension.
std::string single_file_name(std::string_view path) {
    std::string name(own_name(path));
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name.empty() ? "data" : name;
}

size_t no_more_bytes(void*, unsigned char*, size_t) { return 0; }

// Reads the files of a container, from memory when it is held, else from source, each to
// each (false stops the reading).
using FileSink = std::function<bool(const search::ContainerEntry&)>;
search::ContainerOutcome read_files(std::string_view memory, const search::ByteSource& source,
                                    const std::string& single_name, const FileSink& each, std::string& error) {
    const auto sink = [](const search::ContainerEntry& entry, void* context) {
        return (*static_cast<const FileSink*>(context))(entry);
    };
    return search::read_container({}, memory.empty() ? source : search::ByteSource{no_more_bytes, nullptr}, memory,
                                  single_name, sink, const_cast<FileSink*>(&each), error);
}

// A container's file read to its end, its bytes held whole as asked (up to
// NESTED_MEMORY_CAP), what it decodes drawn from budget when there is one.
enum class Keep { none, openable, all };
struct TakenFile {
    std::string bytes;
    uint64_t read = 0;
    bool held = false;      // bytes are the whole file
    bool openable = false;  // its first bytes are an archive's or a container's
    bool too_large = false;
    bool over_budget = false;
};

void take_file(const search::ContainerEntry& entry, Keep keep, uint64_t* budget, TakenFile& f) {
    const std::string_view name = own_name(entry.path);
    std::vector<unsigned char> buffer(64 * 1024);
    bool holding = keep != Keep::none, decided = false;
    while (size_t n = entry.data.read(entry.data.context, buffer.data(), buffer.size())) {
        if (budget) {
            if (n > *budget) {
                f.over_budget = true;
                break;
            }
            *budget -= n;
        }
        f.read += n;
        if (!holding) continue;
        if (f.bytes.size() + n > NESTED_MEMORY_CAP) {
            f.too_large = true;
            holding = false;
            std::string().swap(f.bytes);
            continue;
        }
        f.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
        // Only what may be opened is held past its first bytes, unless all is asked for.
        if (!decided && f.bytes.size() >= HEAD_BYTES) {
            decided = true;
            f.openable = may_open_any(name, std::string_view(f.bytes).substr(0, HEAD_BYTES));
            holding = f.openable || keep == Keep::all;
            if (!holding) std::string().swap(f.bytes);
        }
    }
    if (!decided && holding) f.openable = may_open_any(name, f.bytes);
    f.held = holding && !f.over_budget;
}

// The file given to fv, when its bytes are a container: read from its descriptor, or held
// in memory when its format must be read that way. False when it is none; error set when it
// is one that cannot be held.
bool open_top_container(int fd, uint64_t size, std::string& memory, std::string& error) {
    std::string head(HEAD_BYTES, '\0');
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    if (n <= 0) return false;
    head.resize(static_cast<size_t>(n));
    if (!is_container(head)) return false;
    if (search::container_needs_memory(head)) {
        if (size > NESTED_MEMORY_CAP) {
            error = "not expanded: nested archives are held in memory up to " + std::to_string(NESTED_MEMORY_CAP >> 20) +
                    " MiB";
            return true;
        }
        memory.resize(static_cast<size_t>(size));
        size_t got = 0;
        while (got < memory.size()) {
            const ssize_t r = pread(fd, memory.data() + got, memory.size() - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        memory.resize(got);
    }
    return lseek(fd, 0, SEEK_SET) == 0;
}

// The container a level reads: held in memory, or the file given to fv read from fd.
struct ContainerAt {
    std::string_view memory;
    int* fd = nullptr;
    std::string single_name;
};

search::ContainerOutcome read_files(ContainerAt& at, const FileSink& each, std::string& error) {
    return read_files(at.memory, at.fd ? search::descriptor_source(at.fd) : search::ByteSource{no_more_bytes, nullptr},
                      at.single_name, each, error);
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
    // A file of a container is given to on_file as it is read (in_container then set); a
    // member of an archive is left for the caller in member.
    bool in_container = false;
    std::function<void(const search::ContainerEntry&)> on_file;
};

// Reaches the member; else returns the exit status, the reason on the error stream. top:
// the file given to fv when it is a container, else null.
int reach_member(const char* archive_path, const char* wanted, Archive& archive, Reached& r,
                 ContainerAt* top = nullptr) {
    const auto fail = [&](const std::string& why, int status) {
        std::fprintf(stderr, "fv: %s: %s: %s\n", archive_path, printable_name(wanted).c_str(), why.c_str());
        return status;
    };
    const std::string too_large = "not expanded: nested archives are held in memory up to 64 MiB";
    r.contents = std::move(archive.contents);
    r.source = {archive.fd, archive.size, {}};
    ContainerAt container;
    if (top) container = *top;
    // A name that holds '>' itself is that member's.
    auto whole = top ? r.contents.members.end() : find_member(r.contents, with_slashes(wanted));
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
    bool in_container = top != nullptr;
    for (size_t level = 0;; ++level) {
        if (level > 0) r.path += '>';
        r.level = static_cast<unsigned>(level);
        std::string next, name;
        if (in_container) {
            const bool last = level + 1 == parts.size();
            bool found = false, cut = false;
            std::string failure;
            std::string error;
            const search::ContainerOutcome outcome = read_files(container, [&](const search::ContainerEntry& entry) {
                if (with_slashes(entry.path) != parts[level]) return true;
                found = true;
                r.path += entry.path;
                if (last) {
                    r.in_container = true;
                    if (r.on_file) r.on_file(entry);
                    return false;
                }
                TakenFile f;
                take_file(entry, Keep::all, nullptr, f);
                cut = f.too_large;
                failure = *entry.failure;
                next = std::move(f.bytes);
                name = own_name(entry.path);
                return false;
            }, error);
            if (!found)
                return outcome == search::ContainerOutcome::complete ? fail("no such member", EXIT_NO_ARCHIVE)
                                                                       : fail(error, EXIT_DAMAGED);
            if (last) return 0;
            if (cut) return fail(too_large, EXIT_NO_ARCHIVE);
            if (!failure.empty()) return fail(failure, EXIT_DAMAGED);
        } else {
            auto at = find_member(r.contents, parts[level]);
            if (at == r.contents.members.end()) return fail("no such member", EXIT_NO_ARCHIVE);
            r.index = at.index();
            r.member = *at;
            r.path += full_path(r.member);
            name = r.member.name;
            if (level + 1 == parts.size()) return 0;
            std::string reason;
            if (!decode::member_decodable(r.contents.format, r.member, &reason))
                return fail(reason, EXIT_NOT_DECODABLE);
            if (lister::overlaps_another(r.contents, r.index))
                return fail(std::string(lister::OVERLAP_REASON), EXIT_DAMAGED);
            decode::MemberReader reader;
            open_in(reader, r.source, r.contents.format, r.member);
            decode::Piece piece;
            bool cut = false;
            while (!cut && decode::read_member(reader, piece)) {
                if (next.size() + piece.size > NESTED_MEMORY_CAP) cut = true;
                else next.append(reinterpret_cast<const char*>(piece.data), piece.size);
            }
            decode::close_member(reader);
            if (cut) return fail(too_large, EXIT_NO_ARCHIVE);
            if (!reader.failure.empty()) return fail(reader.failure, EXIT_DAMAGED);
        }
        r.held.push_back(std::move(next));
        const std::string& bytes = r.held.back();
        if (is_container(bytes)) {
            in_container = true;
            container = ContainerAt{bytes, nullptr, single_file_name(name)};
            continue;
        }
        in_container = false;
        std::string_view inner;
        lister::ArchiveContents contents;
        if (!open_inner(bytes, name, contents, inner)) {
            if (contents.error.empty()) contents = lister::read_archive(bytes);
            return fail(parts[level] + ": " + contents.error, EXIT_NO_ARCHIVE);
        }
        r.contents = std::move(contents);
        r.source = {-1, inner.size(), inner};
    }
}

// The file given to fv opened as a container (when it is one and no archive of the six
// formats); false, with the error named, when it is neither.
bool open_as_container(const char* path, Archive& archive, std::string& memory, ContainerAt& at) {
    std::string error;
    if (archive.fd < 0 || !open_top_container(archive.fd, archive.size, memory, error)) {
        if (archive.fd >= 0) std::fprintf(stderr, "fv: %s: %s\n", path, archive.contents.error.c_str());
        return false;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "fv: %s: %s\n", path, error.c_str());
        return false;
    }
    at = ContainerAt{memory, memory.empty() ? &archive.fd : nullptr, single_file_name(path)};
    return true;
}

int print_member(const char* path, const char* wanted) {
    Archive archive;
    std::string memory;
    ContainerAt top;
    const bool archive_found = open_archive(path, archive, false);
    if (!archive_found && !open_as_container(path, archive, memory, top)) return EXIT_NO_ARCHIVE;
    const auto fail = [&](const std::string& why, int status) {
        std::fprintf(stderr, "fv: %s: %s: %s\n", path, printable_name(wanted).c_str(), why.c_str());
        return status;
    };
    Reached r;
    bool file_written = true;
    std::string failure;
    r.on_file = [&](const search::ContainerEntry& entry) {
        std::vector<unsigned char> buffer(64 * 1024);
        while (size_t n = entry.data.read(entry.data.context, buffer.data(), buffer.size()))
            if (!(file_written = write_all(buffer.data(), n))) break;
        failure = *entry.failure;
    };
    if (int status = reach_member(path, wanted, archive, r, archive_found ? nullptr : &top)) return status;
    if (r.in_container) {
        if (!file_written) return fail("cannot write the member", EXIT_DAMAGED);
        if (!failure.empty()) return fail(failure, EXIT_DAMAGED);
        return 0;
    }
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
void test_container(Tester& t, ContainerAt& container, const std::string& prefix, unsigned level);

void put_over_budget(Tester& t, const std::string& path) {
    put(t, "FAILED " + printable_name(path) + ": not expanded: the archives nested in " + printable_name(t.top) +
               " decoded more than " + std::to_string(t.budget_limit) + " bytes\n");
    t.undecodable = true;
}

void put_too_large(Tester& t, const std::string& path) {
    put(t, "FAILED " + printable_name(path) + " (archive): not expanded: nested archives are held in memory up to " +
               std::to_string(NESTED_MEMORY_CAP >> 20) + " MiB\n");
    t.undecodable = true;
}

// The archive or container held (the whole of a member or file of this name, at level),
// its members tested one level down.
void test_held(Tester& t, const std::string& held, std::string_view name, const std::string& path, unsigned level) {
    const bool container = is_container(held);
    lister::ArchiveContents inner;
    std::string_view at;
    if (!container && !open_inner(held, name, inner, at)) return;
    if (level == 0) {
        t.top = path;
        t.budget = t.budget_limit = std::max(NESTED_FLOOR, NESTED_RATIO * held.size());
    }
    if (container) {
        ContainerAt held_at{held, nullptr, single_file_name(name)};
        test_container(t, held_at, path, level + 1);
    } else {
        test_archive(t, inner, Source{-1, at.size(), at}, path, level + 1);
    }
}

// Tests one file of a container (path: as shown, through the levels) and, above the
// depth, the members of the archive it is; false when it ran past the bound.
bool test_file(Tester& t, const search::ContainerEntry& entry, const std::string& path, unsigned level) {
    TakenFile f;
    take_file(entry, level < t.depth ? Keep::openable : Keep::none, level > 0 ? &t.budget : nullptr, f);
    if (f.over_budget) {
        put_over_budget(t, path);
        return false;
    }
    const std::string& failure = *entry.failure;
    put(t, (failure.empty() ? "OK     " : "FAILED ") + printable_name(path) + (failure.empty() ? "" : ": " + failure) +
               "\n");
    if (!failure.empty()) {
        t.damaged = true;
    } else if (f.too_large) {
        put_too_large(t, path);
    } else if (f.held && f.openable) {
        test_held(t, f.bytes, own_name(entry.path), path, level);
    }
    return true;
}

// Every file of a container at level (its path prefix, empty for the file given to fv),
// then the damage that cut its reading short.
void test_container(Tester& t, ContainerAt& container, const std::string& prefix, unsigned level) {
    std::string error;
    const search::ContainerOutcome outcome = read_files(container, [&](const search::ContainerEntry& entry) {
        // Past the bound nothing more is decoded.
        return test_file(t, entry, prefix.empty() ? entry.path : prefix + ">" + entry.path, level) && t.written;
    }, error);
    if (outcome != search::ContainerOutcome::complete) {
        put(t, "FAILED " + (prefix.empty() ? "" : printable_name(prefix) + " ") + "(archive): " + error + "\n");
        t.damaged = true;
    }
}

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
            archive_like = may_open_any(member.name, std::string_view(held).substr(0, HEAD_BYTES));
            holding = archive_like;
            if (!holding) std::string().swap(held);
        }
    }
    decode::close_member(reader);
    if (over_budget) return put_over_budget(t, path);
    const bool ok = reader.failure.empty();
    put(t, (ok ? "OK     " : "FAILED ") + printable_name(path) + (ok ? "" : ": " + reader.failure) + "\n");
    if (!ok) {
        t.damaged = true;
        return;
    }
    if (too_large && archive_like) return put_too_large(t, path);
    if (holding) test_held(t, held, member.name, path, level);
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
    // With -z, the file may be a container, its files tested as members are.
    const bool archive_found = open_archive(path, archive, t.depth == 0);
    std::string memory;
    ContainerAt top;
    if (!archive_found && (t.depth == 0 || !open_as_container(path, archive, memory, top))) return EXIT_NO_ARCHIVE;
    bool missing = false;
    if (i == argc && archive_found) {
        test_archive(t, archive.contents, Source{archive.fd, archive.size, {}}, "", 0);
    } else if (i == argc) {
        test_container(t, top, "", 0);
    } else {
        for (; i < argc && t.written; ++i) {
            Archive again{archive.fd, archive.size, archive.contents};
            if (!archive_found && top.fd && lseek(archive.fd, 0, SEEK_SET) != 0) break;
            Reached r;
            // The depth counts from the member named.
            const unsigned depth = t.depth;
            const auto from_member = [&] {
                t.depth += r.level;
                if (r.level > 0 && !r.held.empty()) {
                    t.top = r.path.substr(0, r.path.find('>'));
                    t.budget = t.budget_limit = std::max(NESTED_FLOOR, NESTED_RATIO * r.held.front().size());
                }
            };
            r.on_file = [&](const search::ContainerEntry& entry) {
                from_member();
                test_file(t, entry, r.path, r.level);
            };
            if (reach_member(path, argv[i], again, r, archive_found ? nullptr : &top) != 0) {
                missing = true;
            } else if (!r.in_container) {
                from_member();
                test_member(t, r.contents, r.source, r.index, r.member, r.path, r.level);
            }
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

void list_nested(NestedListing& l, const delvix::lister::ArchiveContents& contents, int fd, uint64_t size,
                 std::string_view memory, const std::string& display_path, unsigned level);

// A container's listing: its files as it gives them (none held), each with its size as
// its header gives it or as many bytes as it decoded to; then, one level down, the
// listings of the archives and containers among them.
void list_container(NestedListing& l, ContainerAt& container, const std::string& display_path, unsigned level) {
    const std::string rule(delvix::lister::listing_footer());
    std::string header = (level > 0 ? "\n" : "") + ("fv " + printable_name(display_path)) + "  container\n";
    header += "Name                 Size\n" + rule;
    if (!put(l, header)) return;
    struct Inside {
        std::string path;
        std::string name;
        std::string bytes;
    };
    std::vector<Inside> inside;
    uint64_t held = 0;
    std::string error;
    const search::ContainerOutcome outcome = read_files(container, [&](const search::ContainerEntry& entry) {
        TakenFile f;
        if (level < l.depth) take_file(entry, Keep::openable, &l.budget, f);
        std::string own = entry.path;
        std::replace(own.begin(), own.end(), '/', '\\');
        const std::string inner_path = display_path + ">" + own;
        std::string line = printable_name(entry.path);
        line.resize(std::max<size_t>(line.size(), 20), ' ');
        line += ' ';
        line += entry.size_known ? std::to_string(entry.size) : level < l.depth ? std::to_string(f.read) : "-";
        line += '\n';
        if (!put(l, line)) return false;
        if (f.over_budget || f.too_large || (f.held && f.openable && held + f.bytes.size() > NESTED_MEMORY_CAP)) {
            std::fprintf(stderr, "fv: %s: not expanded: past the bound on nested bytes\n", printable_name(inner_path).c_str());
            l.damaged = true;
            return !f.over_budget;
        }
        if (f.held && f.openable && entry.failure->empty()) {
            held += f.bytes.size();
            inside.push_back({inner_path, std::string(own_name(entry.path)), std::move(f.bytes)});
        }
        return true;
    }, error);
    if (!put(l, rule)) return;
    if (outcome != search::ContainerOutcome::complete) {
        std::fprintf(stderr, "fv: %s: %s\n", printable_name(display_path).c_str(), error.c_str());
        l.damaged = true;
    }
    for (const Inside& in : inside) {
        if (!l.written) return;
        if (is_container(in.bytes)) {
            ContainerAt at{in.bytes, nullptr, single_file_name(in.name)};
            list_container(l, at, in.path, level + 1);
            continue;
        }
        delvix::lister::ArchiveContents contents;
        std::string_view at;
        if (!open_inner(in.bytes, in.name, contents, at)) continue;
        std::string error;
        if (delvix::lister::listing_outcome(contents, in.path, error) != delvix::lister::ListingOutcome::complete)
            l.damaged = true;
        if (!put(l, "\n" + delvix::lister::format_listing(contents, in.path))) return;
        if (!error.empty()) std::fprintf(stderr, "fv: %s\n", error.c_str());
        list_nested(l, contents, -1, at.size(), at, in.path, level + 1);
    }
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
                !may_open_any(member.name, std::string_view(bytes).substr(0, HEAD_BYTES)))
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
        if (!reader.done || !reader.failure.empty()) continue;
        if (is_container(bytes)) {
            ContainerAt held{bytes, nullptr, single_file_name(member.name)};
            list_container(l, held, inner_path, level + 1);
            continue;
        }
        delvix::lister::ArchiveContents inner;
        std::string_view at;
        if (!open_inner(bytes, member.name, inner, at)) continue;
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
    if (depth > 0) {
        // A container given to fv is listed as one, its files at the top level.
        Archive probe;
        std::string memory;
        ContainerAt top;
        if (!open_archive(path, probe, false)) {
            if (!open_as_container(path, probe, memory, top)) return EXIT_NO_ARCHIVE;
            NestedListing l{static_cast<unsigned>(depth), std::max(NESTED_FLOOR, NESTED_RATIO * probe.size)};
            list_container(l, top, path, 0);
            if (!l.written || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "fv: cannot write the listing\n");
                return EXIT_NO_ARCHIVE;
            }
            return l.damaged ? EXIT_CUT_SHORT : 0;
        }
        close(probe.fd);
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
