#include "platform/dosclock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

// The first and the last moment a DOS directory entry can hold, as UTC.
constexpr int64_t kFirstDos = 315532800;  // 1980-01-01 00:00:00
constexpr int64_t kLastDos = 4354819198;  // 2107-12-31 23:59:58

}  // namespace

int dosclock_epoch(const char* text, int64_t* epoch) {
    if (!text || !*text) return 0;
    const char* p = text + (*text == '-');
    if (!*p) return -1;
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9') return -1;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    // Out of range is still a whole number: strtoll gives its end.
    *epoch = errno == ERANGE ? (*text == '-' ? LLONG_MIN : LLONG_MAX) : v;
    return 1;
}

void dosclock_stamp(int64_t t, bool utc, uint16_t* date, uint16_t* time) {
    struct tm tm {};
    // Far outside what DOS stores, the clamp is known without the calendar
    // (and a time_t of the host may not reach that far).
    const int64_t margin = int64_t{2} * 86400;
    bool known = false;
    if (t < kFirstDos - margin) {
        tm.tm_year = 80, tm.tm_mon = 0, tm.tm_mday = 1;
        known = true;
    } else if (t > kLastDos + margin) {
        tm.tm_year = 207, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 58;
        known = true;
    }
    if (!known) {
        time_t tt = static_cast<time_t>(t);
        if (utc)
            gmtime_r(&tt, &tm);
        else
            localtime_r(&tt, &tm);
        if (tm.tm_year < 80) {
            tm = {};
            tm.tm_year = 80, tm.tm_mon = 0, tm.tm_mday = 1;
        } else if (tm.tm_year > 207) {
            tm = {};
            tm.tm_year = 207, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 58;
        }
    }
    // A leap second (tm_sec 60) stays in its minute.
    const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    *date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | sec / 2);
}

void dosclock_now(uint16_t* date, uint16_t* time) {
    int64_t epoch = 0;
    if (dosclock_epoch(std::getenv("SOURCE_DATE_EPOCH"), &epoch) == 1)
        dosclock_stamp(epoch, true, date, time);
    else
        dosclock_stamp(static_cast<int64_t>(std::time(nullptr)), false, date, time);
}
