#pragma once

// Number conversions shared by the stages. None of them depends on the C library's locale:
// "." is the decimal point everywhere, because the window (Qt sets the locale from the
// user's) and the batch tool must read and write the same texts.
//
// Strict conversion: the whole text, surrounding spaces allowed, must be an optional sign,
// digits with at most one ".", at least one digit, and an optional exponent (e or E, an
// optional sign, digits). "nan", "inf", hexadecimal and digit grouping are not numbers, nor is
// a value beyond the largest double; a value below the smallest subnormal reads as zero of its
// sign. A text is numeric exactly when this conversion accepts it.
//
// Lenient leading-number reading: blanks skipped, then the longest prefix of the same grammar;
// 0 when no number leads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvex {

// Removes leading and trailing space characters (only ' ', not tabs).
std::string_view TrimSpaces(std::string_view text);

// The strict conversion; nullopt when the text is not numeric.
std::optional<double> ParseStrictNumber(std::string_view text);

// The strict conversion for an input the user typed; `what` names it in the error, as in
// `contour interval "abc" is not a number`.
double StrictNumber(std::string_view text, std::string_view what);

// The lenient leading-number reading ("1.5mm" gives 1.5, "1,5" gives 1, "abc" gives 0).
// Throws an overflow error naming `what` when the leading number is beyond the double range.
double LenientLeadingNumber(std::string_view text, std::string_view what);

// The elevation text: the value rounded to two decimals from its exact binary value, at least
// one digit before the ".", exactly two after it; "0.00" for values that round to zero.
std::string ElevationText(double value);

// The shortest text that reads back to the same double ("0.1", "512000.123", "1e+300").
std::string ShortestDouble(double value);
void AppendShortest(std::string& out, double value);

// Writes the text of AppendShortest (std::to_chars's shortest form) at `at`, which has room for
// kShortestChars, and returns its end. A value that is the double nearest to a decimal of at
// most three places below 10^12 in magnitude (a coordinate in millimetres) is written from that
// decimal's digits, about two and a half times faster than the general conversion.
inline constexpr size_t kShortestChars = 32;
char* WriteShortest(char* at, double value);

// Decimal text of an integer, appended.
void AppendInteger(std::string& out, long long value);

}  // namespace morvex
