/*
 * Checks that MIME type text, read line by line, yields one entry per extension, with a dot put
 * before it.
 */
#include "platform/system_types.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(MimeTypesText, ExtensionsByLineWithCommentsAndBlankLines) {
    // A "#" also ends a line midway, so "txt2" gives no entry. The carriage return must not stick
    // to "wasm", and a type without extensions adds nothing.
    auto entries = parseMimeTypesText("# comment line\n"
                                      "text/html\t\thtml htm  # old names follow\n"
                                      "application/wasm wasm\r\n"
                                      "application/x-nothing\n"
                                      "\n"
                                      "  image/png   png\n"
                                      "text/plain txt #txt2\n"
                                      "last/type last");
    ExtensionTypes expected = {{".html", "text/html"},       {".htm", "text/html"}, {".wasm", "application/wasm"},
                               {".png", "image/png"},        {".txt", "text/plain"}, {".last", "last/type"}};
    EXPECT_EQ(entries, expected);
}

} // namespace
} // namespace skarnveld
