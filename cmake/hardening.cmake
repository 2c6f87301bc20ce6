# Hardening for every build type: position-independent executables, a stack protector,
# the whole relocation table read-only after start-up, and the checked variants of the C
# library's string and I/O calls where the code is optimised (they need it to see sizes).
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong
                    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro,-z,now)
