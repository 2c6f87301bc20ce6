#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/oracle/archivers.h"
#include "tests/test_support.h"

using oracle::extractor_command;
using oracle::run_extractor;
using test_support::make_dirs;
using test_support::read_file;
using test_support::put16;
using test_support::put32;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Args = std::vector<std::string>;

struct CommandCase {
    const char* prefix;
    const char* archive;
    const char* member;
    Args argv;
    Args unset;
};

TEST(ExtractorCommand, Table) {
    const CommandCase cases[] = {
        {"pkunzip -c ", "/a/b.zip", "DIR\\SUB\\x-1.TXT",
         {"unzip", "-qq", "-P", "", "-p", "/a/b.zip", "DIR[/\\\\]SUB[/\\\\]x\\-1\\.TXT"}, {"UNZIP", "UNZIPOPT"}},
        {"pak p ", "/a/b.pak", "X-1.TXT", {"nomarch", "-U", "-p", "/a/b.pak", "--", "X-1.TXT"}, {}},
        {"arc p ", "b.arc", "X.TXT", {"nomarch", "-U", "-p", "b.arc", "--", "X.TXT"}, {}},
        {"lharc p ", "/a/b.lzh", "D\\x y", {"bsdtar", "-xOf", "/a/b.lzh", "--", "D\\/x\\ y"}, {}},
        {"zoo xp ", "/a/b.zoo", "D\\[1]", {"unar", "-q", "-o", "-", "/a/b.zoo", "--", "D\\/\\[1\\]"}, {}},
        {"arj p ", "/a/b.arj", "D\\*.C", {"7z", "e", "-so", "-spd", "-p", "-bso0", "-bsp0", "/a/b.arj", "--", "D/*.C"}, {}},
        {"arj p ", "-b.arj", "X", {"7z", "e", "-so", "-spd", "-p", "-bso0", "-bsp0", "./-b.arj", "--", "X"}, {}},
        {"lharc p ", "-", "-X", {"bsdtar", "-xOf", "./-", "--", "\\-X"}, {}},
        {"pkunzip -c ", "-b.zip", "-X", {"unzip", "-qq", "-P", "", "-p", "./-b.zip", "\\-X"}, {"UNZIP", "UNZIPOPT"}},
        // unzip reads a wildcard in the archive's name against its directory: given as a
        // wildcard that can match only the one file.
        {"pkunzip -c ", "/a/x[1]*?.zip", "A", {"unzip", "-qq", "-P", "", "-p", "/a/x\\[1\\]\\*\\?.zi[\\p]", "A"}, {"UNZIP", "UNZIPOPT"}},
        {"pkunzip -c ", "/a*/b\\c.zip", "A", {"unzip", "-qq", "-P", "", "-p", "/a*/b\\\\c.zi[\\p]", "A"}, {"UNZIP", "UNZIPOPT"}},
        {"pkunzip -c ", "/a/b\\*c.zip", "A", {"unzip", "-qq", "-P", "", "-p", "/a/b\\*c.zip", "A"}, {"UNZIP", "UNZIPOPT"}},
        {"pkunzip -c ", "/a/b]c.zip", "A", {"unzip", "-qq", "-P", "", "-p", "/a/b]c.zip", "A"}, {"UNZIP", "UNZIPOPT"}},
    };
    for (const CommandCase& c : cases) {
        const auto command = extractor_command(c.prefix, c.archive, c.member);
        EXPECT_EQ(command.argv, c.argv) << c.prefix << c.archive;
        EXPECT_EQ(command.unset_env, c.unset) << c.prefix << c.archive;
    }
    for (const char* unknown : {"", "pkunzip -c", "PKUNZIP -C ", "zoo x ", "lha p "})
        EXPECT_TRUE(extractor_command(unknown, "/a/b.zip", "X").argv.empty()) << unknown;
    EXPECT_EQ(run_extractor("lha p ", "b.zip", "X", "out"), -1);
}

// Archives of stored members, written here so that every name can be given, also those
// that the creating tools refuse or rewrite.

struct Member {
    std::string name;  // with '/' between directories
    std::string data;
};

uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320 : 0);
    }
    return ~crc;
}

uint16_t crc16(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc >> 1) ^ (crc & 1 ? 0xA001 : 0));
    }
    return crc;
}

constexpr uint32_t DOS_TIME = 0x20A3;  // 04:05:06
constexpr uint32_t DOS_DATE = 0x2A43;  // 2001-02-03

