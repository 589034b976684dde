# Packaging with CPack, one package per build tree:
#   the cross build (WIN32):  the Windows installer, NSIS generator, with the
#                             uninstaller and the MSI's custom-action DLL
#                             (setup/) built beside the program
#   the native build:         the message server's Debian package, DEB generator
# tools/release.sh runs both, builds the MSI with wixl (cmake/packaging/msi/),
# signs when given a certificate and puts it all into build/dist/ with
# SHA256SUMS.
# The version is the one of project() in CMakeLists.txt with the build
# number as its fourth part (MEMOTAK_VERSION).

set(CPACK_PACKAGE_VENDOR "${MEMOTAK_VENDOR}")
set(CPACK_PACKAGE_VERSION "${MEMOTAK_VERSION}")
set(CPACK_PACKAGE_CONTACT "Tarvenix <memotak@tarvenix.example>")
# Stripped binaries in every package.
set(CPACK_STRIP_FILES ON)
set(packaging_dir ${CMAKE_SOURCE_DIR}/cmake/packaging)

if(WIN32)
  # --- The Windows installer ----------------------------------------------------
  # Only the program itself: Memotak.exe, straight into the installation folder.
  install(TARGETS Memotak RUNTIME DESTINATION . COMPONENT client)
  set(CPACK_GENERATOR NSIS)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Memotak;client;/")
  set(CPACK_PACKAGE_NAME "Memotak")
  set(CPACK_PACKAGE_FILE_NAME "Memotak-${MEMOTAK_VERSION}-win32")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Memotak")
  # The installer's script is this project's own template (found on the
  # module path), not CPack's default one.
  list(APPEND CMAKE_MODULE_PATH ${packaging_dir}/nsis)
  # Read by the template: the four-part version of the installer's own
  # version resource, the program's icon, the port offered on the server page.
  set(CPACK_MEMOTAK_FILE_VERSION "${MEMOTAK_VERSION}")
  set(CPACK_MEMOTAK_ICON "${MEMOTAK_IMAGE_DIR}/icon128.ico")
  set(CPACK_MEMOTAK_DEFAULT_PORT 5555)
  # Signed (when tools/release.sh has a certificate) and checksummed in the
  # staging folder, before makensis packs them.
  set(CPACK_MEMOTAK_SIGN_SCRIPT ${CMAKE_SOURCE_DIR}/tools/sign.sh)
  set(CPACK_PRE_BUILD_SCRIPTS ${packaging_dir}/nsis/PreBuild.cmake)

  # Uninstall.exe, the uninstaller beside the program (setup/Uninstaller.cpp).
  configure_file(${CMAKE_SOURCE_DIR}/setup/Uninstaller.rc.in ${CMAKE_BINARY_DIR}/generated/Uninstaller.rc @ONLY)
  add_executable(memotak_uninstaller WIN32 ${CMAKE_SOURCE_DIR}/setup/Uninstaller.cpp
    ${CMAKE_BINARY_DIR}/generated/Uninstaller.rc)
  set_target_properties(memotak_uninstaller PROPERTIES OUTPUT_NAME Uninstall)
  set_source_files_properties(${CMAKE_BINARY_DIR}/generated/Uninstaller.rc PROPERTIES
    OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/setup/Uninstaller.manifest)
  if(MSVC)
    target_compile_options(memotak_uninstaller PRIVATE /W4)
  else()
    target_compile_options(memotak_uninstaller PRIVATE -Wall -Wextra -municode)
    target_link_options(memotak_uninstaller PRIVATE -municode -s)
  endif()
  target_link_libraries(memotak_uninstaller PRIVATE shell32 advapi32)
  add_dependencies(memotak_uninstaller memotak_images)
  install(TARGETS memotak_uninstaller RUNTIME DESTINATION . COMPONENT client)

  # MemotakSetup.dll, the MSI's custom actions for the settings
  # (setup/SettingsAction.cpp); tools/release.sh builds the MSI with wixl.
  configure_file(${CMAKE_SOURCE_DIR}/setup/SettingsAction.rc.in ${CMAKE_BINARY_DIR}/generated/SettingsAction.rc @ONLY)
  add_library(memotak_setup_actions MODULE ${CMAKE_SOURCE_DIR}/setup/SettingsAction.cpp
    ${CMAKE_BINARY_DIR}/generated/SettingsAction.rc)
  set_target_properties(memotak_setup_actions PROPERTIES OUTPUT_NAME MemotakSetup PREFIX "")
  target_link_libraries(memotak_setup_actions PRIVATE msi advapi32)
  if(MSVC)
    target_compile_options(memotak_setup_actions PRIVATE /W4)
  else()
    target_compile_options(memotak_setup_actions PRIVATE -Wall -Wextra)
    # The Windows Installer looks the entries up by their plain names.
    target_link_options(memotak_setup_actions PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--kill-at -s)
  endif()
else()
  # --- The server's Debian package ---------------------------------------------
  set(CPACK_GENERATOR DEB)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Memotak;server;/")
  set(CPACK_PACKAGE_NAME "memotak-server")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME memotak-server)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # adduser makes the service's user in postinst; libpq5 is the client of
  # the PostgreSQL store (dpkg-shlibdeps adds its version beside it).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libpq5")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "message server for the Memotak office messenger
