// SPDX-License-Identifier: BSD-2-Clause
// A test-only stand-in for the kernel clock calls, loaded into the built
// binary with LD_PRELOAD. It answers frequency reads with a value from the
// environment and records every clock or frequency write to a log file
// instead of making it: nothing here ever reaches the kernel's write paths.
// Since it answers those calls, it also tells the program's start-up check
// (capget) that the process holds CAP_SYS_TIME: effective and permitted, for
// the process itself; the other capabilities are the real ones.
//
// Environment:
//   VLK_SHIM_LOG          file the shim appends its lines to (required)
//   VLK_SHIM_FREQ         frequency that reads report, ppm * 65536 (default 0)
//   VLK_SHIM_FREQ_FILE    a file that holds the fake kernel frequency for all
//                         the processes of a test, as the kernel's one value
//                         is: reads give its number (VLK_SHIM_FREQ while there
//                         is none), writes replace the file (rename)
//   VLK_SHIM_SYNC_FILE    a file that holds the fake kernel's NTP state for all
//                         the processes of a test, "STATUS MAXERROR ESTERROR
//                         AT" (status in hex, errors in us, AT the
//                         CLOCK_MONOTONIC nanoseconds of the write); without
//                         it the state is the process's own. It starts as a
//                         kernel without a time daemon has it: STA_UNSYNC,
//                         both errors 16 s
//   VLK_SHIM_READ_FAIL    non-empty: frequency reads fail with EPERM
//   VLK_SHIM_WRITE_FAIL   non-empty: frequency writes and clock settings fail with EPERM
//   VLK_SHIM_CONNECT_GATE a path: connect() logs "connect" and waits (at most
//                         5 s) until that path exists, so a test can queue
//                         datagrams on the bound socket before it is connected
//   VLK_SHIM_STAMP_STEP   whole seconds S: the k-th datagram arrival stamp that
//                         ioctl SIOCGSTAMP answers (k = 0, 1, ...; failed calls
//                         do not count) is the kernel's stamp plus k * S, so a
//                         burst of replies looks like a series S seconds apart
//   VLK_SHIM_STAMP_AT     Unix time "SEC.USEC": every arrival stamp that ioctl
//                         SIOCGSTAMP answers is this time (before the step above)
//   VLK_SHIM_REALTIME     Unix time "SEC.USEC": what clock_gettime on
//                         CLOCK_REALTIME reads, always (other clocks are real)
//   VLK_SHIM_BOOTTIME_STEP whole seconds S: the k-th reading of CLOCK_BOOTTIME
//                         (k = 0, 1, ...) is the real one plus k * S, so that
//                         every reading is S seconds after the one before
//   VLK_SHIM_FSYNC_GATE   a path: fsync() logs "fsync" and waits (at most 5 s)
//                         until that path exists, so a test can act while a
//                         file is being saved
//   VLK_SHIM_WAIT_SCALE   a whole number K above 1: time spent waiting passes K
//                         times as fast. ppoll waits 1/K of the timeout asked
//                         for, and CLOCK_MONOTONIC runs K times as fast from
//                         its first reading on, so that the program counts
//                         whole intervals in a fraction of the time while its
//                         measurements (CLOCK_REALTIME, arrival stamps) stay real
//   VLK_SHIM_LOOKUP_LOG   non-empty: each gethostbyname and getaddrinfo call is
//                         logged with the name it asks about
//   VLK_SHIM_RANDOM_FAIL  an errno number: getrandom fails with it
//   VLK_SHIM_RANDOM_LOG   non-empty: each getrandom call is logged
//
// The fake NTP state follows Linux's rules: a write of ADJ_STATUS replaces
// the status bits, ADJ_MAXERROR and ADJ_ESTERROR the errors (within 0 to
// 16 s); every whole second after the write adds 500 us to the maximum
// error, and growth past 16 s stops it there and sets STA_UNSYNC; a read
// answers TIME_ERROR while STA_UNSYNC is set.
//
// Lines written: "shim loaded" once at load, "freq <value>" for a frequency
// write, "sync status <hex> maxerror <us> esterror <us>" for a write of the
// NTP state (the state after it), "modes <hex>" for any other adjustment mode, "settime <sec> <nsec>"
// for CLOCK_REALTIME, "settime clock <id> <sec> <nsec>" for another clock,
// "settimeofday <sec> <usec>", "connect", "stamp <k> <sec>.<usec>" for each
// arrival stamp answered while VLK_SHIM_STAMP_STEP is set, "getrandom <bytes>"
// for each call while VLK_SHIM_RANDOM_LOG is set, "gethostbyname <name>" and
// "getaddrinfo <name>" for each lookup while VLK_SHIM_LOOKUP_LOG is set, "fsync"
// for each fsync while VLK_SHIM_FSYNC_GATE is set.
//
// Built with VLK_STAMPS_ONLY defined, the library holds the arrival stamp
// stand-in alone (marker "shim loaded (stamps only)"): the clock calls and
// capget then reach the kernel, for tests of the kernel's own refusals.
// VLK_SHIM_STAMP_AT works in both; the clock reading and random stand-ins
// only in the full shim.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include "shim_log.h"

