// SPDX-License-Identifier: BSD-2-Clause
// A test-only preload library for running the built program under the clock
// and network simulator. It is loaded ahead of the simulator's client
// library and fills the calls that the simulator does not model, each in
// terms of calls that it does model, so that the program runs unmodified:
//
//   ppoll                 a select() with the same timeout (the simulator's
//                         select advances simulated time)
//   ioctl SIOCGSTAMP      the arrival stamp of the last datagram received on
//                         the socket: the simulated real-time clock at the
//                         moment the receive returned it (simulated time
//                         stands still between two waits, so that is the
//                         instant the datagram arrived); ENOENT before the
//                         first datagram, as Linux answers
//   getpeername           the address the socket was connected to
//   capget                every capability present: under the simulator the
//                         clock calls never reach the kernel
//   gethostbyname         with VLK_SIM_NAME = "NAME FIRST AT THEN", NAME is
//                         FIRST (an IPv4 address) until the simulated Unix
//                         time AT and THEN from then on: a server name that
//                         moves; each such lookup appends "lookup NAME ADDR"
//                         to VLK_SIM_SHIM_LOG. Other names go on to the
//                         simulator's library, which resolves none.
//
// Nothing here reaches the kernel's clock: the clock and frequency calls go
// on to the simulator's library. The library writes "sim shim loaded" to
// VLK_SIM_SHIM_LOG when it loads, so that a run can check it was in effect.
//
// adjtimex is passed on to the simulator (which keeps the kernel's NTP state
// as Linux does) and every write of that state is recorded in the same log,
// "sync <simulated unix time> <status hex> <maxerror> <esterror>", the state
// as the simulator answers it. With VLK_SIM_KERNEL_TRACE set, every wait
// first reads the simulated kernel and records "kernel <time> <status hex>
// <maxerror>", which shows the kernel's own growth of the maximum error
// while no reply comes.
//
// With VLK_SIM_USAGE naming a file, every datagram received appends one line
// "<simulated unix seconds> <peak rss kB> <user us> <system us>" (the peak
// from /proc/self/status, the times from getrusage), for the long run's
// resource figures.
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include "../shim/shim_log.h"

namespace {

// The simulator hands out socket descriptors from 100 on; a table a little
// larger than its own covers them all.
constexpr int first_fd = 100;
constexpr int n_fds = 64;

struct socket_slot {
    bool inet = false;          // created here as an AF_INET or AF_INET6 socket
    bool stamped = false;       // a datagram has been received
    timeval arrival{};          // its arrival on the simulated real-time clock
    bool connected = false;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
};

std::array<socket_slot, n_fds> slots;

socket_slot* slot_of(int fd)
{
    if (fd < first_fd || fd >= first_fd + n_fds)
        return nullptr;
    socket_slot& s = slots[static_cast<std::size_t>(fd - first_fd)];
    return s.inet ? &s : nullptr;
}

template <typename Fn>
Fn next_symbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void append_line(const char* path, const char* text)
{
    shim_append_line(path, text);
}

// The peak resident set of this program since it was started: the kernel's
// high-water mark of its own memory map (VmHWM), which starts afresh at exec.
// getrusage's ru_maxrss does not: it keeps the peak of the process that
// forked it, here the test's Python, whose memory has nothing to do with ours.
long peak_rss_kb(long fallback)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return fallback;
    char line[256];
    long kb = fallback;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

void log_usage(const timeval& now)
{
    const char* path = std::getenv("VLK_SIM_USAGE");
    if (path == nullptr || path[0] == '\0')
        return;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return;
    const auto us = [](const timeval& t) {
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
    };
    char line[128];
    std::snprintf(line, sizeof line, "%lld %ld %lld %lld\n", static_cast<long long>(now.tv_sec),
                  peak_rss_kb(ru.ru_maxrss), us(ru.ru_utime), us(ru.ru_stime));
    append_line(path, line);
}

// A datagram was received on fd: its arrival is the simulated time now.
void stamp_arrival(int fd)
{
    socket_slot* s = slot_of(fd);
    if (s == nullptr)
        return;
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);   // the simulator's clock
    s->arrival.tv_sec = now.tv_sec;
    s->arrival.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    s->stamped = true;
    log_usage(s->arrival);
}

