/* SPDX-License-Identifier: BSD-2-Clause */
/* Runs one command and prints "wall_us maxrss_kb status" for it.
 *
 *   spawn OUT ERR COMMAND [ARG...]   COMMAND's stdout appended to OUT,
 *                                    its stderr to ERR, stdin /dev/null
 *   spawn --bare                     the child exits without exec
 *
 * wall_us runs from just before fork to the wait4 that reaps the child;
 * maxrss_kb is the child's peak resident set from that wait4. Linux folds
 * the pre-exec image into the figure, so this program is linked statically
 * and kept small; --bare shows what it contributes (a floor under every
 * maxrss figure). status is the exit status, or 128+signal. A child still
 * running after ten seconds is killed. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void on_alarm(int sig)
{
	(void)sig; /* only interrupts wait4 */
}

static long long now_us(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char **argv)
{
	int bare = argc == 2 && strcmp(argv[1], "--bare") == 0;
	if (!bare && argc < 4) {
		fprintf(stderr, "usage: spawn OUT ERR COMMAND [ARG...] | spawn --bare\n");
		return 2;
	}
	int in = -1, out = -1, err = -1;
	if (!bare) {
		in = open("/dev/null", O_RDONLY);
		out = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);
		err = open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0644);
		if (in < 0 || out < 0 || err < 0) {
			perror("open");
			return 2;
		}
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_alarm; /* no SA_RESTART: the alarm breaks the wait */
	sigaction(SIGALRM, &sa, NULL);

	long long start = now_us();
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return 2;
	}
	if (pid == 0) {
		if (bare)
			_exit(0);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		execv(argv[3], argv + 3);
		_exit(127);
	}
	alarm(10);
	int status = 0;
	struct rusage ru;
	pid_t got;
	while ((got = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR)
		kill(pid, SIGKILL);
	long long wall = now_us() - start;
	if (got < 0) {
		perror("wait4");
		return 2;
	}
	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	printf("%lld %ld %d\n", wall, ru.ru_maxrss, code);
	return 0;
}
