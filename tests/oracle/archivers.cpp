#include "tests/oracle/archivers.h"

#include "platform/host_path.h"
#include "tests/oracle/program_runner.h"

using delvix::platform::resolve_host_path;

namespace oracle {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// For the archivers that take member names as wildcards with '\\' as their escape. Bytes
// 80h-FFh are no wildcard characters to any of them, and a backslash inside a UTF-8
// sequence would make the name invalid text to unar, which then fails.
std::string escape_non_alnum(std::string_view name) {
    std::string escaped;
    escaped.reserve(name.size() * 2);
    for (char c : name) {
        if (!is_ascii_alnum(c) && static_cast<unsigned char>(c) < 0x80) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// nomarch drops the top bit of every byte of a stored name before it compares, so a name
// is given the same way (a byte 80h ends the name there for nomarch). It has no escape
// for its wildcards '*' and '?': such a name also prints the members it matches, and the
// size and CRC check after the extraction turns that into a failure.
std::string nomarch_name(std::string_view name) {
    std::string seven_bit;
    for (char c : name) {
        const char low = static_cast<char>(c & 0x7F);
        if (low == '\0') break;
        seven_bit += low;
    }
    return seven_bit;
}

// unzip matches a stored name byte for byte, and some DOS-era zippers stored '\\' between
// directories where the others store '/': each separator is given as a set of both.
std::string unzip_member_name(std::string_view name) {
    std::string escaped;
    escaped.reserve(name.size() * 2);
    for (char c : name) {
        if (c == '/') {
            escaped += "[/\\\\]";
            continue;
        }
        if (!is_ascii_alnum(c) && static_cast<unsigned char>(c) < 0x80) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string member_name(std::string_view member_path) {
    std::string name(member_path);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// A leading '-' would be read as an option.
std::string archive_argument(std::string_view host_path) {
    std::string arg = host_path.starts_with('-') ? "./" : "";
    arg += host_path;
    return arg;
}

// unzip's own test of whether an archive argument is a wildcard.
bool unzip_sees_wildcard(std::string_view path) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 1 < path.size())
            ++i;
        else if (path[i] == '*' || path[i] == '?' || (path[i] == '[' && i + 1 < path.size()))
            return true;
    }
    return false;
}

// unzip matches an archive argument that looks like a wildcard against the names of its
// directory, so "a[1].zip" would open a1.zip. Such a file name is given as a wildcard
// that matches only itself: its special characters escaped and its last character as a
// one-character set, which keeps it a wildcard (an argument without any unescaped
// wildcard character is opened as written, backslashes and all).
std::string unzip_archive_argument(const std::string& arg) {
    if (!unzip_sees_wildcard(arg)) return arg;
    const size_t slash = arg.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (start == arg.size()) return arg;
    std::string name;
    for (size_t i = start; i + 1 < arg.size(); ++i) {
        const char c = arg[i];
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') name += '\\';
        name += c;
    }
    name += "[\\";
    name += arg.back();
    name += ']';
    return arg.substr(0, start) + name;
}

}  // namespace

ExtractorCommand extractor_command(std::string_view prefix, std::string_view archive_host_path,
                                   std::string_view member_path) {
    const std::string name = member_name(member_path);
    const std::string archive = archive_argument(archive_host_path);
    if (prefix == "pkunzip -c ")
        // unzip has no "--" and takes every name as a wildcard, so everything is escaped;
        // UNZIP and UNZIPOPT could add options (-aa would rewrite binary data).
        return {{"unzip", "-qq", "-P", "", "-p", unzip_archive_argument(archive), unzip_member_name(name)},
                {"UNZIP", "UNZIPOPT"}};
    if (prefix == "pak p " || prefix == "arc p ")
        return {{"nomarch", "-U", "-p", archive, "--", nomarch_name(name)}, {}};
    if (prefix == "lharc p ") return {{"bsdtar", "-xOf", archive, "--", escape_non_alnum(name)}, {}};
    if (prefix == "zoo xp ") return {{"unar", "-q", "-o", "-", archive, "--", escape_non_alnum(name)}, {}};
    if (prefix == "arj p ") return {{"7z", "e", "-so", "-spd", "-p", "-bso0", "-bsp0", archive, "--", name}, {}};
    return {};
}

int run_extractor(std::string_view prefix, std::string_view archive_dos_path, std::string_view member_path,
                  std::string_view out_dos_path) {
    const ExtractorCommand command =
        extractor_command(prefix, resolve_host_path(archive_dos_path), member_path);
    if (command.argv.empty()) return -1;
    return run_program(command.argv, out_dos_path, command.unset_env);
}

}  // namespace oracle
