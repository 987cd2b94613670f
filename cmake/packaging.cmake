# Install rules and the Linux packages (`make package`): a .deb with the
# systemd units and a tarball of the program with its documentation. The
# Windows zip is made by its own build (`make package-windows`).

include(GNUInstallDirs)

# The man page and the release name carry the version too; a release that
# forgets one of them fails here rather than in a user's `man skarnveld`.
file(STRINGS src/base/version.hpp version_line REGEX "version = \"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "src/base/version.hpp says ${CMAKE_MATCH_1}, project() says ${PROJECT_VERSION}")
endif()
file(STRINGS docs/skarnveld.1 man_title REGEX "^\\.TH ")
if(NOT man_title MATCHES "\"skarnveld ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "docs/skarnveld.1 is not about version ${PROJECT_VERSION}: ${man_title}")
endif()

install(TARGETS skarnveld RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES README.md LICENSE docs/deploy.md docs/SECURITY.md docs/deploy/nginx-skarnveld.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# Debian's man pages are gzipped; -n leaves name and time out, so the same
# page gives the same bytes.
set(man_page_gz ${CMAKE_CURRENT_BINARY_DIR}/skarnveld.1.gz)
add_custom_command(OUTPUT ${man_page_gz}
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/docs/skarnveld.1 ${man_page_gz}
    DEPENDS docs/skarnveld.1
    VERBATIM)
add_custom_target(man_page ALL DEPENDS ${man_page_gz})
install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

# The units name /usr/bin/skarnveld, so they belong to the .deb alone (its
# prefix is /usr), not to the tarball, which unpacks anywhere.
install(FILES packaging/skarnveld.service packaging/skarnveld@.service
    DESTINATION lib/systemd/system COMPONENT service)
# Their settings, the allow list first: a conffile of the .deb
# (packaging/debian/conffiles), so that an upgrade keeps the operator's.
install(FILES packaging/default/skarnveld DESTINATION /etc/default COMPONENT service)

set(SKARNVELD_PACKAGE_CONTACT "The skarnveld developers <skarnveld@example.invalid>"
    CACHE STRING "Maintainer field of the .deb")

set(CPACK_PACKAGE_NAME skarnveld)
set(CPACK_PACKAGE_VENDOR "The skarnveld developers")
set(CPACK_PACKAGE_CONTACT "${SKARNVELD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket to TCP bridge for the browser build of the game")
set(CPACK_PACKAGE_DESCRIPTION [[
A page in a browser can open WebSockets but not TCP connections. skarnveld
accepts WebSocket upgrades at /to/<host>:<port> on one HTTP port, dials that
TCP destination and relays bytes both ways, unchanged. Beside the bridge it
serves the game page folder, answers /ping and can restrict destinations to
an allow list.]])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB TGZ)
if(CMAKE_CROSSCOMPILING AND SKARNVELD_CROSS_DEB_ARCH STREQUAL "")
    set(CPACK_GENERATOR TGZ)
endif()

# skarnveld-<version>-linux-x86_64.tar.gz, with one folder of that name.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" package_system)
set(CPACK_PACKAGE_FILE_NAME "skarnveld-${PROJECT_VERSION}-${package_system}")

# skarnveld_<version>_amd64.deb; the libraries it needs (libc, libstdc++,
# libgcc) and their lowest versions come from dpkg-shlibdeps.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(SKARNVELD_CROSS_DEB_ARCH "")
if(CMAKE_CROSSCOMPILING)
    # A cross build (cmake/aarch64-linux-gnu.cmake) makes skarnveld_<version>_arm64.deb:
    # Debian's name for the target comes from its GNU triple, and the
    # dependencies from the libraries in the cross compiler's tree, which
    # cmake/cross-depends.cmake turns into the target's package names when
    # CPack makes the .deb.
    find_program(SKARNVELD_DPKG_ARCHITECTURE dpkg-architecture)
    if(SKARNVELD_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
        execute_process(
            COMMAND ${SKARNVELD_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
            OUTPUT_VARIABLE SKARNVELD_CROSS_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(SKARNVELD_CROSS_DEB_ARCH STREQUAL "" OR NOT SKARNVELD_CROSS_SYSROOT)
        message(STATUS "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE} (dpkg-architecture, from dpkg-dev) "
                       "or no SKARNVELD_CROSS_SYSROOT from the toolchain file: this build makes the tarball only")
        set(SKARNVELD_CROSS_DEB_ARCH "")
    else()
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SKARNVELD_CROSS_DEB_ARCH})
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What differs between the generators is set when CPack runs them.
configure_file(cmake/cpack-generators.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack-generators.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-generators.cmake)

include(CPack)