void log_kernel(const char* what, const timex& tx)
{
    const char* path = std::getenv("VLK_SIM_SHIM_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);   // the simulator's clock
    char line[160];
    std::snprintf(line, sizeof line, "%s %lld.%06ld %04x %ld %ld\n", what,
                  static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                  static_cast<unsigned>(tx.status), tx.maxerror, tx.esterror);
    append_line(path, line);
}

int pass_adjtimex(timex* tx)
{
    static const auto real = next_symbol<int (*)(timex*)>("adjtimex");
    return real(tx);
}

// Before a wait: what the simulated kernel holds now.
void trace_kernel()
{
    const char* on = std::getenv("VLK_SIM_KERNEL_TRACE");
    if (on == nullptr || on[0] == '\0')
        return;
    timex tx{};
    if (pass_adjtimex(&tx) >= 0)
        log_kernel("kernel", tx);
}

// The address of the moving name at this simulated time, or false when the
// name is not the one VLK_SIM_NAME describes.
bool moving_name(const char* name, in_addr& out, char (&text)[32])
{
    const char* described = std::getenv("VLK_SIM_NAME");
    if (described == nullptr || name == nullptr)
        return false;
    char want[128] = "";
    char first[32] = "";
    char then[32] = "";
    long long at = 0;
    if (std::sscanf(described, "%127s %31s %lld %31s", want, first, &at, then) != 4 ||
        std::strcmp(name, want) != 0)
        return false;
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);   // the simulator's clock
    std::memcpy(text, now.tv_sec < at ? first : then, sizeof text);
    return inet_pton(AF_INET, text, &out) == 1;
}

__attribute__((constructor)) void announce()
{
    const char* path = std::getenv("VLK_SIM_SHIM_LOG");
    if (path != nullptr && path[0] != '\0')
        append_line(path, "sim shim loaded\n");
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
    static const auto real = next_symbol<int (*)(int, int, int)>("socket");
    const int fd = real(domain, type, protocol);
    if (fd >= first_fd && fd < first_fd + n_fds && (domain == AF_INET || domain == AF_INET6))
        slots[static_cast<std::size_t>(fd - first_fd)] = socket_slot{.inet = true};
    return fd;
}

int connect(int fd, const sockaddr* addr, socklen_t len)
{
    static const auto real = next_symbol<int (*)(int, const sockaddr*, socklen_t)>("connect");
    const int r = real(fd, addr, len);
    socket_slot* s = slot_of(fd);
    if (r == 0 && s != nullptr && len <= sizeof s->peer) {
        std::memcpy(&s->peer, addr, len);
        s->peer_len = len;
        s->connected = true;
    }
    return r;
}

int getpeername(int fd, sockaddr* addr, socklen_t* len)
{
    socket_slot* s = slot_of(fd);
    if (s == nullptr) {
        static const auto real = next_symbol<int (*)(int, sockaddr*, socklen_t*)>("getpeername");
        return real(fd, addr, len);
    }
    if (!s->connected) {
        errno = ENOTCONN;
        return -1;
    }
    const socklen_t n = *len < s->peer_len ? *len : s->peer_len;
    std::memcpy(addr, &s->peer, n);
    *len = s->peer_len;
    return 0;
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* from_len)
{
    static const auto real =
        next_symbol<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    const ssize_t r = real(fd, buf, n, flags, from, from_len);
    if (r >= 0)
        stamp_arrival(fd);
    return r;
}

ssize_t recvmsg(int fd, msghdr* msg, int flags)
{
    static const auto real = next_symbol<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    const ssize_t r = real(fd, msg, flags);
    if (r >= 0 && (flags & MSG_ERRQUEUE) == 0)
        stamp_arrival(fd);
    return r;
}

