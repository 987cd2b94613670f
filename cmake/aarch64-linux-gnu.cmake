# Cross build for 64-bit ARM Linux from Debian with its cross compiler
# (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# Headers and libraries come from the cross compiler's tree
# (/usr/aarch64-linux-gnu: libc, the C++ runtime) and from a folder that
# holds nothing but a link to the host's Boost headers, so no other header
# or library of the build machine can slip into the ARM program. The tests
# run under qemu-aarch64 (Debian's qemu-user) with that tree as the root its
# dynamic loader searches.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SKARNVELD_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SKARNVELD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SKARNVELD_CROSS_TRIPLE}-g++)
# The cross compiler's own tree: the ARM loader, C library and C++ runtime
# in lib/, where the emulator's programs find them (below) and where the
# .deb's dependencies are read from (cmake/packaging.cmake).
set(SKARNVELD_CROSS_SYSROOT /usr/${SKARNVELD_CROSS_TRIPLE})

# Where the host keeps the Boost headers (header-only use: Asio and Beast).
set(SKARNVELD_HOST_BOOST_HEADERS /usr/include/boost CACHE PATH "The host's boost/ header folder")

# The folder with only boost/ in it: made once in the top build folder. The
# compiler checks CMake runs in folders of their own read this file again;
# they are handed the same folder rather than making another.
if(NOT SKARNVELD_BOOST_ONLY_INCLUDE)
    set(SKARNVELD_BOOST_ONLY_INCLUDE ${CMAKE_BINARY_DIR}/boost-only-include)
endif()
if(NOT EXISTS ${SKARNVELD_BOOST_ONLY_INCLUDE}/boost)
    file(MAKE_DIRECTORY ${SKARNVELD_BOOST_ONLY_INCLUDE})
    file(CREATE_LINK ${SKARNVELD_HOST_BOOST_HEADERS} ${SKARNVELD_BOOST_ONLY_INCLUDE}/boost SYMBOLIC)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SKARNVELD_BOOST_ONLY_INCLUDE SKARNVELD_HOST_BOOST_HEADERS)

set(CMAKE_FIND_ROOT_PATH ${SKARNVELD_CROSS_SYSROOT} ${SKARNVELD_BOOST_ONLY_INCLUDE})
# Programs run on the build machine; everything linked or included comes
# from the roots above only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost by its headers alone: not the host's CMake package files, which
# describe the host's libraries.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(Boost_INCLUDE_DIR ${SKARNVELD_BOOST_ONLY_INCLUDE} CACHE PATH "Boost headers for the ARM build")

# How the build machine runs what this build makes: CTest starts the ARM
# programs through it. -L makes the emulator look for every absolute path
# under the cross tree first, so the ARM loader is the cross compiler's; the
# library path makes that loader take the C library and C++ runtime from the
# cross tree too. Without it, on a machine that also has Debian's own arm64
# runtime installed (dpkg --add-architecture arm64, as the package check
# does), the loader would find that in /lib/aarch64-linux-gnu, a C library
# of another build than the loader, and the program hangs.
find_program(SKARNVELD_QEMU_AARCH64 qemu-aarch64)
if(SKARNVELD_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SKARNVELD_QEMU_AARCH64}
        -L ${SKARNVELD_CROSS_SYSROOT} -E LD_LIBRARY_PATH=${SKARNVELD_CROSS_SYSROOT}/lib)
    # The same as qemu-user's environment variables, for callers that take
    # the emulator as one word (tests/interop's SKARNVELD_LAUNCHER).
    set(SKARNVELD_CROSS_EMULATOR_ENVIRONMENT
        QEMU_LD_PREFIX=${SKARNVELD_CROSS_SYSROOT} QEMU_SET_ENV=LD_LIBRARY_PATH=${SKARNVELD_CROSS_SYSROOT}/lib)
endif()