std::string zip_archive(const std::vector<Member>& members) {
    std::string out, central;
    for (const Member& m : members) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        std::string common;
        put16(common, 0);  // flags
        put16(common, 0);  // stored
        put16(common, DOS_TIME);
        put16(common, DOS_DATE);
        put32(common, crc32(m.data));
        put32(common, static_cast<uint32_t>(m.data.size()));
        put32(common, static_cast<uint32_t>(m.data.size()));
        put16(common, static_cast<uint32_t>(m.name.size()));
        put16(common, 0);  // extra field
        put32(out, 0x04034B50);
        put16(out, 10);
        out += common + m.name + m.data;
        put32(central, 0x02014B50);
        put16(central, 0x031E);  // made on Unix
        put16(central, 10);
        central += common;
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0100644u << 16);
        put32(central, offset);
        central += m.name;
    }
    const uint32_t central_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(members.size()));
    put16(out, static_cast<uint32_t>(members.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

std::string arc_archive(const std::vector<Member>& members) {
    std::string out;
    for (const Member& m : members) {
        out += "\x1a\x02";  // stored
        std::string name = m.name;
        name.resize(13, '\0');
        out += name;
        put32(out, static_cast<uint32_t>(m.data.size()));
        put16(out, DOS_DATE);
        put16(out, DOS_TIME);
        put16(out, crc16(m.data));
        put32(out, static_cast<uint32_t>(m.data.size()));
        out += m.data;
    }
    return out + std::string("\x1a\x00", 2);
}

std::string lzh_archive(const std::vector<Member>& members) {  // level-0 headers
    std::string out;
    for (const Member& m : members) {
        std::string header = "-lh0-";
        put32(header, static_cast<uint32_t>(m.data.size()));
        put32(header, static_cast<uint32_t>(m.data.size()));
        put16(header, DOS_TIME);
        put16(header, DOS_DATE);
        header += '\x20';  // attribute
        header += '\0';    // level
        header += static_cast<char>(m.name.size());
        header += m.name;
        put16(header, crc16(m.data));
        unsigned sum = 0;
        for (unsigned char b : header) sum += b;
        out += static_cast<char>(header.size());
        out += static_cast<char>(sum & 0xFF);
        out += header + m.data;
    }
    return out + std::string(1, '\0');
}

std::string zoo_archive(const std::vector<Member>& members) {
    constexpr uint32_t TAG = 0xFDC4A7DC;
    constexpr uint32_t FIRST_ENTRY = 42;
    std::string out = "ZOO 2.10 Archive.\x1a";
    out.resize(20, '\0');
    put32(out, TAG);
    put32(out, FIRST_ENTRY);
    put32(out, static_cast<uint32_t>(-static_cast<int32_t>(FIRST_ENTRY)));
    out += std::string("\x02\x00\x01", 3);  // version needed, header type
    put32(out, 0);                          // archive comment
    put16(out, 0);
    out += '\0';
    for (const Member& m : members) {
        const size_t slash = m.name.rfind('/');
        const std::string base = slash == std::string::npos ? m.name : m.name.substr(slash + 1);
        const std::string dir = slash == std::string::npos ? "" : m.name.substr(0, slash);
        const std::string long_name = base + '\0';
        const std::string dir_name = dir.empty() ? "" : dir + '\0';
        std::string var;
        var += static_cast<char>(long_name.size());
        var += static_cast<char>(dir_name.size());
        var += long_name + dir_name;
        put16(var, 0);                      // system: Unix
        var += std::string(3, '\0');        // attributes
        var += '\0';                        // no generations
        put16(var, 0);
        const uint32_t entry = static_cast<uint32_t>(out.size());
        const uint32_t data = entry + 56 + static_cast<uint32_t>(var.size());
        std::string e;
        put32(e, TAG);
        e += '\x02';                        // entry type
        e += '\0';                          // stored
        put32(e, data + static_cast<uint32_t>(m.data.size()));
        put32(e, data);
        put16(e, DOS_DATE);
        put16(e, DOS_TIME);
        put16(e, crc16(m.data));
        put32(e, static_cast<uint32_t>(m.data.size()));
        put32(e, static_cast<uint32_t>(m.data.size()));
        e += std::string("\x02\x00\x00\x00", 4);  // version needed, not deleted
        put32(e, 0);                        // comment
        put16(e, 0);
        e += std::string("member\0\0\0\0\0\0\0", 13);  // 8.3 name: the long name is used
        put16(e, static_cast<uint32_t>(var.size()));
        e += '\0';                          // time zone
        put16(e, 0);                        // entry CRC, below
        e += var;
        const uint16_t entry_crc = crc16(e);
        e[54] = static_cast<char>(entry_crc & 0xFF);
        e[55] = static_cast<char>(entry_crc >> 8);
        out += e + m.data;
    }
    put32(out, TAG);
    out += '\x02';
    out += std::string(51, '\0');
    return out;
}

std::string arj_header(const std::string& fixed, const std::string& name) {
    const std::string basic = fixed + name + '\0' + '\0';  // name, empty comment
    std::string out = "\x60\xEA";
    put16(out, static_cast<uint32_t>(basic.size()));
    out += basic;
    put32(out, crc32(basic));
    put16(out, 0);  // no extended header
    return out;
}

std::string arj_archive(const std::vector<Member>& members) {
    std::string main;
    main += std::string("\x1e\x0b\x01\x02\x00\x00\x02\x00", 8);  // size 30, versions, Unix, main header
    put32(main, DOS_DATE << 16 | DOS_TIME);
    put32(main, DOS_DATE << 16 | DOS_TIME);
    main += std::string(14, '\0');
    std::string out = arj_header(main, "test.arj");
    for (const Member& m : members) {
        std::string fixed = std::string("\x1e\x0b\x01\x02\x00\x00\x00\x00", 8);  // stored, binary
        put32(fixed, DOS_DATE << 16 | DOS_TIME);
        put32(fixed, static_cast<uint32_t>(m.data.size()));
        put32(fixed, static_cast<uint32_t>(m.data.size()));
        put32(fixed, crc32(m.data));
        const size_t slash = m.name.rfind('/');
        put16(fixed, slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1));
        put16(fixed, 0644);
        put16(fixed, 0);
        out += arj_header(fixed, m.name) + m.data;
    }
    return out + std::string("\x60\xEA\x00\x00", 4);
}

bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Names that a shell would run, split, redirect or expand; names that look like options;
// names that a wildcard or a prefix match would confuse with their neighbours.
const char* const HOSTILE_NAMES[] = {
    "semi;touch a", "$(touch b)", "`touch c`", "x>d", "x|touch e", "q'u\"o.t", "st*r", "stXr",
    "q?m", "qXm", "br[1].txt", "br1.txt", "[!a]", "b", "with blank", " lead", "-dash.txt", "-x",
    "@list", "100%", "caf\xc3\xa9", "x.y.z", "sub/inner[1]", "sub/inner1", "s*b/in",
};

struct Format {
    const char* prefix;
    const char* extension;
    const char* tool;
    std::string (*build)(const std::vector<Member>&);
};

const Format FORMATS[] = {
    {"pkunzip -c ", ".zip", "unzip", zip_archive},
    {"arc p ", ".arc", "nomarch", arc_archive},
    {"pak p ", ".pak", "nomarch", arc_archive},
    {"lharc p ", ".lzh", "bsdtar", lzh_archive},
    {"zoo xp ", ".zoo", "unar", zoo_archive},
    {"arj p ", ".arj", "7z", arj_archive},
};

// ARC stores a bare name of at most 12 characters, and nomarch knows no escape for its
// own wildcards '*' and '?'.
bool format_holds(const Format& f, const std::string& name) {
    if (f.build != arc_archive) return true;
    return name.size() <= 12 && name.find_first_of("/*?") == std::string::npos;
}

class ExtractorTest : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        make_dirs(tmp.path + "/work");
        here = getcwd(nullptr, 0);
        ASSERT_EQ(chdir((tmp.path + "/work").c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(here), 0);
        free(here);
    }
    TempDir tmp;
    char* here = nullptr;
};

