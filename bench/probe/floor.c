/* SPDX-License-Identifier: BSD-2-Clause */
/* The floor of one-shot time measurement: one NTP client request to
 * 127.0.0.1:123 and its reply, and nothing else. No options, no resolver,
 * no kernel clock reads beyond the transmit stamp; the arrival time is the
 * kernel's receive stamp (SIOCGSTAMP, switched on right after socket()).
 *
 * Prints one line in vorlok's measurement layout,
 *   day second.millis  elapsed stall  skew dispersion freq
 * with the same four stamps and the same formulas (microseconds), the send
 * stamp truncated to microseconds as vorlok takes it. freq is printed as 0:
 * the floor does not ask the kernel. Exit status 0 on a matching reply,
 * 1 otherwise; the wait is bounded by a two-second receive timeout.
 *
 * Built with -DFLOOR_RESOLVER it finds the server's address with
 * gethostbyname("127.0.0.1") instead of taking it as a constant: the run
 * script uses that, and a build that loads libm without using it, to show
 * what each of those costs on its own. */
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define NTP_UNIX_OFFSET 2208988800u

static uint32_t load_be32(const unsigned char *b)
{
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static void store_be32(unsigned char *b, uint32_t v)
{
	b[0] = (unsigned char)(v >> 24);
	b[1] = (unsigned char)(v >> 16);
	b[2] = (unsigned char)(v >> 8);
	b[3] = (unsigned char)v;
}

/* An NTP stamp (seconds since 1900, 2^-32 s) as nanoseconds since 1900,
 * exact to the nanosecond below. */
static int64_t stamp_ns(const unsigned char *b)
{
	uint64_t frac = load_be32(b + 4);
	return (int64_t)load_be32(b) * 1000000000 + (int64_t)((frac * 1000000000u) >> 32);
}

int main(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (s < 0) {
		perror("socket");
		return 1;
	}
	struct timeval tv;
	(void)ioctl(s, SIOCGSTAMP, &tv); /* stamps on before any reply can arrive */
	struct timeval limit = {2, 0};
	(void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	struct sockaddr_in server;
	memset(&server, 0, sizeof server);
	server.sin_family = AF_INET;
	server.sin_port = htons(123);
#ifdef FLOOR_RESOLVER
	const struct hostent *host = gethostbyname("127.0.0.1");
	if (host == NULL || host->h_length != 4)
		return 1;
	memcpy(&server.sin_addr, host->h_addr_list[0], 4);
#else
	server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#endif
	if (connect(s, (struct sockaddr *)&server, sizeof server) < 0) {
		perror("connect");
		return 1;
	}

	unsigned char req[48] = {0x1B, 0x00, 0x04, 0xFA}; /* LI 0, VN 3, client */
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	uint32_t sent_s = (uint32_t)now.tv_sec + NTP_UNIX_OFFSET;
	uint32_t sent_us = (uint32_t)(now.tv_nsec / 1000);
	/* Exact enough for the stamp to come back bit for bit as originate. */
	uint32_t sent_f = (uint32_t)(((uint64_t)sent_us << 32) / 1000000u);
	store_be32(req + 40, sent_s);
	store_be32(req + 44, sent_f);
	if (send(s, req, sizeof req, 0) != (ssize_t)sizeof req) {
		perror("send");
		return 1;
	}

	unsigned char rep[1300];
	ssize_t n = recv(s, rep, sizeof rep, 0);
	if (n < 48) {
		if (n < 0)
			perror("recv");
		return 1;
	}
	if (ioctl(s, SIOCGSTAMP, &tv) < 0) {
		perror("SIOCGSTAMP");
		return 1;
	}
	if (load_be32(rep + 24) != sent_s || load_be32(rep + 28) != sent_f)
		return 1; /* not the answer to this request */

	int64_t t1 = (int64_t)sent_s * 1000000000 + (int64_t)sent_us * 1000;
	int64_t t2 = stamp_ns(rep + 32);
	int64_t t3 = stamp_ns(rep + 40);
	int64_t t4 = ((int64_t)tv.tv_sec + NTP_UNIX_OFFSET) * 1000000000 + (int64_t)tv.tv_usec * 1000;
	double elapsed = (double)(t4 - t1) / 1000.0;
	double stall = (double)(t3 - t2) / 1000.0;
	double skew = ((double)(t2 - t1) - (double)(t4 - t3)) / 2000.0;
	double disp = (double)(int32_t)load_be32(rep + 8) * 15.2587890625;

	long long arrival_s = (long long)tv.tv_sec + NTP_UNIX_OFFSET;
	printf("%lld %.5lld.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d\n", arrival_s / 86400,
	       arrival_s % 86400, (int)(tv.tv_usec / 1000), elapsed, stall, skew, disp, 0);
	close(s);
	return 0;
}
