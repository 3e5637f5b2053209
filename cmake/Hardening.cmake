# The distribution's hardening (what dpkg-buildflags gives Debian's own
# packages), for every program and library of the build: a vault shared by
# someone else is input from outside, and the programs that read it hold the
# key. Fortification is defined everywhere; glibc turns it off where the code
# is not optimised, so debug builds have it in the targets that are
# optimised there too (vault_optimised).

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
add_compile_definitions(_FORTIFY_SOURCE=2)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# vault_optimised(target...)
# Optimised in every build, and so fortified.
function(vault_optimised)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O2)
  endforeach()
endfunction()
