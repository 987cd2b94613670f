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

set(SKARNVELD_CROSS_TREE ${SKARNVELD_CROSS_SYSROOT})
set(SKARNVELD_CROSS_NAME ARM)
include(${CMAKE_CURRENT_LIST_DIR}/cross-roots.cmake)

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
