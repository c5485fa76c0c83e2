/* SPDX-License-Identifier: BSD-2-Clause */
/* A bare TLS 1.3 handshake with GnuTLS, as vorlok's key exchange makes it
 * (TCP, TLS 1.3 only, ALPN ntske/1, the certificate checked against a CA
 * file and the host), and nothing after it: the floor under the key
 * exchange's share of an NTS one-shot.
 *
 *   handshake HOST PORT CAFILE COUNT
 *
 * Prints "handshake_us U" for each of COUNT handshakes (connect to close).
 * Exit status 1 when one fails. */
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int one(const char *host, const char *port, const char *ca)
{
	struct addrinfo hints = {0}, *a = NULL;
	gnutls_certificate_credentials_t cred;
	gnutls_session_t s;
	gnutls_datum_t alpn = {(unsigned char *)"ntske/1", 7};
	int fd, rc;

	hints.ai_socktype = SOCK_STREAM;
	if (getaddrinfo(host, port, &hints, &a) != 0)
		return -1;
	fd = socket(a->ai_family, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, a->ai_addr, a->ai_addrlen) < 0) {
		freeaddrinfo(a);
		return -1;
	}
	freeaddrinfo(a);
	gnutls_certificate_allocate_credentials(&cred);
	gnutls_certificate_set_x509_trust_file(cred, ca, GNUTLS_X509_FMT_PEM);
	gnutls_init(&s, GNUTLS_CLIENT);
	gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", NULL);
	gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
	gnutls_alpn_set_protocols(s, &alpn, 1, 0);
	gnutls_session_set_verify_cert(s, host, 0);
	gnutls_transport_set_int(s, fd);
	do {
		rc = gnutls_handshake(s);
	} while (rc < 0 && !gnutls_error_is_fatal(rc));
	gnutls_deinit(s);
	gnutls_certificate_free_credentials(cred);
	close(fd);
	return rc < 0 ? -1 : 0;
}

int main(int argc, char **argv)
{
	int i, n;

	if (argc != 5) {
		fprintf(stderr, "usage: handshake HOST PORT CAFILE COUNT\n");
		return 2;
	}
	n = atoi(argv[4]);
	for (i = 0; i < n; i++) {
		long long t0 = now_us();
		if (one(argv[1], argv[2], argv[3]) != 0) {
			fprintf(stderr, "handshake failed\n");
			return 1;
		}
		printf("handshake_us %lld\n", now_us() - t0);
	}
	return 0;
}
