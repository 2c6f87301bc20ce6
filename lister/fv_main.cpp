#include <cstdio>
#include <string>

#include "lister/archive_listing.h"

// fv ARCHIVE: prints the archive's listing. Exit status 0 for a complete listing, 3 for a
// usable one that damage cut short, 1 when the file is no archive or cannot be read.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fv ARCHIVE\n", stderr);
        return 1;
    }
    std::string out, error;
    int status = fv::list_archive(argv[1], argv[1], out, error);
    if (!out.empty() && (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)) {
        std::fprintf(stderr, "fv: cannot write the listing\n");
        return 1;
    }
    if (!error.empty()) std::fprintf(stderr, "fv: %s\n", error.c_str());
    return status;
}
