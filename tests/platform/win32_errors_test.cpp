/*
 * Checks which std::errc meaning errcOfWin32FileError gives for a Win32 error code, and that codes
 * outside its mapping give none. The table holds plain numbers, so the test also runs where there
 * are no Windows headers; on Windows the static_assert ties the numbers to the header's names at
 * compile time.
 */
#include "platform/win32_errors.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace skarnveld {
namespace {

// The codes by number, as winerror.h has them, so the table checks the
// numbers too; where the Windows headers are at hand they confirm them.
#ifdef _WIN32
static_assert(ERROR_FILE_NOT_FOUND == 2 && ERROR_PATH_NOT_FOUND == 3 && ERROR_TOO_MANY_OPEN_FILES == 4 &&
              ERROR_ACCESS_DENIED == 5 && ERROR_NOT_ENOUGH_MEMORY == 8 && ERROR_OUTOFMEMORY == 14 &&
              ERROR_INVALID_DRIVE == 15 && ERROR_NO_MORE_FILES == 18 && ERROR_NOT_READY == 21 &&
              ERROR_GEN_FAILURE == 31 && ERROR_SHARING_VIOLATION == 32 && ERROR_LOCK_VIOLATION == 33 &&
              ERROR_HANDLE_EOF == 38 && ERROR_NOT_SUPPORTED == 50 && ERROR_BAD_NETPATH == 53 &&
              ERROR_BAD_NET_NAME == 67 && ERROR_INVALID_PARAMETER == 87 && ERROR_INVALID_NAME == 123 &&
              ERROR_BAD_PATHNAME == 161 && ERROR_FILENAME_EXCED_RANGE == 206 && ERROR_DIRECTORY == 267 &&
              ERROR_DELETE_PENDING == 303 && ERROR_CANT_RESOLVE_FILENAME == 1921 && ERROR_INVALID_FUNCTION == 1 &&
              ERROR_INVALID_DATA == 13);
#endif

TEST(Win32FileErrors, MeanTheErrorsCallersCompareWith) {
    using E = std::errc;
    struct Case {
        // A code must be matched as a Win32 number and never passed through as an errno. EACCES is
        // 13 on Unix, so a pass-through would turn 13 into permission_denied, the meaning that
        // belongs to code 5.
        std::uint32_t code;
        // Printed when a row fails and not part of the comparison, so it can carry a remark as
        // well.
        const char* name;
        // std::nullopt is an expectation of its own: the function must report that it knows no
        // meaning, not pick a general error.
        std::optional<std::errc> meaning;
    } cases[] = {
        // The static pages answer 404 for these two meanings...
        {2, "ERROR_FILE_NOT_FOUND", E::no_such_file_or_directory},
        {3, "ERROR_PATH_NOT_FOUND", E::no_such_file_or_directory},
        {123, "ERROR_INVALID_NAME", E::no_such_file_or_directory},
        {161, "ERROR_BAD_PATHNAME", E::no_such_file_or_directory},
        {15, "ERROR_INVALID_DRIVE", E::no_such_file_or_directory},
        {53, "ERROR_BAD_NETPATH", E::no_such_file_or_directory},
        {67, "ERROR_BAD_NET_NAME", E::no_such_file_or_directory},
        {303, "ERROR_DELETE_PENDING", E::no_such_file_or_directory},
        {267, "ERROR_DIRECTORY", E::not_a_directory},
        // ...403 for this one...
        {5, "ERROR_ACCESS_DENIED", E::permission_denied},
        {32, "ERROR_SHARING_VIOLATION", E::permission_denied},
        {33, "ERROR_LOCK_VIOLATION", E::permission_denied},
        // ...and 500 for all the others.
        {4, "ERROR_TOO_MANY_OPEN_FILES", E::too_many_files_open},
        {8, "ERROR_NOT_ENOUGH_MEMORY", E::not_enough_memory},
        {14, "ERROR_OUTOFMEMORY", E::not_enough_memory},
        {21, "ERROR_NOT_READY", E::resource_unavailable_try_again},
        {50, "ERROR_NOT_SUPPORTED", E::not_supported},
        {87, "ERROR_INVALID_PARAMETER", E::invalid_argument},
        {206, "ERROR_FILENAME_EXCED_RANGE", E::filename_too_long},
        {1921, "ERROR_CANT_RESOLVE_FILENAME", E::too_many_symbolic_link_levels},
        {0, "ERROR_SUCCESS", std::nullopt},
        {18, "ERROR_NO_MORE_FILES", std::nullopt},
        {31, "ERROR_GEN_FAILURE", std::nullopt},
        {38, "ERROR_HANDLE_EOF", std::nullopt},
        // Unix errno values of the same meanings are no Win32 codes of them.
        {1, "ERROR_INVALID_FUNCTION (EPERM's number)", std::nullopt},
        {13, "ERROR_INVALID_DATA (EACCES's number)", std::nullopt},
    };
    // An empty optional equals only another empty one, so a meaning given where none is expected
    // fails just as a wrong one does. EXPECT_EQ keeps going, so one run shows every row that
    // differs.
    for (const auto& c : cases) EXPECT_EQ(errcOfWin32FileError(c.code), c.meaning) << c.name;
}

} // namespace
} // namespace skarnveld
