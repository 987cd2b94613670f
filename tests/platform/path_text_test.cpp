#include "platform/path_text.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {
namespace fs = std::filesystem;

TEST(PathText, NonAsciiNamesSurviveTheWayThereAndBack) {
    for (std::string text : {"game", "Ünï páge", "Игра/index.html", "ゲーム", "a\xF0\x9F\x8E\xAE" "b"}) {
        fs::path path = pathFromText(text);
        EXPECT_EQ(pathText(path), text);
        EXPECT_EQ(pathText(path.filename()), text.substr(text.rfind('/') + 1)) << text;
    }
}

#ifdef _WIN32
// Windows allows names that no UTF-8 can carry; the C++ library's own
// conversion throws on them, which at start-up would end the program.
TEST(PathText, ALoneSurrogateBecomesAReplacementCharacter) {
    fs::path folder(std::wstring(L"C:\\games\\a\xD800" L"b"));
    EXPECT_EQ(pathText(folder), "C:\\games\\a\xEF\xBF\xBD" "b");
    EXPECT_EQ(pathText(fs::path(std::wstring(L"\xDC00"))), "\xEF\xBF\xBD");
}

TEST(PathText, TextThatIsNotUtf8GivesAPathAllTheSame) {
    EXPECT_EQ(pathFromText("a\xFF" "b").native(), std::wstring(L"a\xFFFD" L"b"));
}
#endif

} // namespace
} // namespace skarnveld
