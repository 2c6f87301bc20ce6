/*
 * Recognises containers by their signature bytes and unpacks them through libarchive, one regular
 * file at a time. read_container feeds libarchive the head and then the source through
 * read_callback, or a memory block instead, and hands each file to the sink, which pulls its bytes
 * through read_entry before returning. The touched flag, set once bytes past the head are asked
 * for, separates not_opened, where the caller can still use head and source as something else,
 * from cut_short.
 */
#include "search/nested_container.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <vector>

namespace delvix::search {

namespace {

bool has_at(std::string_view bytes, size_t at, std::string_view signature) {
    // The length test must come first: substr throws when at lies past the end.
    return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

using namespace std::string_view_literals;

struct CallbackInput {
    std::string_view head;
    bool head_given = false;
    ByteSource source;
    bool touched = false;  // bytes past the head were asked for
    std::vector<unsigned char> buffer;
};

la_ssize_t read_callback(struct archive*, void* client, const void** out) {
    auto& in = *static_cast<CallbackInput*>(client);
    if (!in.head_given) {
        in.head_given = true;
        // A return of 0 means end of input to libarchive, so an empty head is passed over and the
        // source is read at once.
        if (!in.head.empty()) {
            *out = in.head.data();
            return static_cast<la_ssize_t>(in.head.size());
        }
    }
    in.touched = true;
    const size_t n = in.source.read(in.source.context, in.buffer.data(), in.buffer.size());
    *out = in.buffer.data();
    return static_cast<la_ssize_t>(n);
}

struct EntryData {
    struct archive* a;
    std::string failure;
    bool ended = false;
};

size_t read_entry(void* context, unsigned char* data, size_t size) {
    auto& e = *static_cast<EntryData*>(context);
    if (e.ended) return 0;
    const la_ssize_t n = archive_read_data(e.a, data, size);
    // Warnings are negative too, so they also count as a failure. The caller gets 0 both at the
    // end and on damage; only failure tells them apart.
    if (n < 0) {
        const char* why = archive_error_string(e.a);
        e.failure = why ? why : "bad data";
        e.ended = true;
        return 0;
    }
    if (n == 0) e.ended = true;
    return static_cast<size_t>(n);
}

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

bool starts_like_container(std::string_view head) {
    // The sv suffix keeps the zero bytes inside a signature, where a plain literal would stop at
    // the first. The tar test needs 262 bytes (257 + 5) and the ISO 9660 test 32774, so a shorter
    // head cannot match them.
    return has_at(head, 0, "\x1f\x8b"sv) ||                                          // gzip
           (has_at(head, 0, "BZh"sv) && head.size() > 3 && head[3] >= '1' && head[3] <= '9') ||  // bzip2
           has_at(head, 0, "\xfd" "7zXZ\0"sv) ||                                     // xz
           has_at(head, 0, "\x5d\0\0"sv) ||                                          // lzma
           has_at(head, 0, "\x28\xb5\x2f\xfd"sv) ||                                  // zstd
           has_at(head, 0, "7z\xbc\xaf\x27\x1c"sv) ||                                // 7z
           has_at(head, 0, "Rar!\x1a\x07"sv) ||                                      // RAR 4 and 5
           has_at(head, 0, "MSCF\0\0\0\0"sv) ||                                      // CAB
           has_at(head, 0, "07070"sv) || has_at(head, 0, "\xc7\x71"sv) || has_at(head, 0, "\x71\xc7"sv) ||  // cpio
           has_at(head, 257, "ustar"sv) ||                                           // tar
           has_at(head, 32769, "CD001"sv);                                           // ISO 9660
}

bool container_needs_memory(std::string_view head) { return has_at(head, 0, "7z\xbc\xaf\x27\x1c"sv); }

ContainerOutcome read_container(std::string_view head, const ByteSource& source, std::string_view memory,
                                const std::string& single_name, EntrySink sink, void* context, std::string& error) {
    std::unique_ptr<struct archive, ArchiveCloser> owner(archive_read_new());
    struct archive* a = owner.get();
    if (!a) {
        error = "no memory for the container reader";
        return ContainerOutcome::not_opened;
    }
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_cab(a);
    // Raw claims what no other format does, which lets a lone compressed file come out as one
    // entry.
    archive_read_support_format_raw(a);
    CallbackInput in{head, false, source, false, std::vector<unsigned char>(64 * 1024)};
    const int opened = memory.empty()
                           ? archive_read_open(a, &in, nullptr, read_callback, nullptr)
                           : archive_read_open_memory(a, memory.data(), memory.size());
    // The reason is copied because libarchive's string goes away when owner frees the archive on
    // return.
    const auto fail = [&](ContainerOutcome outcome) {
        const char* why = archive_error_string(a);
        error = why ? why : "unreadable";
        return outcome;
    };
    // With memory given, read_callback is not used and touched stays false, so a failure here is
    // not_opened.
    if (opened != ARCHIVE_OK) return fail(in.touched ? ContainerOutcome::cut_short : ContainerOutcome::not_opened);
    struct archive_entry* entry = nullptr;
    bool first = true;
    while (true) {
        // Moving on skips whatever the sink left unread of the last file.
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return ContainerOutcome::complete;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            // A raw stream that is no compression, or a format's header that is not there.
            if (first && !in.touched) return fail(ContainerOutcome::not_opened);
            return fail(ContainerOutcome::cut_short);
        }
        // The raw reader takes anything: only a compression around it makes it a container.
        if (first && archive_format(a) == ARCHIVE_FORMAT_RAW && archive_filter_count(a) <= 1) {
            // The count includes the plain input itself: 1 for bare bytes, 2 with gzip around
            // them.
            if (in.touched) {
                error = "not a container";
                return ContainerOutcome::cut_short;
            }
            return ContainerOutcome::not_opened;
        }
        first = false;
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* name = archive_entry_pathname(entry);
        ContainerEntry e;
        e.path = archive_format(a) == ARCHIVE_FORMAT_RAW ? single_name : std::string(name ? name : "");
        e.size_known = archive_entry_size_is_set(entry) != 0;
        e.size = e.size_known ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        // data lasts for one turn of the loop, so the sink must not use e.data or e.failure after
        // it returns.
        EntryData data{a, {}, false};
        e.data = ByteSource{read_entry, &data};
        e.failure = &data.failure;
        // A stop by the sink also counts as complete, so the caller must learn of it another way.
        if (!sink(e, context)) return ContainerOutcome::complete;
    }
}

}  // namespace delvix::search
