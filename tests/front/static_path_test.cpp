/*
 * Checks three path helpers with tables of input and expected result: cleanUrlPath normalises a
 * URL path, lastSegment picks the final name, and isSafeFolderPath judges an already cleaned path.
 * The last takes the Windows rules as a flag, so both rule sets are tested on any platform.
 */
#include "front/static_path.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

// A ".." removes the segment before it and is dropped at the root. For "/a/../../..//b/..", "a" is
// added and removed, two more ".." have nothing to remove, the empty segment is skipped, and "b"
// is added and removed, leaving "/".
TEST(StaticPath, CleaningStaysBelowTheRoot) {
    struct Case {
        const char* path;
        const char* cleaned;
    } cases[] = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b"},
        {"//a///b//", "/a/b"},
        {"/./a/./b/.", "/a/b"},
        {"/a/../b", "/b"},
        {"/a/b/../../c", "/c"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/../../..//b/..", "/"},
        {"/a/..b/c..", "/a/..b/c.."},  // dots inside names are names
        {"/a/.../b", "/a/.../b"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanUrlPath(c.path), c.cleaned) << c.path;
}

// These inputs are not cleaned first: trailing slashes are skipped, but "/." still yields ".".
// With no name at all the result is "/", not an empty string.
TEST(StaticPath, LastSegment) {
    struct Case {
        const char* path;
        const char* last;
    } cases[] = {{"/game", "game"}, {"/a/app.js/", "app.js"}, {"/a/b//", "b"}, {"/", "/"}, {"//", "/"}, {"/.", "."}};
    for (const auto& c : cases) EXPECT_EQ(lastSegment(c.path), c.last) << c.path;
}

TEST(StaticPath, UnsafePaths) {
    using namespace std::string_literals;
    struct Case {
        // A std::string, because the "/a\0b"s case must keep its NUL; a plain C string would end
        // at "/a" and look safe.
        std::string cleaned;
        bool safeHere;
        bool safeOnWindows;
    } cases[] = {
        {"/", true, true},
        {"/game/index.html", true, true},
        {"/\xC3\xBC" "ber/x", true, true},
        {"/a\xFF", false, false},           // not UTF-8
        {"/a/\xC0\xAF", false, false},      // overlong "/"
        {"/a\0b"s, false, false},
        {"/c:/windows", false, false},
        {"/file.txt:stream", false, false},
        {"/a\\b", false, false},
        {"/con", true, false},
        {"/docs/NUL.txt", true, false},
        {"/Com1", true, false},
        {"/lpt9.log", true, false},
        {"/COM\xC2\xB9", true, false},
        {"/aux /x", true, false},
        {"/CONOUT$", true, false},
        {"/conin$.txt", true, false},
        {"/console", true, true},
        {"/com0", true, true},
        {"/com10", true, true},
        {"/nul-x", true, true},
        {"/index.html.", true, false},  // Windows would open index.html
        {"/index.html ", true, false},
        {"/game. /x", true, false},
        {"/a/...", true, false},
        {"/a/.b/c.d", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeFolderPath(c.cleaned, false), c.safeHere) << ::testing::PrintToString(c.cleaned);
        EXPECT_EQ(isSafeFolderPath(c.cleaned, true), c.safeOnWindows) << ::testing::PrintToString(c.cleaned);
    }
}

} // namespace
} // namespace skarnveld
