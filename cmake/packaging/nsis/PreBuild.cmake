# CPack's pre-build step for the Windows installer (CPACK_PRE_BUILD_SCRIPTS),
# run once the files are staged and before makensis packs them: the staged
# Memotak.exe and Uninstall.exe are signed (when tools/release.sh is given a
# certificate) and get their PE checksums, so that what the installer
# unpacks is exactly what was signed.
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(name Memotak.exe Uninstall.exe)
  if(NOT EXISTS "${staged}/${name}")
    message(FATAL_ERROR "PreBuild: no ${name} in ${staged}")
  endif()
endforeach()
execute_process(COMMAND bash "${CPACK_MEMOTAK_SIGN_SCRIPT}" "${staged}/Memotak.exe" "${staged}/Uninstall.exe"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "PreBuild: signing failed:\n${out}")
endif()
