# What the cross toolchain files share: headers and libraries come only from
# the cross compiler's own tree (SKARNVELD_CROSS_TREE, set before this file is
# included) and from a folder that holds nothing but a link to the host's
# Boost headers, so no other header or library of the build machine can slip
# into the program. SKARNVELD_CROSS_NAME says which build, for the cache.

# Where the host keeps the Boost headers (header-only use: Asio and Beast).
set(SKARNVELD_HOST_BOOST_HEADERS /usr/include/boost CACHE PATH "The host's boost/ header folder")

# The folder with only boost/ in it: made once in the top build folder. The
# compiler checks CMake runs in folders of their own read the toolchain file
# again; they are handed the same folder rather than making another.
if(NOT SKARNVELD_BOOST_ONLY_INCLUDE)
    set(SKARNVELD_BOOST_ONLY_INCLUDE ${CMAKE_BINARY_DIR}/boost-only-include)
endif()
if(NOT EXISTS ${SKARNVELD_BOOST_ONLY_INCLUDE}/boost)
    file(MAKE_DIRECTORY ${SKARNVELD_BOOST_ONLY_INCLUDE})
    file(CREATE_LINK ${SKARNVELD_HOST_BOOST_HEADERS} ${SKARNVELD_BOOST_ONLY_INCLUDE}/boost SYMBOLIC)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SKARNVELD_BOOST_ONLY_INCLUDE SKARNVELD_HOST_BOOST_HEADERS)

set(CMAKE_FIND_ROOT_PATH ${SKARNVELD_CROSS_TREE} ${SKARNVELD_BOOST_ONLY_INCLUDE})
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
set(Boost_INCLUDE_DIR ${SKARNVELD_BOOST_ONLY_INCLUDE} CACHE PATH "Boost headers for the ${SKARNVELD_CROSS_NAME} build")
