#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

// Runs a program from an argument vector, never through a shell: standard input from
// /dev/null, a new session without a controlling terminal, standard output into
// out_dos_path (see open_output_file), standard error the user's. The variables named in
// unset_env are removed from the child's environment. argv[0] is looked up on PATH
// unless it holds a '/'. Waits for it and returns its exit status; -1 when it could not
// be started, the output file could not be opened, or it did not exit normally.
int run_program(const std::vector<std::string>& argv, std::string_view out_dos_path,
                const std::vector<std::string>& unset_env = {});

}  // namespace oracle
