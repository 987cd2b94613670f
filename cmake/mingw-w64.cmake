# Cross build for 64-bit Windows from Debian with MinGW-w64 (the POSIX
# threads flavour, which gives std::thread and std::mutex):
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64.cmake
# Headers and libraries come from the cross compiler's own tree and from a
# folder that holds nothing but a link to the host's Boost headers, so no
# other header of the build machine can slip into the Windows program.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SKARNVELD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SKARNVELD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SKARNVELD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SKARNVELD_MINGW_TRIPLE}-windres)

set(SKARNVELD_CROSS_TREE /usr/${SKARNVELD_MINGW_TRIPLE})
set(SKARNVELD_CROSS_NAME Windows)
include(${CMAKE_CURRENT_LIST_DIR}/cross-roots.cmake)