TEST_P(ExtractorTest, EachHostileNameSelectsOnlyItsOwnMember) {
    const Format& f = GetParam();
    if (!installed(f.tool)) GTEST_SKIP() << f.tool << " is not installed";
    std::vector<Member> members, decoys;
    for (const char* name : HOSTILE_NAMES) {
        if (!format_holds(f, name)) continue;
        members.push_back({name, std::string("<") + name + ">\n"});
        decoys.push_back({name, "decoy\n"});
    }
    // The archive's own name is hostile too, and has a neighbour that a wildcard reading
    // of it would find; it is reached by a relative path so that it begins with '-'.
    const std::string archive = std::string("-a*[1];$(touch f)") + f.extension;
    write_file(tmp.path + "/work/" + archive, f.build(members));
    write_file(tmp.path + "/work/-aX1;$(touch f)" + std::string(f.extension), f.build(decoys));
    const std::string out = tmp.path + "/OUT.$$$";
    for (const Member& m : members) {
        std::string member_path = m.name;
        for (char& c : member_path)
            if (c == '/') c = '\\';
        EXPECT_EQ(run_extractor(f.prefix, archive, member_path, out), 0) << m.name;
        EXPECT_EQ(read_file(out), m.data) << m.name;
    }
    EXPECT_EQ(entries_of(tmp.path + "/work").size(), 2u);  // no injected command created anything
    EXPECT_EQ(entries_of(tmp.path).size(), 2u);
}

TEST(ExtractorCommand, UnzipTakesEitherSeparatorOfDosZippers) {
    if (!installed("unzip")) GTEST_SKIP() << "unzip is not installed";
    TempDir tmp;
    write_file(tmp.path + "/dos.zip", zip_archive({{"DIR\\FILE.TXT", "stored with a backslash\n"},
                                                   {"A/B/C.TXT", "stored with slashes\n"}}));
    const std::string out = tmp.path + "/OUT.$$$";
    EXPECT_EQ(run_extractor("pkunzip -c ", tmp.path + "/dos.zip", "DIR\\FILE.TXT", out), 0);
    EXPECT_EQ(read_file(out), "stored with a backslash\n");
    EXPECT_EQ(run_extractor("pkunzip -c ", tmp.path + "/dos.zip", "A\\B\\C.TXT", out), 0);
    EXPECT_EQ(read_file(out), "stored with slashes\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, ExtractorTest, ::testing::ValuesIn(FORMATS),
                         [](const auto& info) { return std::string(info.param.tool) + "_" + (info.param.extension + 1); });

}  // namespace
