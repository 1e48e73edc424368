#include <time.h>

#include "util/local_time.h"

namespace morvex {

LocalDateTime LocalTimeOf(std::time_t moment) {
    // localtime_r rather than std::localtime: the latter fills one buffer for the whole process.
    struct tm fields {};
    if (::localtime_r(&moment, &fields) == nullptr) return {};
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
            fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

}  // namespace morvex
