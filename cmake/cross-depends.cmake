# The Depends field of a .deb whose program was linked against a cross
# compiler's libraries (Debian's <name>-<arch>-cross packages, such as
# libstdc++6-arm64-cross in /usr/aarch64-linux-gnu/lib); read by CPack
# through cpack-generators.cmake when it makes the .deb of a cross build.
#
# dpkg-shlibdeps finds those libraries when told their folder, but what it
# reads about them is written for the build machine: libgcc_s comes out as
# "libgcc-s1-arm64-cross (>= 3.0)", a package of the build machine, the C
# and C++ runtimes as "libc6:arm64 (>= 2.36)" and "libstdc++6:arm64" with no
# version at all. On the machine the .deb is for, the packages are libc6,
# libgcc-s1 and libstdc++6, and an unversioned libstdc++6 would let a
# runtime older than the one linked against satisfy it. So: the names
# without the cross suffix and without the architecture, and where no
# version was given, the upstream version of the cross package that holds
# the library (the runtime the program was linked against), as a Debian
# shlibs file gives it.

# skarnveld_cross_depends(<program> <library folder> <architecture> <work folder> <result variable>)
function(skarnveld_cross_depends program library_dir arch work_dir out_var)
    file(MAKE_DIRECTORY ${work_dir}/debian)
    file(TOUCH ${work_dir}/debian/control)
    execute_process(
        COMMAND dpkg-shlibdeps -O -l${library_dir} -e ${program}
        WORKING_DIRECTORY ${work_dir}
        OUTPUT_VARIABLE shlibdeps_out ERROR_VARIABLE shlibdeps_err RESULT_VARIABLE shlibdeps_result)
    if(NOT shlibdeps_result EQUAL 0 OR NOT shlibdeps_out MATCHES "shlibs:Depends=([^\n]*)")
        message(FATAL_ERROR "dpkg-shlibdeps on ${program} (libraries in ${library_dir}) failed:\n"
                            "${shlibdeps_out}${shlibdeps_err}")
    endif()
    string(REPLACE ", " ";" entries "${CMAKE_MATCH_1}")

    set(depends)
    foreach(entry IN LISTS entries)
        # name, an optional :arch, an optional " (>= version)"
        if(NOT entry MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9-]+)?( \\(.*\\))?$")
            message(FATAL_ERROR "dpkg-shlibdeps gave a dependency this does not read: '${entry}'")
        endif()
        set(name ${CMAKE_MATCH_1})
        set(relation "${CMAKE_MATCH_3}")
        string(REGEX REPLACE "-${arch}-cross$" "" name ${name})
        if(relation STREQUAL "")
            execute_process(
                COMMAND dpkg-query -W -f=\${Version} ${name}-${arch}-cross
                OUTPUT_VARIABLE cross_version RESULT_VARIABLE query_result ERROR_QUIET)
            # 12.2.0-14cross1 -> 12.2.0 (an epoch, if any, kept)
            if(NOT query_result EQUAL 0 OR NOT cross_version MATCHES "^([0-9]+:)?[0-9][^-]*")
                message(FATAL_ERROR "${name}: no version from dpkg-shlibdeps, and no ${name}-${arch}-cross "
                                    "package to take it from")
            endif()
            set(relation " (>= ${CMAKE_MATCH_0})")
        endif()
        list(APPEND depends "${name}${relation}")
    endforeach()
    list(JOIN depends ", " depends)
    set(${out_var} "${depends}" PARENT_SCOPE)
endfunction()
