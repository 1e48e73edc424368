#include "util/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/error.h"

namespace morvex {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the longest prefix of `text` that follows the number grammar (sign, digits with at
// most one ".", optional exponent). 0 when no digit leads. `magnitude` receives a saturated
// estimate of the power of ten of the leading non-zero digit, used only to tell overflow from
// underflow when the conversion is out of range.
size_t ScanNumber(std::string_view text, long long& magnitude) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    long long lead_pos = std::numeric_limits<long long>::min();
    long long pos = 0;  // decimal place counter: digits before "." count up from 0
    bool seen_point = false;
    long long int_part_len = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            ++digits;
            if (!seen_point) ++int_part_len;
            if (c != '0' && lead_pos == std::numeric_limits<long long>::min()) lead_pos = pos;
            ++pos;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return 0;
    size_t end = i;
    long long exp_value = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        bool negative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            negative = text[j] == '-';
            ++j;
        }
        size_t exp_digits = 0;
        for (; j < text.size() && IsDigit(text[j]); ++j) {
            ++exp_digits;
            if (exp_value < 1000000000LL) exp_value = exp_value * 10 + (text[j] - '0');
        }
        if (exp_digits > 0) {
            end = j;
            if (negative) exp_value = -exp_value;
        }
    }
    if (lead_pos == std::numeric_limits<long long>::min()) {
        magnitude = std::numeric_limits<long long>::min();  // the value is zero
    } else {
        // The leading non-zero digit stands for 10^(int_part_len - 1 - lead_pos).
        magnitude = int_part_len - 1 - lead_pos + exp_value;
    }
    return end;
}

// Converts a text that ScanNumber accepted whole. nullopt on overflow.
std::optional<double> ConvertScanned(std::string_view number, long long magnitude) {
    const bool negative = !number.empty() && number[0] == '-';
    // from_chars rejects a leading "+".
    if (!number.empty() && (number[0] == '+')) number.remove_prefix(1);
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars reports underflow and overflow alike; the magnitude tells them apart.
        if (magnitude < 0) return negative ? -0.0 : 0.0;
        return std::nullopt;
    }
    if (result.ec != std::errc() || result.ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string_view TrimSpaces(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::optional<double> ParseStrictNumber(std::string_view text) {
    const std::string_view trimmed = TrimSpaces(text);
    long long magnitude = 0;
    const size_t length = ScanNumber(trimmed, magnitude);
    if (length == 0 || length != trimmed.size()) return std::nullopt;
    return ConvertScanned(trimmed, magnitude);
}

double StrictNumber(std::string_view text, std::string_view what) {
    if (const auto value = ParseStrictNumber(text)) return *value;
    throw Error(std::string(what) + " \"" + std::string(text) + "\" is not a number");
}

double LenientLeadingNumber(std::string_view text, std::string_view what) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    const std::string_view rest = text.substr(i);
    long long magnitude = 0;
    const size_t length = ScanNumber(rest, magnitude);
    if (length == 0) return 0.0;
    if (const auto value = ConvertScanned(rest.substr(0, length), magnitude)) return *value;
    throw Error("overflow: " + std::string(what) + " \"" + std::string(text) + "\" is too large");
}

std::string ElevationText(double value) {
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    std::string text(buffer, result.ptr);
    if (text == "-0.00") text = "0.00";
    return text;
}

std::string ShortestDouble(double value) {
    std::string text;
    AppendShortest(text, value);
    return text;
}

void AppendShortest(std::string& out, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

char* WriteShortest(char* at, double value) {
    // The fast road: value is the double nearest to k / 1000 (the division of two exact doubles
    // is rounded correctly, so the test is exact). Such a decimal has at most 15 significant
    // digits below 10^12, and two decimals of at most 15 digits never round to the same double,
    // so no shorter text reads back to value: the digits of k / 1000 without trailing zeros are
    // the shortest. std::to_chars then writes them in fixed notation unless the exponent form is
    // shorter, which among these values only happens to whole numbers ending in zeros (100000
    // is "1e+05"); those, and zero with its sign, take the general road.
    const double magnitude = std::fabs(value);
    if (magnitude < 1e12 && magnitude > 0.0) {
        const long long k = std::llround(value * 1000.0);
        if (static_cast<double>(k) / 1000.0 == value) {
            const unsigned long long digits =
                k < 0 ? static_cast<unsigned long long>(-k) : static_cast<unsigned long long>(k);
            const unsigned long long whole = digits / 1000;
            const unsigned fraction = static_cast<unsigned>(digits % 1000);
            bool fixed = true;
            if (fraction == 0) {
                // Fixed: the whole number's digits. Exponent form: its significant digits, a "."
                // after the first when there are more, and "e+NN".
                int length = 0, zeros = 0;
                bool trailing = true;
                for (unsigned long long w = whole; w > 0; w /= 10) {
                    ++length;
                    trailing = trailing && w % 10 == 0;
                    if (trailing) ++zeros;
                }
                const int significant = length - zeros;
                fixed = length <= significant + (significant > 1 ? 1 : 0) + 4;
            }
            if (fixed) {
                if (k < 0) *at++ = '-';
                at = std::to_chars(at, at + 20, whole).ptr;
                if (fraction != 0) {
                    *at++ = '.';
                    char places[3] = {static_cast<char>('0' + fraction / 100),
                                      static_cast<char>('0' + fraction / 10 % 10),
                                      static_cast<char>('0' + fraction % 10)};
                    int n = 3;
                    while (places[n - 1] == '0') --n;
                    for (int i = 0; i < n; ++i) *at++ = places[i];
                }
                return at;
            }
        }
    }
    return std::to_chars(at, at + kShortestChars, value).ptr;
}

void AppendInteger(std::string& out, long long value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace morvex
