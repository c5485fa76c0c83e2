// SPDX-License-Identifier: BSD-2-Clause
// Message lines with a syslog priority prefix for the journal. Plain
// formatting; the one question to the system is asked in stream_probe.cc.
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

bool prefix_on = false;   // for the whole run, set once at start

// A decimal number of at least one digit, ending at *end; false on
// anything else or on overflow.
bool read_decimal(const char*& p, char end, unsigned long long& out)
{
    unsigned long long v = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<unsigned long long>(*p - '0');
        if (v > (~0ULL - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (p == start || *p != end)
        return false;
    out = v;
    return true;
}

}  // namespace

void set_journal_prefix(bool on)
{
    prefix_on = on;
}

bool journal_prefix()
{
    return prefix_on;
}

// A printf-style function, its formats checked by the attribute in the header.
void say(std::FILE* err, priority p, const char* fmt, ...)   // NOLINT(cert-dcl50-cpp)
{
    if (prefix_on)
        std::fprintf(err, "<%d>", static_cast<int>(p));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(err, fmt, ap);
    va_end(ap);
}

void say_errno(std::FILE* err, priority p, const char* call)
{
    const int why = errno;
    say(err, p, "%s: %s\n", call, std::strerror(why));
    errno = why;
}

bool journal_stream_names(const char* value, unsigned long long dev, unsigned long long ino)
{
    if (value == nullptr)
        return false;
    const char* p = value;
    unsigned long long d = 0;
    unsigned long long i = 0;
    if (!read_decimal(p, ':', d))
        return false;
    ++p;
    if (!read_decimal(p, '\0', i))
        return false;
    return d == dev && i == ino;
}