namespace {

void log_line(const char* text)
{
    const char* path = std::getenv("VLK_SHIM_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    shim_append_line(path, text);
}

// The definition of name that this library hides (the C library's), looked
// up once into real; nullptr with errno ENOSYS when there is none.
template <typename Fn>
Fn next_definition(Fn& real, const char* name)
{
    if (real == nullptr)
        real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (real == nullptr)
        errno = ENOSYS;
    return real;
}

// The arrival stamps answered so far; the next one is shifted by this many
// steps.
long stamps_answered = 0;

// "SEC.USEC" from the environment as a Unix time; false when unset.
bool fixed_time(const char* name, timeval& out)
{
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0')
        return false;
    char* end = nullptr;
    out.tv_sec = static_cast<time_t>(std::strtoll(v, &end, 10));
    out.tv_usec = *end == '.' ? static_cast<suseconds_t>(std::strtol(end + 1, nullptr, 10)) : 0;
    return true;
}

// Shifts the stamp of one datagram by stamps_answered * VLK_SHIM_STAMP_STEP
// seconds and logs it; nothing happens while the variable is unset.
void shift_stamp(void* arg)
{
    if (arg == nullptr)
        return;
    auto* tv = static_cast<timeval*>(arg);
    (void)fixed_time("VLK_SHIM_STAMP_AT", *tv);
    const char* v = std::getenv("VLK_SHIM_STAMP_STEP");
    if (v == nullptr || v[0] == '\0')
        return;
    const long k = stamps_answered++;
    tv->tv_sec += static_cast<time_t>(k * std::strtol(v, nullptr, 10));
    char line[96];
    std::snprintf(line, sizeof line, "stamp %ld %lld.%.6ld\n", k,
                  static_cast<long long>(tv->tv_sec), static_cast<long>(tv->tv_usec));
    log_line(line);
}

#ifndef VLK_STAMPS_ONLY

// The kernel's bound on the frequency offset: 500 ppm in ppm * 65536.
constexpr long max_freq = 500L << 16;

long fake_freq = 0;        // what the next read reports; a write replaces it
bool freq_loaded = false;

bool switched_on(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
}

const char* shared_freq_path()
{
    const char* path = std::getenv("VLK_SHIM_FREQ_FILE");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// The shared frequency, if the file is there and holds a number.
bool read_shared_freq(const char* path, long& freq)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd);
    char* end = nullptr;
    freq = std::strtol(text, &end, 10);
    return n > 0 && end != text;
}

// A new file renamed over the old one, so that no reader sees half of it.
void replace_text(const char* path, const char* text, int len)
{
    char tmp[4096];
    if (std::snprintf(tmp, sizeof tmp, "%s.%ld", path, static_cast<long>(getpid())) >=
        static_cast<int>(sizeof tmp))
        return;
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const bool whole = write(fd, text, static_cast<std::size_t>(len)) == len;
    (void)close(fd);
    if (!whole || rename(tmp, path) != 0)
        (void)unlink(tmp);
}

void write_shared_freq(const char* path, long freq)
{
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%ld\n", freq);
    replace_text(path, text, len);
}

long current_freq()
{
    if (!freq_loaded) {
        const char* v = std::getenv("VLK_SHIM_FREQ");
        fake_freq = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
        freq_loaded = true;
    }
    long shared = 0;
    if (const char* path = shared_freq_path(); path != nullptr && read_shared_freq(path, shared))
        return shared;
    return fake_freq;
}

// While the variable names a path: logs line, then waits (at most 5 s)
// until the path exists.
void wait_at_gate(const char* variable, const char* line)
{
    const char* gate = std::getenv(variable);
    if (gate == nullptr || gate[0] == '\0')
        return;
    log_line(line);
    const timespec tick{0, 1000000};   // 1 ms, at most 5000 times
    for (int i = 0; i < 5000 && access(gate, F_OK) != 0; ++i)
        (void)nanosleep(&tick, nullptr);
}

int refuse()
{
    errno = EPERM;
    return -1;
}

// The fake kernel's NTP state as last written, and when.
struct sync_state {
    long status = STA_UNSYNC;
    long maxerror = 16000000;
    long esterror = 16000000;
    long long at_ns = 0;
};

constexpr long error_limit = 16000000;   // us
sync_state own_sync;

long long monotonic_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char* sync_path()
{
    const char* path = std::getenv("VLK_SHIM_SYNC_FILE");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

sync_state load_sync()
{
    const char* path = sync_path();
    if (path == nullptr)
        return own_sync;
    sync_state s;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char text[128] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd);
    sync_state got;
    if (n > 0 && std::sscanf(text, "%lx %ld %ld %lld", &got.status, &got.maxerror, &got.esterror,
                             &got.at_ns) == 4)
        s = got;
    return s;
}

void store_sync(const sync_state& s)
{
    const char* path = sync_path();
    if (path == nullptr) {
        own_sync = s;
        return;
    }
    char text[128];
    const int len = std::snprintf(text, sizeof text, "%lx %ld %ld %lld\n", s.status, s.maxerror,
                                  s.esterror, s.at_ns);
    replace_text(path, text, len);
}

// The state now: the maximum error grown by 500 us for every whole second
// since the write, and past 16 s held there with STA_UNSYNC set.
sync_state sync_now()
{
    sync_state s = load_sync();
    if (s.at_ns == 0)
        return s;   // never written: as at boot
    const long long seconds = (monotonic_ns() - s.at_ns) / 1000000000LL;
    const long long grown = s.maxerror + 500LL * (seconds > 0 ? seconds : 0);
    if (grown > error_limit) {
        s.maxerror = error_limit;
        s.status |= STA_UNSYNC;
    } else {
        s.maxerror = static_cast<long>(grown);
    }
    return s;
}

long clamp_error(long us)
{
    return us < 0 ? 0 : us > error_limit ? error_limit : us;
}

// ADJ_STATUS, ADJ_MAXERROR and ADJ_ESTERROR, logged with the state after.
void write_sync(const timex* tx)
{
    sync_state s = sync_now();
    if ((tx->modes & ADJ_STATUS) != 0)
        s.status = tx->status;
    if ((tx->modes & ADJ_MAXERROR) != 0)
        s.maxerror = clamp_error(tx->maxerror);
    if ((tx->modes & ADJ_ESTERROR) != 0)
        s.esterror = clamp_error(tx->esterror);
    s.at_ns = monotonic_ns();
    store_sync(s);
    char line[128];
    std::snprintf(line, sizeof line, "sync status 0x%04lx maxerror %ld esterror %ld\n", s.status,
                  s.maxerror, s.esterror);
    log_line(line);
}

// What a read reports of the state, and adjtimex's answer.
int read_sync(timex* tx)
{
    const sync_state s = sync_now();
    tx->status = static_cast<int>(s.status);
    tx->maxerror = s.maxerror;
    tx->esterror = s.esterror;
    return (s.status & STA_UNSYNC) != 0 ? TIME_ERROR : TIME_OK;
}

// What adjtimex, ntp_adjtime and clock_adjtime on the real-time clock do here.
int fake_adjust(timex* tx)
{
    if (tx == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const unsigned int modes = tx->modes;
    if (modes == 0) {
        if (switched_on("VLK_SHIM_READ_FAIL"))
            return refuse();
        tx->freq = current_freq();
        return read_sync(tx);
    }
    if (switched_on("VLK_SHIM_WRITE_FAIL"))
        return refuse();
    char line[96];
    if ((modes & ADJ_FREQUENCY) != 0) {
        std::snprintf(line, sizeof line, "freq %ld\n", static_cast<long>(tx->freq));
        log_line(line);
        long f = tx->freq;
        if (f > max_freq)
            f = max_freq;
        if (f < -max_freq)
            f = -max_freq;
        (void)current_freq();
        fake_freq = f;
        if (const char* path = shared_freq_path(); path != nullptr)
            write_shared_freq(path, f);
    }
    constexpr unsigned int sync_modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    if ((modes & sync_modes) != 0)
        write_sync(tx);
    if ((modes & ~static_cast<unsigned int>(ADJ_FREQUENCY | sync_modes)) != 0) {
        std::snprintf(line, sizeof line, "modes 0x%x\n", modes);
        log_line(line);
    }
    tx->freq = current_freq();
    return read_sync(tx);
}

// VLK_SHIM_WAIT_SCALE, or 1 when it is unset or not above 1.
long wait_scale()
{
    static long scale = 0;
    if (scale == 0) {
        const char* v = std::getenv("VLK_SHIM_WAIT_SCALE");
        scale = v != nullptr ? std::strtol(v, nullptr, 10) : 1;
        if (scale < 1)
            scale = 1;
    }
    return scale;
}

constexpr long long ns_per_s = 1000000000LL;

// A monotonic reading sped up by the wait scale, from the first one on.
void speed_up(timespec* ts)
{
    static long long first_ns = -1;
    const long long now = static_cast<long long>(ts->tv_sec) * ns_per_s + ts->tv_nsec;
    if (first_ns < 0)
        first_ns = now;
    const long long fast = first_ns + (now - first_ns) * wait_scale();
    ts->tv_sec = static_cast<time_t>(fast / ns_per_s);
    ts->tv_nsec = static_cast<long>(fast % ns_per_s);
}

#endif  // VLK_STAMPS_ONLY

__attribute__((constructor)) void announce()
{
#ifdef VLK_STAMPS_ONLY
    log_line("shim loaded (stamps only)\n");
#else
    log_line("shim loaded\n");
#endif
}

}  // namespace

extern "C" {

// Declared here rather than through <sys/ioctl.h>, whose declaration carries
// a noexcept (glibc's __THROW) that a definition would have to repeat.
int ioctl(int fd, unsigned long request, ...)
{
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn real = nullptr;
    if (next_definition(real, "ioctl") == nullptr)
        return -1;
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int r = real(fd, request, arg);
    if (r == 0 && request == SIOCGSTAMP)
        shift_stamp(arg);
    return r;
}

#ifndef VLK_STAMPS_ONLY

int adjtimex(timex* tx)
{
    return fake_adjust(tx);
}

int ntp_adjtime(timex* tx)
{
    return fake_adjust(tx);
}

int clock_adjtime(clockid_t clock, timex* tx)
{
    if (clock != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    return fake_adjust(tx);
}

int clock_settime(clockid_t clock, const timespec* ts)
{
    if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) {
        errno = EINVAL;   // as the kernel answers
        return -1;
    }
    if (switched_on("VLK_SHIM_WRITE_FAIL"))
        return refuse();
    char line[96];
    if (clock == CLOCK_REALTIME)
        std::snprintf(line, sizeof line, "settime %lld %ld\n", static_cast<long long>(ts->tv_sec),
                      static_cast<long>(ts->tv_nsec));
    else
        std::snprintf(line, sizeof line, "settime clock %d %lld %ld\n", static_cast<int>(clock),
                      static_cast<long long>(ts->tv_sec), static_cast<long>(ts->tv_nsec));
    log_line(line);
    return 0;
}

int settimeofday(const timeval* tv, const struct timezone*)
{
    if (switched_on("VLK_SHIM_WRITE_FAIL"))
        return refuse();
    char line[96];
    if (tv != nullptr) {
        std::snprintf(line, sizeof line, "settimeofday %lld %ld\n",
                      static_cast<long long>(tv->tv_sec), static_cast<long>(tv->tv_usec));
        log_line(line);
    }
    return 0;
}

int clock_gettime(clockid_t clock, timespec* ts)
{
    using gettime_fn = int (*)(clockid_t, timespec*);
    static gettime_fn real = nullptr;
    static long boottime_reads = 0;
    timeval fixed{};
    if (clock == CLOCK_REALTIME && fixed_time("VLK_SHIM_REALTIME", fixed)) {
        ts->tv_sec = fixed.tv_sec;
        ts->tv_nsec = static_cast<long>(fixed.tv_usec) * 1000;
        return 0;
    }
    if (next_definition(real, "clock_gettime") == nullptr)
        return -1;
    const int r = real(clock, ts);
    if (r == 0 && clock == CLOCK_MONOTONIC && wait_scale() > 1)
        speed_up(ts);
    const char* step = std::getenv("VLK_SHIM_BOOTTIME_STEP");
    if (r == 0 && clock == CLOCK_BOOTTIME && step != nullptr && step[0] != '\0')
        ts->tv_sec += static_cast<time_t>(boottime_reads++ * std::strtol(step, nullptr, 10));
    return r;
}

int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* mask)
{
    using ppoll_fn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    static ppoll_fn real = nullptr;
    if (next_definition(real, "ppoll") == nullptr)
        return -1;
    const long scale = wait_scale();
    if (timeout == nullptr || scale == 1)
        return real(fds, nfds, timeout, mask);
    const long long ns = (static_cast<long long>(timeout->tv_sec) * ns_per_s + timeout->tv_nsec) /
                         scale;
    const timespec shorter{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
    return real(fds, nfds, &shorter, mask);
}

int fsync(int fd)
{
    using fsync_fn = int (*)(int);
    static fsync_fn real = nullptr;
    if (next_definition(real, "fsync") == nullptr)
        return -1;
    wait_at_gate("VLK_SHIM_FSYNC_GATE", "fsync\n");
    return real(fd);
}

ssize_t getrandom(void* buf, size_t len, unsigned int flags)
{
    using getrandom_fn = ssize_t (*)(void*, size_t, unsigned int);
    static getrandom_fn real = nullptr;
    if (switched_on("VLK_SHIM_RANDOM_LOG")) {
        char line[64];
        std::snprintf(line, sizeof line, "getrandom %zu\n", len);
        log_line(line);
    }
    const char* fail_with = std::getenv("VLK_SHIM_RANDOM_FAIL");
    if (fail_with != nullptr && fail_with[0] != '\0') {
        errno = static_cast<int>(std::strtol(fail_with, nullptr, 10));
        return -1;
    }
    if (next_definition(real, "getrandom") == nullptr)
        return -1;
    return real(buf, len, flags);
}

hostent* gethostbyname(const char* name)
{
    using lookup_fn = hostent* (*)(const char*);
    static lookup_fn real = nullptr;
    if (switched_on("VLK_SHIM_LOOKUP_LOG")) {
        char line[300];
        std::snprintf(line, sizeof line, "gethostbyname %s\n", name);
        log_line(line);
    }
    if (next_definition(real, "gethostbyname") == nullptr)
        return nullptr;
    return real(name);
}

int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** res)
{
    using lookup_fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static lookup_fn real = nullptr;
    if (switched_on("VLK_SHIM_LOOKUP_LOG")) {
        char line[300];
        std::snprintf(line, sizeof line, "getaddrinfo %s\n", name != nullptr ? name : "");
        log_line(line);
    }
    if (next_definition(real, "getaddrinfo") == nullptr)
        return EAI_SYSTEM;
    return real(name, service, hints, res);
}

// glibc exports the wrapper; only libcap's header declares it.
int capget(cap_user_header_t header, cap_user_data_t data);

int capget(cap_user_header_t header, cap_user_data_t data)
{
    using capget_fn = int (*)(cap_user_header_t, cap_user_data_t);
    static capget_fn real = nullptr;
    if (next_definition(real, "capget") == nullptr)
        return -1;
    const int r = real(header, data);
    const bool self = header != nullptr && (header->pid == 0 || header->pid == getpid());
    if (r == 0 && self && data != nullptr) {
        // Bit 25 lies in the first 32-bit word under every version of the call.
        static_assert(CAP_SYS_TIME < 32);
        data[0].effective |= 1u << CAP_SYS_TIME;
        data[0].permitted |= 1u << CAP_SYS_TIME;
    }
    return r;
}

int connect(int fd, const sockaddr* addr, socklen_t len)
{
    using connect_fn = int (*)(int, const sockaddr*, socklen_t);
    static connect_fn real = nullptr;
    if (next_definition(real, "connect") == nullptr)
        return -1;
    wait_at_gate("VLK_SHIM_CONNECT_GATE", "connect\n");
    return real(fd, addr, len);
}

#endif  // VLK_STAMPS_ONLY

}  // extern "C"
