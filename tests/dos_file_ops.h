#pragma once
#include <string>
#include <string_view>

// DOS file services that only the tests and their archiver oracle use, on the platform's
// path look-up.
namespace test_support {

// Opens a file for writing its whole content anew: created with mode 0600 when new,
// truncated when it exists, never opened through a symbolic link, never anything but a
// regular file (a FIFO does not stop the open). -1 on failure.
int open_output_file(std::string_view dos_path);

// Deletes a file; false when it could not be deleted.
bool delete_file(std::string_view dos_path);

// The directory of the running executable, ending in '/'.
std::string executable_directory();

}  // namespace test_support
