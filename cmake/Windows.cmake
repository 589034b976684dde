# The Windows program and the tests that run under Wine (or on Windows itself).

enable_language(RC)

# --- Built for size -------------------------------------------------------------
# The program is small and spends its time in the window system, not in
# its own code, so the release build is optimised for size, every function
# and datum gets a section of its own and the linker drops the ones nothing
# uses. The program throws no exception of its own and catches none (one
# from the standard library, out of memory, ends it either way), so its code
# carries no unwind tables or clean-up paths for them; tests/win turns them
# on again for the tests' own code. tests/win/run_note_benchmark.sh measures
# the stripped Memotak.exe against its raw Win32 baseline built alike.
# Plain (not cached) settings, so that an existing build tree takes them too;
# they cover every target of the Windows build, the shared layers included.
if(NOT MSVC)
  string(REGEX REPLACE "(^| )-O[0-9s]( |$)" " -Os " CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
  string(REGEX REPLACE "(^| )-O[0-9s]( |$)" " -Os " CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
  string(APPEND CMAKE_CXX_FLAGS " -ffunction-sections -fdata-sections -fno-exceptions -fno-asynchronous-unwind-tables")
  string(APPEND CMAKE_C_FLAGS " -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--gc-sections")
endif()

# --- Icons and bitmaps, drawn by the generator in tools/ -------------------
# The generator's image table is the one list of the images: it writes them
# with images.rc, the fragment of resource script that res/Memotak.rc
# includes, so nothing here names a single image.
set(MEMOTAK_IMAGE_DIR ${CMAKE_BINARY_DIR}/generated)
set(MEMOTAK_IMAGE_SCRIPT ${MEMOTAK_IMAGE_DIR}/images.rc)
include(${CMAKE_SOURCE_DIR}/tools/imagegen/Sources.cmake)
list(TRANSFORM MEMOTAK_IMAGEGEN_SOURCES PREPEND ${MEMOTAK_IMAGEGEN_SOURCE_DIR}/ OUTPUT_VARIABLE MEMOTAK_IMAGEGEN_INPUTS)
list(APPEND MEMOTAK_IMAGEGEN_INPUTS ${CMAKE_SOURCE_DIR}/res/resource.h)

if(CMAKE_CROSSCOMPILING)
  # The generator runs on the build machine: build it with the host's compiler.
  include(ExternalProject)
  set(HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host-tools)
  ExternalProject_Add(host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools
    BINARY_DIR ${HOST_TOOLS_DIR}/build
    INSTALL_DIR ${HOST_TOOLS_DIR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${HOST_TOOLS_DIR}/bin/memotak-imagegen)
  set(IMAGEGEN ${HOST_TOOLS_DIR}/bin/memotak-imagegen)
  # The target orders the builds; the sources make the images be drawn again.
  set(IMAGEGEN_DEPENDS host_tools ${MEMOTAK_IMAGEGEN_INPUTS})
else()
  add_subdirectory(tools)
  set(IMAGEGEN $<TARGET_FILE:memotak-imagegen>)
  set(IMAGEGEN_DEPENDS memotak-imagegen)
endif()

# The generator rewrites only the images whose bytes changed, and images.rc
# whenever one did; the stamp keeps the rule from running again when no
# source changed.
add_custom_command(
  OUTPUT ${MEMOTAK_IMAGE_DIR}/images.stamp
  BYPRODUCTS ${MEMOTAK_IMAGE_SCRIPT}
  COMMAND ${IMAGEGEN} ${MEMOTAK_IMAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${MEMOTAK_IMAGE_DIR}/images.stamp
  DEPENDS ${IMAGEGEN_DEPENDS}
  COMMENT "Drawing icons and bitmaps")
add_custom_target(memotak_images DEPENDS ${MEMOTAK_IMAGE_DIR}/images.stamp)

# --- Resources ------------------------------------------------------------------
# The version resource is written from the project's version; the manifest
# (res/Manifest.rc) sits beside the resource script. Every executable that
# links this object carries all three.
configure_file(${CMAKE_SOURCE_DIR}/res/Version.rc.in ${MEMOTAK_IMAGE_DIR}/Version.rc @ONLY)
add_library(memotak_resources OBJECT res/Memotak.rc res/Manifest.rc ${MEMOTAK_IMAGE_DIR}/Version.rc)
target_include_directories(memotak_resources PRIVATE ${CMAKE_SOURCE_DIR}/res ${MEMOTAK_IMAGE_DIR})
set_source_files_properties(res/Manifest.rc PROPERTIES OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/res/Memotak.manifest)
if(MSVC)
  # The manifest is a resource of its own: the linker must not add another.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " /MANIFEST:NO")
endif()
set_source_files_properties(res/Memotak.rc PROPERTIES OBJECT_DEPENDS "${MEMOTAK_IMAGE_SCRIPT};${CMAKE_SOURCE_DIR}/res/resource.h")
add_dependencies(memotak_resources memotak_images)

# --- The class library ------------------------------------------------------
# Stands on nothing of the program: only the plain time stamp library.
add_library(memotak_framework STATIC
  framework/Afx.cpp
  framework/AsyncSocket.cpp
  framework/Button.cpp
  framework/ComboBoxEx.cpp
  framework/DataExchange.cpp
  framework/DialogMark.cpp
  framework/DateTimeText.cpp
  framework/Dialog.cpp
  framework/FittedText.cpp
  framework/ImageList.cpp
  framework/Instance.cpp
  framework/OleDateTime.cpp
  framework/SpinButtonCtrl.cpp
  framework/String.cpp
  framework/WinApp.cpp
  framework/Wnd.cpp)
target_include_directories(memotak_framework PUBLIC ${CMAKE_SOURCE_DIR}/framework)
target_compile_definitions(memotak_framework PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX STRICT _WIN32_WINNT=0x0601)
target_link_libraries(memotak_framework PUBLIC memotak_base ws2_32 comctl32 user32 gdi32 advapi32 shell32)
if(MSVC)
  target_compile_options(memotak_framework PUBLIC /W4)
else()
  target_compile_options(memotak_framework PUBLIC -Wall -Wextra)
endif()

# --- The program's layers: a graph, each standing only on those it names --
# Each layer has a folder of its own; its headers are public because a layer
# above includes them. tools/check_includes.sh checks the same graph on the
# sources (CONTRIBUTING.md, "Layers").

# The resource ids (res/resource.h) of the windows and their images.
add_library(memotak_resource_ids INTERFACE)
target_include_directories(memotak_resource_ids INTERFACE ${CMAKE_SOURCE_DIR}/res)

# The connection: sockets, the name's addresses, TLS through the system's
# Schannel and the protocol, no window of the program.
add_library(memotak_net STATIC net/HostResolver.cpp net/KerberosClient.cpp net/ServerSocket.cpp net/SignOnExchange.cpp
            net/SignOnSecrets.cpp net/TlsChannel.cpp)
target_include_directories(memotak_net PUBLIC ${CMAKE_SOURCE_DIR}/net)
target_link_libraries(memotak_net PUBLIC memotak_framework memotak_wire secur32 crypt32)

# The pale-yellow window base, its colours and the drag handle: what every
# small window of the program stands on.
add_library(memotak_paper STATIC paper/DragButton.cpp paper/PaperDlg.cpp)
target_include_directories(memotak_paper PUBLIC ${CMAKE_SOURCE_DIR}/paper)
target_link_libraries(memotak_paper PUBLIC memotak_framework memotak_resource_ids)

# The notes and the small windows they open.
add_library(memotak_notes STATIC
  notes/ComposeDlg.cpp
  notes/InfoDlg.cpp
  notes/NoteDlg.cpp
  notes/NoteList.cpp
  notes/NoteText.cpp)
target_include_directories(memotak_notes PUBLIC ${CMAKE_SOURCE_DIR}/notes)
target_link_libraries(memotak_notes PUBLIC memotak_net memotak_paper)

# The settings and the dialog that edits them: only the class library.
add_library(memotak_settings STATIC settings/ConfigDlg.cpp settings/Settings.cpp)
target_include_directories(memotak_settings PUBLIC ${CMAKE_SOURCE_DIR}/settings)
target_link_libraries(memotak_settings PUBLIC memotak_framework memotak_resource_ids)

# The tray icon, and the quick bar that carries out its commands.
add_library(memotak_tray STATIC tray/IconLocation.cpp tray/QuickBarDlg.cpp tray/SystemTray.cpp)
target_include_directories(memotak_tray PUBLIC ${CMAKE_SOURCE_DIR}/tray)
target_link_libraries(memotak_tray PUBLIC memotak_notes memotak_settings)

# The main window, which holds everything together.
add_library(memotak_app STATIC app/MainDlg.cpp app/ServerErrorBoxes.cpp)
target_include_directories(memotak_app PUBLIC ${CMAKE_SOURCE_DIR}/app)
target_link_libraries(memotak_app PUBLIC memotak_tray)

# --- Memotak.exe ------------------------------------------------------------
# The framework's entry point (WinMain) is compiled here rather than into
# memotak_framework: the test programs have an entry point of their own.
add_executable(Memotak WIN32 app/NoteApp.cpp framework/AppMain.cpp $<TARGET_OBJECTS:memotak_resources>)
target_link_libraries(Memotak PRIVATE memotak_app)
set_target_properties(Memotak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(NOT MSVC)
  # The release build is stripped (the installer strips what it ships, too).
  target_link_options(Memotak PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endif()

add_subdirectory(tests/win)
add_subdirectory(tests/e2e)
add_subdirectory(tests/install)
