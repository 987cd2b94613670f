#include "front/type_table.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

// What the table gives for an extension; "" where it knows none.
struct Lookup {
    const char* extension;
    const char* type;
};

TEST(TypeTable, BuiltInsFoundExactlyThenInLowerCase) {
    TypeTable table({});
    const Lookup cases[] = {
        {".html", "text/html; charset=utf-8"},
        {".HTML", "text/html; charset=utf-8"},
        {".Js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".avif", "image/avif"},
        {".xml", "text/xml; charset=utf-8"},
        {".txt", ""},
        {"", ""},
        {"html", ""},
    };
    for (const Lookup& c : cases) EXPECT_EQ(table.lookup(c.extension), c.type) << c.extension;
}

TEST(TypeTable, CompletedFromTheSystemListWithItsExceptions) {
    TypeTable table({
        {".ogg", "audio/ogg"},                      // added
        {".wasm", "application/x-wasm"},            // replaces a built-in
        {".js", "text/plain"},                      // skipped
        {".mjs", "text/plain; charset=utf-8"},      // only .js is protected
        {".css", "text/css"},                       // text gains a charset
        {".txt", "text/plain; charset=iso-8859-1"}, // a charset stays
        {".bad", "not a type"},                     // skipped
        {".bad2", "text/"},                         // skipped
        {".Mixed", "application/x-mixed"},
        {".ogg", "application/ogg"},                // the later entry wins
    });
    const Lookup cases[] = {
        {".ogg", "application/ogg"},
        {".OGG", "application/ogg"},
        {".wasm", "application/x-wasm"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/plain; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=iso-8859-1"},
        {".bad", ""},
        {".bad2", ""},
        {".Mixed", "application/x-mixed"},
        {".mixed", "application/x-mixed"},
        {".MIXED", "application/x-mixed"},
        {".html", "text/html; charset=utf-8"},
    };
    for (const Lookup& c : cases) EXPECT_EQ(table.lookup(c.extension), c.type) << c.extension;
}

} // namespace
} // namespace skarnveld
