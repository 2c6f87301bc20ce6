#include "decode/method_table.h"

#include "decode/arc_methods.h"
#include "decode/deflate64.h"
#include "decode/library_methods.h"
#include "decode/lzma_decoder.h"
#include "decode/lzh_methods.h"
#include "decode/pak_methods.h"
#include "decode/zip_legacy.h"

namespace delvix::decode {

namespace {

using lister::ArchiveFormat;
constexpr ArchiveFormat ZIP = ArchiveFormat::zip;
constexpr ArchiveFormat ARC = ArchiveFormat::arc;
constexpr ArchiveFormat ZOO = ArchiveFormat::zoo;
constexpr ArchiveFormat ARJ = ArchiveFormat::arj;
constexpr ArchiveFormat LZH = ArchiveFormat::lzh;
constexpr VariantRule FLAGS = VariantRule::member_flags;
constexpr VariantRule ID = VariantRule::method_id;
constexpr VariantRule REDUCE = VariantRule::reduce_factor;

// Every method a header reader meets that has a name of its own. ARC's 10 and 11 are PAK's:
// the lister calls an archive PAK as soon as it meets one of them (or PAK's trailer), and
// ARC itself never wrote them. LZH's lh0, lz4 and pm0 are stored, through liblhasa.
constexpr MethodRow METHODS[] = {
    {ZIP, 0, "", "stored", open_stored, FLAGS},
    {ZIP, 1, "", "shrink", open_zip_shrink, FLAGS},
    {ZIP, 2, "", "reduce1", open_zip_reduce, REDUCE},
    {ZIP, 3, "", "reduce2", open_zip_reduce, REDUCE},
    {ZIP, 4, "", "reduce3", open_zip_reduce, REDUCE},
    {ZIP, 5, "", "reduce4", open_zip_reduce, REDUCE},
    {ZIP, 6, "", "implode", open_zip_implode, FLAGS},
    {ZIP, 7, "", "tokenize", nullptr},
    {ZIP, 8, "", "deflate", open_deflate, FLAGS},
    {ZIP, 9, "", "deflate64", open_deflate64, FLAGS},
    {ZIP, 10, "", "dcl-implode", nullptr},
    {ZIP, 12, "", "bzip2", open_bzip2, FLAGS},
    {ZIP, 14, "", "lzma", open_zip_lzma, FLAGS},
    {ZIP, 16, "", "cmpsc", nullptr},
    {ZIP, 18, "", "terse", nullptr},
    {ZIP, 19, "", "lz77", nullptr},
    {ZIP, 20, "", "zstd", nullptr},  // the number zstd had before 93
    {ZIP, 93, "", "zstd", open_zstd, FLAGS},
    {ZIP, 94, "", "mp3", nullptr},
    {ZIP, 95, "", "xz", open_xz, FLAGS},
    {ZIP, 96, "", "jpeg", nullptr},
    {ZIP, 97, "", "wavpack", nullptr},
    {ZIP, 98, "", "ppmd", open_zip_ppmd, FLAGS},
    {ZIP, 99, "", "aes", nullptr},  // the wrapper, when its extra field does not name the method inside

    {ARC, 0, "", "end", nullptr},
    {ARC, 1, "", "stored", open_stored},
    {ARC, 2, "", "stored", open_stored},
    {ARC, 3, "", "packed", open_arc_packed},
    {ARC, 4, "", "squeezed", open_arc_squeezed},
    {ARC, 5, "", "crunched5", open_arc_crunched5},
    {ARC, 6, "", "crunched6", open_arc_crunched6},
    {ARC, 7, "", "crunched7", open_arc_crunched7},
    {ARC, 8, "", "crunched", open_arc_crunched8},
    {ARC, 9, "", "squashed", open_arc_squashed},
    {ARC, 10, "", "crushed", open_pak_crushed},
    {ARC, 11, "", "distilled", open_pak_distilled},

    {ZOO, 0, "", "stored", open_stored},
    {ZOO, 1, "", "lzw", open_zoo_lzw},
    {ZOO, 2, "", "lh5", open_zoo_lh5},

    {ARJ, 0, "", "stored", open_stored, ID},
    {ARJ, 1, "", "arj1", open_arj_lh, ID},
    {ARJ, 2, "", "arj2", open_arj_lh, ID},
    {ARJ, 3, "", "arj3", open_arj_lh, ID},
    {ARJ, 4, "", "arj4", open_arj_fastest, ID},

    {LZH, 0, "lh0", "lh0", open_lzh_lhasa, FLAGS},
    {LZH, 0, "lh1", "lh1", open_lzh_lhasa, FLAGS},
    {LZH, 0, "lh2", "lh2", open_lh2, FLAGS},
    {LZH, 0, "lh3", "lh3", open_lh3, FLAGS},
    {LZH, 0, "lh4", "lh4", open_lzh_static, FLAGS},
    {LZH, 0, "lh5", "lh5", open_lzh_static, FLAGS},
    {LZH, 0, "lh6", "lh6", open_lzh_static, FLAGS},
    {LZH, 0, "lh7", "lh7", open_lzh_static, FLAGS},
    {LZH, 0, "lhx", "lhx", open_lzh_lhasa, FLAGS},
    {LZH, 0, "lzs", "lzs", open_lzh_lhasa, FLAGS},
    {LZH, 0, "lz4", "lz4", open_lzh_lhasa, FLAGS},
    {LZH, 0, "lz5", "lz5", open_lzh_lhasa, FLAGS},
    {LZH, 0, "pm0", "pm0", open_lzh_lhasa, FLAGS},
    {LZH, 0, "pm1", "pm1", open_lzh_lhasa, FLAGS},
    {LZH, 0, "pm2", "pm2", open_pm2, FLAGS},
};

ArchiveFormat table_format(ArchiveFormat format) { return format == ArchiveFormat::pak ? ARC : format; }

unsigned variant_of(VariantRule rule, const lister::Member& member) {
    switch (rule) {
        case VariantRule::none: return 0;
        case VariantRule::member_flags: return member.flags;
        case VariantRule::method_id: return member.method_id;
        case VariantRule::reduce_factor: return member.method_id - 1;
    }
    return 0;
}

}  // namespace

const MethodRow* lzh_method_row(std::string_view stored) {
    for (const MethodRow& row : METHODS)
        if (row.format == LZH && row.stored == stored) return &row;
    return nullptr;
}

const MethodRow* method_row(ArchiveFormat format, const lister::Member& member) {
    format = table_format(format);
    if (format == LZH) return lzh_method_row(member.method);
    for (const MethodRow& row : METHODS)
        if (row.format == format && row.id == member.method_id) return &row;
    return nullptr;
}

std::string method_name(ArchiveFormat format, const lister::Member& member) {
    if (const MethodRow* row = method_row(format, member)) return std::string(row->name);
    if (table_format(format) == LZH) return member.method;
    return "method" + std::to_string(member.method_id);
}

OpenDecoder method_open(ArchiveFormat format, const lister::Member& member, MethodParams& params) {
    const MethodRow* row = method_row(format, member);
    if (!row || !row->open) return nullptr;
    params.size = member.size;
    params.size_known = member.size_known;
    params.method = table_format(format) == LZH ? std::string_view(member.method) : row->name;
    params.variant = variant_of(row->variant, member);
    return row->open;
}

bool member_decodable(ArchiveFormat format, const lister::Member& member, std::string* reason) {
    if (member.encrypted) {
        if (reason) *reason = "encrypted";
        return false;
    }
    const MethodRow* row = method_row(format, member);
    if (!row || !row->open) {
        if (reason) *reason = "unsupported method " + method_name(format, member);
        return false;
    }
    return true;
}

void apply_method_table(lister::ArchiveContents& contents) {
    const ArchiveFormat format = contents.format;
    contents.members.rename_methods([format](const lister::Member& kind) { return method_name(format, kind); });
    // Members of one method come in runs: the row is looked up again only where the method changes.
    const MethodRow* row = nullptr;
    bool looked_up = false;
    unsigned last_id = 0;
    std::string last_method;
    for (auto it = contents.members.begin(); it != contents.members.end(); ++it) {
        if (!looked_up || it->method_id != last_id || it->method != last_method) {
            row = method_row(format, *it);
            looked_up = true;
            last_id = it->method_id;
            last_method = it->method;
        }
        contents.members.set_decodable(it, row && row->open);
    }
}

}  // namespace delvix::decode
