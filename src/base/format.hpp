#pragma once
// Printf-like formatting for console and log lines. The verbs are the few the
// program's messages use: %s %d %v %q, a width such as %-7s, and %%.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace skarnveld {

// One value for a format. Errors are carried by their message text, so a
// format never needs to know which error category produced them.
class FormatArg {
public:
    using Value = std::variant<std::string, long long, std::chrono::nanoseconds>;

    FormatArg(std::string_view text) : value_(std::string(text)) {}
    FormatArg(const char* text) : value_(std::string(text)) {}
    FormatArg(const std::string& text) : value_(text) {}
    FormatArg(std::integral auto number) : value_(static_cast<long long>(number)) {}
    template <class Rep, class Period>
    FormatArg(std::chrono::duration<Rep, Period> span)
        : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(span)) {}
    // std::error_code, boost::system::error_code, exceptions' what() wrappers...
    template <class Error>
        requires requires(const Error& e) { { e.message() } -> std::convertible_to<std::string>; }
    FormatArg(const Error& error) : value_(std::string(error.message())) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

// Fills `format` with `args`. %s and %v print text unchanged, integers in
// decimal and time spans as formatDuration does; %d prints an integer; %q
// prints quote(text); a width ("%-7s", "%5d") pads with spaces (left-aligned
// with "-"), never cuts. %% is a percent sign. A verb without a value prints
// "%!v(MISSING)"; values left over are ignored.
std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args);

// The text in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, \xNN
// for invalid UTF-8 bytes and unprintable ASCII, \uNNNN / \UNNNNNNNN for
// unprintable characters beyond ASCII; printable characters stay as they are.
std::string quote(std::string_view text);

// A time span the way people write it: "0s", "750ns", "1.5µs", "5ms",
// "1s", "1m30s", "2h0m0s".
std::string formatDuration(std::chrono::nanoseconds span);

} // namespace skarnveld