// glibc declares the descriptors write-only, although ppoll reads them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t*)
{
    fd_set readable;
    FD_ZERO(&readable);
    int top = -1;
    for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd < 0 || (fds[i].events & POLLIN) == 0)
            continue;
        if (fds[i].fd >= FD_SETSIZE) {
            errno = EINVAL;
            return -1;
        }
        FD_SET(fds[i].fd, &readable);
        if (fds[i].fd > top)
            top = fds[i].fd;
    }
    timeval tv{};
    timeval* ptv = nullptr;
    if (timeout != nullptr) {
        // Rounded up to the microsecond, so the wait never ends early.
        tv.tv_sec = timeout->tv_sec;
        tv.tv_usec = static_cast<suseconds_t>((timeout->tv_nsec + 999) / 1000);
        if (tv.tv_usec >= 1000000) {
            tv.tv_sec += 1;
            tv.tv_usec -= 1000000;
        }
        ptv = &tv;
    }
    trace_kernel();
    const int r = select(top + 1, &readable, nullptr, nullptr, ptv);
    if (r <= 0)
        return r;
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (fds[i].fd >= 0 && fds[i].fd < FD_SETSIZE && (fds[i].events & POLLIN) != 0 &&
            FD_ISSET(fds[i].fd, &readable)) {
            fds[i].revents = POLLIN;
            ++ready;
        }
    }
    return ready;
}
#pragma GCC diagnostic pop

// Declared here rather than through <sys/ioctl.h>, whose declaration carries
// a noexcept (glibc's __THROW) that a definition would have to repeat.
int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    socket_slot* s = slot_of(fd);
    if (s != nullptr && request == SIOCGSTAMP) {
        if (!s->stamped) {
            errno = ENOENT;
            return -1;
        }
        std::memcpy(arg, &s->arrival, sizeof s->arrival);
        return 0;
    }
    static const auto real = next_symbol<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, arg);
}

int adjtimex(timex* tx)
{
    const bool sync = (tx->modes & (ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR)) != 0;
    const int r = pass_adjtimex(tx);
    if (sync && r >= 0)
        log_kernel("sync", *tx);
    return r;
}

hostent* gethostbyname(const char* name)
{
    static in_addr address{};
    static char* addresses[2] = {reinterpret_cast<char*>(&address), nullptr};
    static char* no_aliases[1] = {nullptr};
    static char official[128] = "";
    static hostent entry{};
    char text[32] = "";
    if (!moving_name(name, address, text)) {
        static const auto real = next_symbol<hostent* (*)(const char*)>("gethostbyname");
        return real(name);
    }
    const char* path = std::getenv("VLK_SIM_SHIM_LOG");
    if (path != nullptr && path[0] != '\0') {
        char line[200];
        std::snprintf(line, sizeof line, "lookup %s %s\n", name, text);
        append_line(path, line);
    }
    std::snprintf(official, sizeof official, "%s", name);
    entry.h_name = official;
    entry.h_aliases = no_aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addresses;
    return &entry;
}

int capget(cap_user_header_t hdr, cap_user_data_t data)
{
    if (hdr == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int words = 0;
    if (hdr->version == _LINUX_CAPABILITY_VERSION_1)
        words = 1;
    else if (hdr->version == _LINUX_CAPABILITY_VERSION_2 ||
             hdr->version == _LINUX_CAPABILITY_VERSION_3)
        words = 2;
    if (words == 0) {
        hdr->version = _LINUX_CAPABILITY_VERSION_3;
        errno = EINVAL;
        return -1;
    }
    if (data == nullptr)
        return 0;   // a probe of the version
    for (int i = 0; i < words; ++i) {
        data[i].effective = 0xffffffffU;
        data[i].permitted = 0xffffffffU;
        data[i].inheritable = 0;
    }
    return 0;
}

}  // extern "C"
