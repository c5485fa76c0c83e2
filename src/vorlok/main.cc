// SPDX-License-Identifier: BSD-2-Clause
// Program entry: --help, --version, --print-frequency and --status, the
// options, the -f, -k and -r actions, the privilege check, the socket and
// the probe loop, the kept frequency's last save, and the exit status.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "adaptive_hook.h"
#include "freq_file.h"
#include "kernel_clock.h"
#include "messages.h"
#include "nts_session.h"
#include "options.h"
#include "output.h"
#include "phaselock.h"
#include "probe_loop.h"
#include "probe_socket.h"
#include "replay.h"
#include "status.h"
#include "stop_signal.h"

namespace {

// Standard output's buffer, so that printing allocates nothing.
char stdout_buffer[BUFSIZ];

// A run whose output was lost must not look like a success.
int finish(int status)
{
    if (const int why = output_failure(stdout); why != 0) {
        errno = why;
        say_errno(stderr, priority::err, "stdout");
        return 1;
    }
    return status;
}

// vorlok --status [-m FILE]: the kernel's sync state and what the run that
// keeps FILE (the service's by default) last measured.
int status_command(int argc, char* argv[])
{
    const char* path = default_metrics_path;
    if (argc == 4 && std::strcmp(argv[2], "-m") == 0) {
        path = argv[3];
    } else if (argc == 3 && std::strncmp(argv[2], "-m", 2) == 0 && argv[2][2] != '\0') {
        path = argv[2] + 2;
    } else if (argc != 2) {
        say(stderr, priority::err, "vorlok: --status takes no argument but -m FILE\n");
        return 2;
    }
    const int status = print_status(stdout, stderr, path);
    // Lost output is an error here too, not "not synchronised".
    return finish(0) == 0 ? status : 2;
}

// -r: the replay, through the discipline the options before it chose (-a
// or not).
int replay(const probe_config& cfg)
{
    if (cfg.adaptive == 0)
        return finish(replay_samples(stdin, stdout, stderr));
    start_adaptive(cfg);
    return finish(replay_samples_adaptive(stdin, stdout, stderr));
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* progname = argc > 0 && argv[0] != nullptr ? argv[0] : "vorlok";
    keep_standard_streams_open();
    // Line-buffered on a terminal, fully buffered otherwise, as stdio would.
    (void)std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF,
                       sizeof stdout_buffer);
    // Under the journal, messages carry their priority.
    set_journal_prefix(stderr_is_journal());
    switch (first_long_word(argc, argv)) {
    case long_word::help:
        print_help(stdout, progname);
        return finish(0);
    case long_word::version:
        // VLK_VERSION is the version given to project() in CMakeLists.txt,
        // passed to this file by the build: the one number of a release.
        std::printf("vorlok %s\n", VLK_VERSION);
        return finish(0);
    case long_word::print_frequency:
        // A read (modes 0) changes nothing and needs no privilege; a
        // refusal ends the process with the "adjtimex" report, status 1.
        std::printf("%d\n", read_freq());
        return finish(0);
    case long_word::status:
        return status_command(argc, argv);
    case long_word::none:
        break;
    }
    probe_config cfg;
    option_cursor cur;
    const char* arg = nullptr;
    for (int c; (c = next_option(cur, argc, argv, arg, stderr)) != -1;) {
        if (c == 'f') {
            const std::int32_t freq = read_int32(arg);
            if (debug != 0)
                std::printf("initial frequency %d\n", freq);
            (void)set_freq(freq);
        } else if (c == 'k') {
            // Like -f, at once: a later -f has the last word.
            keep_start(process_keeper(), arg, stderr);
        } else if (c == 'r') {
            return replay(cfg);
        } else if (c == '?') {
            print_usage(stderr, progname);
            return 1;
        } else {
            apply_option(cfg, c, arg);
        }
    }
    if (cfg.hostname == nullptr) {
        print_usage(stderr, progname);
        return 1;
    }
    derive_settings(cfg);
    if (debug != 0)
        print_config(stdout, cfg);
    // With -j a reply is its measurement line alone: the discipline's lines
    // are kept from the log (the metrics file has its decisions).
    if (cfg.one_entry != 0 && debug == 0)
        set_discipline_output(discard_stream());
    // A run that cannot change the clock as asked ends now, not at its
    // first change, which may be hours of probing away.
    if (!privilege_suffices(cfg, stderr))
        return finish(1);
    if (cfg.nts && !nts_can_run(stderr))
        return finish(1);
    start_adaptive(cfg);
    const int sock = open_probe_socket(cfg);
    // A stop is to save the frequency first; without -k the signals keep
    // their default action.
    if (keeping(process_keeper()))
        catch_stop_signals();
    const std::int32_t accepted = probe_loop(sock, cfg, stdout);
    keep_at_end(process_keeper(), stderr);
    if (const int sig = stop_signal(); sig != 0) {
        (void)output_failure(stdout);   // the lines so far reach the log first
        end_by_signal(sig);
    }
    int status = 0;
    if (accepted == 0) {
        say(stderr, priority::err, "%s: no reply accepted\n", cfg.hostname);
        status = 1;
    }
    return finish(status);
}
