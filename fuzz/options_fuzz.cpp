// libFuzzer target: the command line. The input cut at NUL bytes gives the
// words after the program name; every word is also read as a -port literal
// and as an -allow list.

#include "base/utf8.hpp"
#include "front/allow_list.hpp"
#include "fuzz_check.hpp"
#include "startup/options.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {
using fuzzcheck::check;
using skarnveld::IntLiteral;
using skarnveld::Options;
using skarnveld::OptionsOutcome;
using Kind = OptionsOutcome::Kind;

// Backs both round-trip checks in checkOptions. An option added later has to be compared here and
// written into `rebuilt` there, or a change in its value goes unnoticed.
bool sameOptions(const Options& a, const Options& b) {
    return a.listen == b.listen && a.port == b.port && a.allow == b.allow && a.www == b.www;
}

// Builds the digits from the lowest up, putting each in front. The do-while gives "0" for zero
// instead of an empty string.
std::string inBase(std::uint64_t value, unsigned base, bool underscores) {
    std::string digits;
    do {
        // Counting the underscores already placed, the length is 4, 9, 14 and so on whenever four
        // more digits are complete, so 0x12345 becomes "1_2345". The underscore goes in only when
        // another digit follows, so none ever leads.
        if (underscores && !digits.empty() && digits.size() % 5 == 4) digits.insert(digits.begin(), '_');
        digits.insert(digits.begin(), "0123456789abcdef"[value % base]);
        value /= base;
    } while (value > 0);
    return digits;
}

// The three outcomes are checked apart: an error or a help request returns early, and only a run
// has its options compared.
void checkOptions(const std::vector<std::string>& words) {
    OptionsOutcome outcome = skarnveld::parseOptions(words);
    bool newlineInWords = false;
    for (const std::string& word : words) newlineInWords = newlineInWords || word.find('\n') != std::string::npos;

    if (outcome.kind == Kind::error) {
        check(!outcome.errorLine.empty(), "error without a line");
        // The line quotes words as given; it adds no line break of its own.
        if (!newlineInWords) check(outcome.errorLine.find('\n') == std::string::npos, "error line holds a line break");
        return;
    }
    if (outcome.kind == Kind::help) {
        bool asked = false;
        // A necessary condition only: a word such as "-hx" passes too, as does one standing after
        // the options' end.
        for (const std::string& word : words) asked = asked || word.starts_with("-h") || word.starts_with("--h");
        check(asked, "help without -h or -help");
        return;
    }

    // The options written back as words give the same options.
    const Options& options = outcome.options;
    // Mixes one and two dashes, and values after '=' with values in the next word, so the round
    // trip covers these spellings as well.
    std::vector<std::string> rebuilt = {"-listen=" + options.listen, "--port", std::to_string(options.port),
                                        "-allow", options.allow, "--www=" + options.www};
    OptionsOutcome again = skarnveld::parseOptions(rebuilt);
    check(again.kind == Kind::run && sameOptions(again.options, options), "options do not round-trip");

    // Whatever follows the options' end is not read.
    std::vector<std::string> longer = words;
    // The first parse succeeded, so no option is still waiting for a value that "--" could fill.
    // If the words after it were read, "x" would be taken as the port.
    longer.insert(longer.end(), {"--", "-port", "x"});
    OptionsOutcome withRest = skarnveld::parseOptions(longer);
    check(withRest.kind == Kind::run && sameOptions(withRest.options, options), "words after the end were read");
}

void checkLiteral(const std::string& text) {
    IntLiteral literal = skarnveld::parseInt32Literal(text);
    if (literal.status != IntLiteral::Status::ok) {
        if (literal.status == IntLiteral::Status::outOfRange)
            check(literal.value == 0, "a value with out of range");
        return;
    }
    bool negative = literal.value < 0;
    // Negating in unsigned 64-bit arithmetic avoids signed overflow at the lowest value:
    // -2147483648 gives 2147483648.
    std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(literal.value))
                                       : static_cast<std::uint64_t>(literal.value);
    // The length of the input decides whether a non-negative value is written with "+" or bare, so
    // both get tried.
    std::string sign = negative ? "-" : (text.size() % 2 ? "+" : "");
    // For 83 without a sign the forms are "83", "0x53", "0X53", "0b101_0011", "0o123" and "0123".
    for (const std::string& form : {sign + std::to_string(magnitude), sign + "0x" + inBase(magnitude, 16, true),
                                    sign + "0X" + inBase(magnitude, 16, false), sign + "0b" + inBase(magnitude, 2, true),
                                    sign + "0o" + inBase(magnitude, 8, false), sign + "0" + inBase(magnitude, 8, true)}) {
        IntLiteral again = skarnveld::parseInt32Literal(form);
        check(again.status == IntLiteral::Status::ok && again.value == literal.value,
              "the value written in another base reads differently");
    }
    // Only a text without a sign can take one in front. The caller passes no empty text, so there
    // is a first character to look at.
    if (text[0] != '+' && text[0] != '-') {
        IntLiteral plus = skarnveld::parseInt32Literal("+" + text);
        IntLiteral minus = skarnveld::parseInt32Literal("-" + text);
        check(plus.status == IntLiteral::Status::ok && plus.value == literal.value, "a + sign changes the value");
        check(minus.status == IntLiteral::Status::ok && minus.value == -literal.value, "a - sign does not negate");
    }
}

void checkAllowList(const std::string& text) {
    skarnveld::AllowList list = skarnveld::parseAllowList(text);
    // One more than the number of commas is an upper bound, not the exact count, since empty
    // elements give no entry: "a,,b" has three elements and two entries.
    std::size_t elements = 1;
    for (char c : text) elements += c == ',';
    check(list.entries.size() <= elements, "more entries than list elements");

    std::string joined;
    std::size_t from = 0;
    for (const std::string& entry : list.entries) {
        check(!entry.empty(), "empty entry");
        check(entry.find(',') == std::string::npos, "entry holds a comma");
        check(skarnveld::trimUnicodeSpace(entry) == entry, "entry not trimmed");
        // Entries are pieces of the text, in order.
        std::size_t at = text.find(entry, from);
        check(at != std::string::npos, "entry is not a piece of the text in order");
        // Moving past each match makes repeated entries need separate places in the text, as in
        // "a,a". Taking the leftmost match leaves the most text for the rest, so entries in order
        // are always found.
        from = at + entry.size();
        joined += (joined.empty() ? "" : ",") + entry;
    }
    check(list.description == (list.entries.empty() ? "any host" : "allow " + joined), "description differs");
    // With no entries `joined` is empty, and this then requires that empty text gives an empty
    // list.
    check(skarnveld::parseAllowList(joined).entries == list.entries, "entries do not round-trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words =
        fuzzcheck::splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
    // The split gives at least one part, so empty input is checked as a single empty word, not as
    // an empty command line.
    checkOptions(words);
    for (const std::string& word : words) {
        if (word.empty()) continue;
        checkLiteral(word);
        checkAllowList(word);
    }
    return 0;
}
