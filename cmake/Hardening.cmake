# The distribution's hardening (what dpkg-buildflags gives Debian's own
# packages), for every program and library of the build: a vault shared by
# someone else is input from outside, and the programs that read it hold the
# key. Fortification needs optimisation (without it glibc warns, and warnings
# are errors): optimised builds have it everywhere, debug builds in the
# targets that are optimised there too (vault_optimised).

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# vault_optimised(target...)
# Optimised in every build, with fortification.
function(vault_optimised)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O2)
    target_compile_definitions(${target} PRIVATE $<$<CONFIG:Debug>:_FORTIFY_SOURCE=2>)
  endforeach()
endfunction()
