/*
 * Groundwork shared by the test programs: it picks which binaries to test, makes scratch
 * directories and files, runs a program with its streams captured, compares and normalises
 * reports, and builds ZIP archives in memory. A typical test fills a TempDir, passes its path to
 * run_capture, and checks the output with same_text, after steady has taken out the elapsed time.
 * Archive bytes come from packed_zip, which stored_zip feeds with uncompressed members and
 * computed checksums. The only state kept between calls is the two program paths, fixed at their
 * first use.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// A variable that is set but empty counts as unset, so the built path is used.
std::string program_from_environment(const char* variable, const char* built) {
    const char* given = std::getenv(variable);
    return given && *given ? given : built;
}

}  // namespace

const std::string& delvix_bin() {
    static const std::string path = program_from_environment("DELVIX_BIN", BUILT_DELVIX_BIN);
    return path;
}

const std::string& fv_bin() {
    static const std::string path = program_from_environment("FV_BIN", BUILT_FV_BIN);
    return path;
}

// Compares the path text, so a variable that spells out the built path exactly still counts as
// built.
bool testing_installed_programs() { return delvix_bin() != BUILT_DELVIX_BIN || fv_bin() != BUILT_FV_BIN; }

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/delvix-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path = made;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

RunResult run_capture(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& extra_env) {
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra_env) {
            auto eq = x.find('=');
            // The comparison takes in the '=', so PATH=/x replaces PATH=/bin (the first 5
            // characters agree) but leaves PATHEXT=... alone. Each extra entry must therefore
            // contain a '='.
            if (entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) env_store.push_back(entry);
    }
    for (const auto& x : extra_env) env_store.push_back(x);
    // Pointers are taken only once env_store is complete, because a later push_back could move the
    // strings they point into.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test. Status 127 stands for both a failed chdir and a failed exec.
        if (chdir(dir.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // The program gets its three streams and no other descriptor (none of the test's,
        // nor any the test runner left open): tests may run it under a descriptor limit.
        close_range(3, ~0U, 0);
        // The PATH searched is that of the calling process; a PATH given in extra_env reaches the
        // program but does not affect this lookup.
        execvpe(cargs[0], cargs.data(), envp.data());  // a bare name is looked up on PATH
        _exit(127);
    }
    // While the parent holds a write end open, the reads below would never see end of file and the
    // loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that pipe was full.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

testing::AssertionResult same_text(const std::string& expected, const std::string& actual) {
    if (expected == actual) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    // Shows up to 120 bytes before the difference and 120 from it on: at 300 the window is bytes
    // 180 to 419, at 50 it starts at 0. Since from never exceeds either size, substr cannot throw.
    const size_t from = at < 120 ? 0 : at - 120;
    return testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size()
                                       << ", first difference at byte " << at << "\nexpected: ..."
                                       << testing::PrintToString(expected.substr(from, 240)) << "\nactual:   ..."
                                       << testing::PrintToString(actual.substr(from, 240));
}

std::string first_usable_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    return "0";
}

std::string summary_text(const Counts& c) {
    return "===============================================================\n"
           "\nSUMMARY OF RESULTS\n"
           "\nArchives searched:     \t" + std::to_string(c.archives) +
           "\nFiles searched:        \t" + std::to_string(c.files) +
           "\nCharacters searched:   \t" + std::to_string(c.characters) +
           "\nExpressions found:     \t" + std::to_string(c.found) +
           "\nFiles excluded:        \t" + std::to_string(c.excluded) +
           "\nFailed files:          \t" + std::to_string(c.failed) +
           "\nTime taken (secs):     \tT";
}

// Gives the same "T" that summary_text writes, so a real report can be compared with a composed
// one.
std::string steady(const std::string& out) {
    static const std::regex time_line("(Time taken \\(secs\\):     \t)[0-9]+$");
    return std::regex_replace(out, time_line, "$1T");
}

namespace {

uint32_t crc32_of(const std::string& data) {
    uint32_t crc = 0xFFFFFFFF;
    // Bytes are taken as unsigned, since a negative char would spread its sign over the upper bits
    // of the CRC.
    for (unsigned char b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return ~crc;
}

}  // namespace

std::string stored_zip(const std::vector<StoredMember>& members) {
    std::vector<PackedZipMember> packed;
    for (const StoredMember& m : members) {
        uint32_t crc = crc32_of(m.data);
        // Flipping one bit guarantees a mismatch while the data and sizes stay correct.
        if (m.bad_crc) crc ^= 1;
        packed.push_back({m.name, 0, 0, m.data, crc, m.data.size()});
    }
    return packed_zip(packed);
}

std::string packed_zip(const std::vector<PackedZipMember>& members) {
    std::string out, central;
    for (const PackedZipMember& m : members) {
        // Taken before the local header is appended, as the central directory must point at its
        // start. After a first member named a.txt with 3 bytes of data, the second has offset 30 +
        // 5 + 3 = 38.
        const auto offset = static_cast<uint32_t>(out.size());
        // The version needed: 1.0 for stored members, 6.3 for the newer methods.
        const unsigned version = m.method == 0 ? 10 : m.method == 8 ? 20 : 63;
        // The run of fields that the local header and the central entry share in the same order,
        // built once so that the two cannot disagree.
        std::string common;
        put16(common, m.flags);
        put16(common, m.method);
        put32(common, 0x2A4320A3);  // a DOS time and date
        put32(common, m.crc);
        put32(common, static_cast<uint32_t>(m.packed.size()));
        put32(common, static_cast<uint32_t>(m.size));
        put16(common, static_cast<uint32_t>(m.name.size()));
        put16(common, 0);  // extra field
        put32(out, 0x04034B50);
        put16(out, version);
        out += common + m.name + m.packed;
        put32(central, 0x02014B50);
        // Written twice: the version that made the entry, then the version needed to extract it.
        put16(central, version);
        put16(central, version);
        central += common;
        for (int i = 0; i < 3; ++i) put16(central, 0);  // comment, disk, internal attributes
        put32(central, 0);                               // external attributes
        put32(central, offset);
        central += m.name;
    }
    const auto central_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054B50);
    // Two 16-bit disk numbers, both zero for an archive in one piece.
    put32(out, 0);
    // The entry count for this disk, then for the whole archive. Each field holds 16 bits, so the
    // list may have at most 65535 members.
    put16(out, static_cast<uint32_t>(members.size()));
    put16(out, static_cast<uint32_t>(members.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace test_support
