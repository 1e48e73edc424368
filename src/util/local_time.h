#pragma once

// The calendar date and clock time of a moment in the computer's own time zone, for the outputs
// that say when they were written (the LandXML's date and time).

#include <ctime>

namespace morvex {

struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;  // 0..60 (a leap second)
};

// The local date and time of `moment`; the start of 1970 when the system cannot convert it.
LocalDateTime LocalTimeOf(std::time_t moment);

}  // namespace morvex
