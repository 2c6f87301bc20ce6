#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The programs under test: the environment's DELVIX_BIN and FV_BIN when set (installed
// programs), else the ones built beside the tests.
const std::string& delvix_bin();
const std::string& fv_bin();
// True when the programs under test are not the built ones.
bool testing_installed_programs();

// A fresh directory under /tmp, removed with everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;  // no trailing '/'
};

// Little-endian numbers appended to a byte string, as archive headers hold them.
inline void put16(std::string& s, uint64_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint64_t v) {
    put16(s, v & 0xFFFF);
    put16(s, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& s, uint64_t v) {
    put32(s, v & 0xFFFFFFFF);
    put32(s, v >> 32);
}

// A ZIP of stored members, written byte by byte so that any name can be given (also those
// the creating tools refuse or rewrite); bad_crc stores a CRC one bit off.
struct StoredMember {
    std::string name;  // with '/' between directories
    std::string data;
    bool bad_crc = false;
};
std::string stored_zip(const std::vector<StoredMember>& members);

// A ZIP of members already packed by the caller, with the method, flags, CRC and size given.
struct PackedZipMember {
    std::string name;
    unsigned method = 0;
    unsigned flags = 0;
    std::string packed;
    uint32_t crc = 0;
    uint64_t size = 0;
};
std::string packed_zip(const std::vector<PackedZipMember>& members);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when it did not exit normally
};

// Runs a program (no shell; a bare name is looked up on PATH) in dir with stdin from
// /dev/null, capturing both streams.
// extra_env entries of the form NAME=VALUE are added to (or replace in) the environment.
RunResult run_capture(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& extra_env = {});

// Equal texts; else where they first differ, with a little of each around it (a report of
// megabytes is never printed whole, nor its difference computed line by line).
testing::AssertionResult same_text(const std::string& expected, const std::string& actual);

// The first processor this process may run on, as `taskset -c` takes it: delvix run under
// taskset with it has one processor.
std::string first_usable_cpu();

// The counters of a run's summary.
struct Counts {
    unsigned archives, files, characters, found, excluded, failed;
};

// The summary as delvix prints it, with "T" for the elapsed seconds.
std::string summary_text(const Counts& c);

// A report with the elapsed seconds turned into "T": the only part that may differ from
// run to run.
std::string steady(const std::string& out);

}  // namespace test_support

#define DELVIX_BIN (test_support::delvix_bin())
#define FV_BIN (test_support::fv_bin())