memotak-server is the message server of Memotak, a small-office messaging
client for Windows: it keeps every message in a SQLite database (or on a
PostgreSQL server) until its recipient deletes it, and has admin commands
on a Unix socket.
The package runs it as the systemd service memotak-server, as the system
user memotak, with its database in /var/lib/memotak. The default
configuration in /etc/memotak listens on 127.0.0.1 only.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

  # Files made from server/'s own for the package: the unit runs the
  # packaged binary as the package's user and may write its backups to
  # /var/backups/memotak, the default config listens on loopback only (it
  # makes no users or groups: those are examples, commented out, in
  # server/'s config already).
  set(deb_out ${CMAKE_BINARY_DIR}/packaging/deb)
  file(MAKE_DIRECTORY ${deb_out})
  function(memotak_derive source target)
    file(READ ${source} text)
    set(pairs ${ARGN})
    while(pairs)
      list(POP_FRONT pairs from to)
      string(FIND "${text}" "${from}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "Packaging: '${from}' not found in ${source}; update cmake/Packaging.cmake")
      endif()
      string(REPLACE "${from}" "${to}" text "${text}")
    endwhile()
    file(CONFIGURE OUTPUT ${target} CONTENT "${text}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  endfunction()

  memotak_derive(${CMAKE_SOURCE_DIR}/server/memotak-server.service ${deb_out}/memotak-server.service
    "# The Memotak message server as a systemd service. Install the binary as
# /usr/local/bin/memotak-server and the config as /etc/memotak/memotak-server.conf,
# then: systemctl enable --now memotak-server"
    "# The Memotak message server as a systemd service, installed by the
# memotak-server package (enabled on installation). Its config:
# /etc/memotak/memotak-server.conf"
    "file:///usr/local/share/doc/memotak/server.md" "file:///usr/share/doc/memotak-server/server.md.gz"
    "ExecStart=/usr/local/bin/memotak-server" "ExecStart=/usr/bin/memotak-server"
    # The package makes a system user (postinst), so that the state
    # directory has a stable owner and administrators can be given the
    # admin socket through the memotak group.
    "DynamicUser=yes" "User=memotak\nGroup=memotak"
    # Backups go where a purge leaves them (made by postinst, mode 0700).
    "StateDirectoryMode=0700" "StateDirectoryMode=0700\nReadWritePaths=/var/backups/memotak")

  memotak_derive(${CMAKE_SOURCE_DIR}/server/memotak-server.conf ${deb_out}/memotak-server.conf
    "listen = [\"192.168.1.2\"]"
    "# Installed listening on this machine only: put the office network's
# address here (and choose the port), then: systemctl restart memotak-server
listen = [\"127.0.0.1\"]")

  # Debian compresses what it ships under /usr/share/doc and /usr/share/man
  # (gzip -9n: no name or time stamp, so the bytes follow the source).
  function(memotak_gzip file)
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
      message(FATAL_ERROR "Packaging: gzip failed on ${file}")
    endif()
  endfunction()
  configure_file(${packaging_dir}/deb/changelog.in ${deb_out}/changelog.Debian @ONLY)
  memotak_gzip(${deb_out}/changelog.Debian)
  configure_file(${CMAKE_SOURCE_DIR}/README.md ${deb_out}/README.md COPYONLY)
  memotak_gzip(${deb_out}/README.md)
  # The server's own manual in full, beside the README that links it.
  configure_file(${CMAKE_SOURCE_DIR}/docs/server.md ${deb_out}/server.md COPYONLY)
  memotak_gzip(${deb_out}/server.md)
  # The manual page, with the version of project().
  configure_file(${CMAKE_SOURCE_DIR}/docs/memotak-server.8.in ${deb_out}/memotak-server.8 @ONLY)
  memotak_gzip(${deb_out}/memotak-server.8)

  install(TARGETS memotak-server RUNTIME DESTINATION bin COMPONENT server)
  install(FILES ${deb_out}/memotak-server.service DESTINATION /lib/systemd/system COMPONENT server)
  install(FILES ${deb_out}/memotak-server.conf DESTINATION /etc/memotak COMPONENT server)
  install(DIRECTORY DESTINATION /var/lib/memotak COMPONENT server)
  install(FILES ${packaging_dir}/deb/copyright ${deb_out}/changelog.Debian.gz ${deb_out}/README.md.gz ${deb_out}/server.md.gz
    ${packaging_dir}/deb/README.Debian
    DESTINATION share/doc/memotak-server COMPONENT server)
  install(FILES ${deb_out}/memotak-server.8.gz DESTINATION share/man/man8 COMPONENT server)
  # The page names every command and option the program's --help lists.
  add_test(NAME package.man_page
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/man_page.sh $<TARGET_FILE:memotak-server>
            ${CMAKE_SOURCE_DIR}/docs/memotak-server.8.in)
  # The administrative template for Group Policy (shipped with the Windows
  # release by tools/release.sh) as the policy editor reads it.
  add_test(NAME package.policy_template
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/install/policy_template.py
            ${packaging_dir}/policy/Memotak.admx ${packaging_dir}/policy/en-US/Memotak.adml)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging_dir}/deb/conffiles
    ${packaging_dir}/deb/postinst
    ${packaging_dir}/deb/prerm
    ${packaging_dir}/deb/postrm)
endif()

include(CPack)
