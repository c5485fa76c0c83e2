// The fork server behind run_session. The server is a copy of the process
// taken at start-up, before any input has run: its children start with the
// program's state at zero. Input bytes and coverage counters travel through
// shared memory, requests and exit statuses through two pipes. Under
// clang's -fsanitize=fuzzer the inline 8-bit counters of the whole program
// lie in one linker section; under g++ there is none and only the exit
// status matters.
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
// Provided by the linker when the section exists; null otherwise.
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace {

constexpr std::size_t max_input = std::size_t{1} << 20;
constexpr unsigned session_alarm_s = 10;   // far above any sane input's run time

struct request {
    std::size_t size;
    unsigned variant;
};

struct server_link {
    bool running = false;
    int to_server = -1;     // requests
    int from_server = -1;   // exit statuses
    std::uint8_t* input = nullptr;
    std::uint8_t* counters = nullptr;
};

server_link server;

std::size_t counter_bytes()
{
    if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs == nullptr)
        return 0;
    return static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::abort();
}

std::uint8_t* shared_bytes(std::size_t n)
{
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        die("session: mmap");
    return static_cast<std::uint8_t*>(p);
}

bool read_all(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, std::size_t n)
{
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// In a child of the server: one session, then its coverage to the parent.
[[noreturn]] void session_child(const request& rq)
{
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
        _exit(101);
    close(fd);
    signal(SIGALRM, SIG_DFL);   // a hung session dies instead of lingering
    alarm(session_alarm_s);
    std::fill_n(__start___sancov_cntrs, counter_bytes(), std::uint8_t{0});
    session_body(server.input, rq.size, rq.variant);
    std::copy_n(__start___sancov_cntrs, counter_bytes(), server.counters);
    _exit(0);   // no atexit handlers, no flush of inherited stdio buffers
}

[[noreturn]] void serve(int requests, int replies)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGALRM, SIG_IGN);
    for (request rq{}; read_all(requests, &rq, sizeof rq);) {
        const pid_t pid = fork();
        if (pid < 0)
            _exit(102);
        if (pid == 0) {
            close(requests);
            close(replies);
            session_child(rq);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                _exit(103);
        if (!write_all(replies, &status, sizeof status))
            _exit(104);
    }
    _exit(0);   // the fuzzer has gone
}

}  // namespace

void start_session_server()
{
    if (server.running)
        return;
    server.input = shared_bytes(max_input);
    server.counters = shared_bytes(std::max<std::size_t>(counter_bytes(), 1));
    int req[2];
    int rep[2];
    if (pipe(req) != 0 || pipe(rep) != 0)
        die("session: pipe");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        die("session: fork");
    if (pid == 0) {
        close(req[1]);
        close(rep[0]);
        serve(req[0], rep[1]);
    }
    close(req[0]);
    close(rep[1]);
    server.to_server = req[1];
    server.from_server = rep[0];
    server.running = true;
}

void run_session(const std::uint8_t* data, std::size_t size, unsigned variant)
{
    start_session_server();
    if (size > max_input) {
        std::fprintf(stderr, "session: input of %zu bytes is over %zu\n", size, max_input);
        std::abort();
    }
    if (size > 0)
        std::memcpy(server.input, data, size);
    std::fill_n(server.counters, counter_bytes(), std::uint8_t{0});
    const request rq{size, variant};
    int status = 0;
    if (!write_all(server.to_server, &rq, sizeof rq) ||
        !read_all(server.from_server, &status, sizeof status)) {
        std::fprintf(stderr, "session: the fork server is gone\n");
        std::abort();
    }
    for (std::size_t i = 0; i < counter_bytes(); ++i)
        __start___sancov_cntrs[i] = std::max(__start___sancov_cntrs[i], server.counters[i]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "session: ended by signal %d\n", WTERMSIG(status));
    else
        std::fprintf(stderr, "session: exited with status %d\n", WEXITSTATUS(status));
    std::abort();
}
