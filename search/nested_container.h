#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "search/text_scanner.h"

namespace delvix::search {

// The containers a collection comes in, read by libarchive from a byte source (never from a
// file): tar, cpio, ISO 9660, 7z, RAR, CAB, and the single-file compressions gzip, bzip2, xz,
// lzma and zstd.

// Whether decoded bytes (their first 64 KiB, or all of them when fewer) begin as one of these
// containers does.
bool starts_like_container(std::string_view head);

// One file of a container as it is read: its path (with '/' between directories), and its
// bytes, read through data until they end; then failure says why they are not intact, or
// is empty.
struct ContainerEntry {
    std::string path;
    bool size_known = false;
    uint64_t size = 0;
    ByteSource data;
    const std::string* failure = nullptr;
};

// Returns false to stop the reading there.
using EntrySink = bool (*)(const ContainerEntry& entry, void* context);

enum class ContainerOutcome {
    complete,    // every file was given
    cut_short,   // damage ended the reading after some files (error says what)
    not_opened,  // no container libarchive reads; only the head was taken from the source
};

// Reads the container whose bytes are head followed by what source gives (every file of
// it, in its order, to sink; directories, links and devices are not given). A single-file
// compression gives its one file under single_name. memory holds the whole container
// instead when not empty: the formats that need to seek (7z) are read only that way.
ContainerOutcome read_container(std::string_view head, const ByteSource& source, std::string_view memory,
                                const std::string& single_name, EntrySink sink, void* context, std::string& error);

// Whether the container whose head this is can only be read from memory.
bool container_needs_memory(std::string_view head);

}  // namespace delvix::search
