# The distribution's hardening flags for what ships on Linux (the message
# server): the set dpkg-buildflags gives with hardening=+all on Debian 12.
# Stack protector, fortified libc calls (which need optimisation), format
# checks, position-independent code, full RELRO with immediate binding.
#   memotak_harden(TARGET...)
include(CheckPIESupported)
check_pie_supported()

function(memotak_harden)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong -Wformat -Werror=format-security
      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endforeach()
endfunction()
