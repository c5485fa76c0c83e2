// SPDX-License-Identifier: BSD-2-Clause
// The NTS platform layer with GnuTLS: the key exchange's TCP connection,
// TLS 1.3 session, certificate check and exporter, and the AES-SIV-CMAC
// cipher. The program's only user of GnuTLS and of TCP sockets.
//
// GnuTLS is loaded (dlopen) by the first run that asks for NTS, not linked:
// its load-time set-up (random source, configuration files, memory) would
// otherwise run before main in every plain query too. Its functions are
// reached through the table gnutls, bound once by name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "nts_crypto.h"

namespace {

constexpr char gnutls_soname[] = "libgnutls.so.30";
constexpr char alpn_ntske[] = "ntske/1";
constexpr char exporter_label[] = "EXPORTER-network-time-security";

// The functions used, with GnuTLS's own types.
struct gnutls_table {
    decltype(&gnutls_certificate_allocate_credentials) allocate_credentials = nullptr;
    decltype(&gnutls_certificate_set_x509_trust_file) set_trust_file = nullptr;
    decltype(&gnutls_certificate_set_x509_system_trust) set_system_trust = nullptr;
    decltype(&gnutls_certificate_free_credentials) free_credentials = nullptr;
    decltype(&gnutls_strerror) strerror = nullptr;
    decltype(&gnutls_error_is_fatal) error_is_fatal = nullptr;
    decltype(&gnutls_init) init = nullptr;
    decltype(&gnutls_deinit) deinit = nullptr;
    decltype(&gnutls_priority_set_direct) priority_set_direct = nullptr;
    decltype(&gnutls_credentials_set) credentials_set = nullptr;
    decltype(&gnutls_alpn_set_protocols) alpn_set_protocols = nullptr;
    decltype(&gnutls_alpn_get_selected_protocol) alpn_get_selected_protocol = nullptr;
    decltype(&gnutls_server_name_set) server_name_set = nullptr;
    decltype(&gnutls_session_set_verify_cert) session_set_verify_cert = nullptr;
    decltype(&gnutls_session_get_verify_cert_status) session_get_verify_cert_status = nullptr;
    decltype(&gnutls_transport_set_int2) transport_set_int2 = nullptr;
    decltype(&gnutls_handshake_set_timeout) handshake_set_timeout = nullptr;
    decltype(&gnutls_handshake) handshake = nullptr;
    decltype(&gnutls_record_send) record_send = nullptr;
    decltype(&gnutls_record_recv) record_recv = nullptr;
    decltype(&gnutls_record_set_timeout) record_set_timeout = nullptr;
    decltype(&gnutls_prf_rfc5705) prf_rfc5705 = nullptr;
    decltype(&gnutls_aead_cipher_init) aead_cipher_init = nullptr;
    decltype(&gnutls_aead_cipher_encrypt) aead_cipher_encrypt = nullptr;
    decltype(&gnutls_aead_cipher_decrypt) aead_cipher_decrypt = nullptr;
    decltype(&gnutls_aead_cipher_deinit) aead_cipher_deinit = nullptr;
};

gnutls_table gnutls;
void* gnutls_library = nullptr;   // loaded for the rest of the process
bool gnutls_loaded = false;

template <typename F>
bool bind(void* lib, F& slot, const char* name)
{
    slot = reinterpret_cast<F>(dlsym(lib, name));   // NOLINT: dlsym gives a function's address
    return slot != nullptr;
}

// Loads GnuTLS once; false, with the loader's reason in why, when it cannot.
bool load_gnutls(std::span<char> why)
{
    if (gnutls_loaded)
        return true;
    gnutls_library = dlopen(gnutls_soname, RTLD_NOW | RTLD_LOCAL);
    void* lib = gnutls_library;
    if (lib == nullptr) {
        (void)std::snprintf(why.data(), why.size(), "%s", dlerror());
        return false;
    }
    gnutls_table& g = gnutls;
    const bool all =
        bind(lib, g.allocate_credentials, "gnutls_certificate_allocate_credentials") &&
        bind(lib, g.set_trust_file, "gnutls_certificate_set_x509_trust_file") &&
        bind(lib, g.set_system_trust, "gnutls_certificate_set_x509_system_trust") &&
        bind(lib, g.free_credentials, "gnutls_certificate_free_credentials") &&
        bind(lib, g.strerror, "gnutls_strerror") &&
        bind(lib, g.error_is_fatal, "gnutls_error_is_fatal") &&
        bind(lib, g.init, "gnutls_init") &&
        bind(lib, g.deinit, "gnutls_deinit") &&
        bind(lib, g.priority_set_direct, "gnutls_priority_set_direct") &&
        bind(lib, g.credentials_set, "gnutls_credentials_set") &&
        bind(lib, g.alpn_set_protocols, "gnutls_alpn_set_protocols") &&
        bind(lib, g.alpn_get_selected_protocol, "gnutls_alpn_get_selected_protocol") &&
        bind(lib, g.server_name_set, "gnutls_server_name_set") &&
        bind(lib, g.session_set_verify_cert, "gnutls_session_set_verify_cert") &&
        bind(lib, g.session_get_verify_cert_status, "gnutls_session_get_verify_cert_status") &&
        bind(lib, g.transport_set_int2, "gnutls_transport_set_int2") &&
        bind(lib, g.handshake_set_timeout, "gnutls_handshake_set_timeout") &&
        bind(lib, g.handshake, "gnutls_handshake") &&
        bind(lib, g.record_send, "gnutls_record_send") &&
        bind(lib, g.record_recv, "gnutls_record_recv") &&
        bind(lib, g.record_set_timeout, "gnutls_record_set_timeout") &&
        bind(lib, g.prf_rfc5705, "gnutls_prf_rfc5705") &&
        bind(lib, g.aead_cipher_init, "gnutls_aead_cipher_init") &&
        bind(lib, g.aead_cipher_encrypt, "gnutls_aead_cipher_encrypt") &&
        bind(lib, g.aead_cipher_decrypt, "gnutls_aead_cipher_decrypt") &&
        bind(lib, g.aead_cipher_deinit, "gnutls_aead_cipher_deinit");
    if (!all) {
        (void)std::snprintf(why.data(), why.size(), "%s: %s", gnutls_soname, dlerror());
        return false;
    }
    gnutls_loaded = true;
    return true;
}

// The answer's bytes: a few cookies of about 100 bytes make some 1000; a
// server that sends more than this is not one to talk to.
std::array<std::uint8_t, 16384> answer_bytes;

std::int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int left_ms(std::int64_t deadline)
{
    const std::int64_t left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

void say_why(std::span<char> why, const char* what, const char* detail)
{
    if (detail != nullptr)
        (void)std::snprintf(why.data(), why.size(), "%s: %s", what, detail);
    else
        (void)std::snprintf(why.data(), why.size(), "%s", what);
}

// A connection to one address within the deadline; -1 when it fails, with
// errno set.
int connect_within(const addrinfo* a, std::int64_t deadline)
{
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, a->ai_addr, a->ai_addrlen) < 0 && errno != EINPROGRESS) {
        const int why = errno;
        (void)close(fd);
        errno = why;
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int soerr = ETIMEDOUT;
    if (poll(&p, 1, left_ms(deadline)) == 1) {
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0)
            soerr = errno;
    }
    if (soerr != 0) {
        (void)close(fd);
        errno = soerr;
        return -1;
    }
    // Blocking again: GnuTLS waits with its own time-outs from here on.
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The request follows the handshake's last flight at once: without
    // this, it would wait for the server's delayed acknowledgement.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The host as a resolver takes it: an IPv6 literal without its brackets.
const char* bare_host(const char* host, std::array<char, literal_bytes>& buf)
{
    return ipv6_literal_text(host, buf) ? buf.data() : host;
}

// TCP to the host and port: IPv4 addresses first, as the NTP socket
// prefers them, then IPv6.
int connect_host(const ke_target& t, std::int64_t deadline, std::span<char> why)
{
    std::array<char, literal_bytes> buf{};
    char port[8];
    (void)std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(t.port));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(bare_host(t.host, buf), port, &hints, &found);
    if (rc != 0) {
        say_why(why, "name lookup", gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    int last = ENOENT;
    for (const int family : {AF_INET, AF_INET6})
        for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next)
            if (a->ai_family == family) {
                fd = connect_within(a, deadline);
                if (fd < 0)
                    last = errno;
            }
    freeaddrinfo(found);
    if (fd < 0)
        say_why(why, "connect", last == ETIMEDOUT ? "no answer in time" : std::strerror(last));
    return fd;
}

// What a failed certificate check found, most telling first.
const char* certificate_problem(unsigned status)
{
    if ((status & GNUTLS_CERT_EXPIRED) != 0)
        return "the server's certificate has expired";
    if ((status & GNUTLS_CERT_NOT_ACTIVATED) != 0)
        return "the server's certificate is not valid yet";
    if ((status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0)
        return "the server's certificate is not for this host name";
    if ((status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0)
        return "the server's certificate is not signed by a trusted authority";
    if ((status & GNUTLS_CERT_REVOKED) != 0)
        return "the server's certificate is revoked";
    return "the server's certificate is not trusted";
}

// The trust store: the CA file given, or the system's.
bool load_trust(gnutls_certificate_credentials_t cred, const ke_target& t, std::span<char> why)
{
    const int n = t.ca_file != nullptr
                      ? gnutls.set_trust_file(cred, t.ca_file, GNUTLS_X509_FMT_PEM)
                      : gnutls.set_system_trust(cred);
    if (n > 0)
        return true;
    if (t.ca_file != nullptr)
        say_why(why, t.ca_file, n < 0 ? gnutls.strerror(n) : "no certificate in the file");
    else
        say_why(why, "the system's trust store", n < 0 ? gnutls.strerror(n) : "is empty");
    return false;
}

// The handshake within the deadline, then ALPN; the certificate is checked
// by the handshake itself (gnutls_session_set_verify_cert).
bool handshake(gnutls_session_t s, std::int64_t deadline, std::span<char> why)
{
    gnutls.handshake_set_timeout(s, static_cast<unsigned>(left_ms(deadline)) + 1);
    int rc = 0;
    do {
        rc = gnutls.handshake(s);
    } while (rc < 0 && gnutls.error_is_fatal(rc) == 0 && left_ms(deadline) > 0);
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        say_why(why, certificate_problem(gnutls.session_get_verify_cert_status(s)), nullptr);
        return false;
    }
    if (rc == GNUTLS_E_TIMEDOUT || (rc < 0 && left_ms(deadline) == 0)) {
        say_why(why, "TLS handshake", "no answer in time");
        return false;
    }
    if (rc == GNUTLS_E_NO_APPLICATION_PROTOCOL) {
        say_why(why, "the server does not speak ntske/1 (ALPN)", nullptr);
        return false;
    }
    if (rc < 0) {
        say_why(why, "TLS handshake", gnutls.strerror(rc));
        return false;
    }
    gnutls_datum_t chosen{};
    const bool ntske = gnutls.alpn_get_selected_protocol(s, &chosen) == 0 &&
                       chosen.size == sizeof alpn_ntske - 1 &&
                       std::memcmp(chosen.data, alpn_ntske, chosen.size) == 0;
    if (!ntske) {
        say_why(why, "the server does not speak ntske/1 (ALPN)", nullptr);
        return false;
    }
    return true;
}

// Sends the request records; false (said in why) when TLS refuses them.
bool send_request(gnutls_session_t s, std::span<char> why)
{
    const auto request = ke_request();
    ssize_t sent = 0;
    do {
        sent = gnutls.record_send(s, request.data(), request.size());
    } while (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED);
    if (sent == static_cast<ssize_t>(request.size()))
        return true;
    say_why(why, "TLS send", sent < 0 ? gnutls.strerror(static_cast<int>(sent)) : "short");
    return false;
}

// Reads records until the end of the message, the end of the stream, the
// deadline or a full buffer; false (said in why) on a TLS failure.
bool read_answer(gnutls_session_t s, std::int64_t deadline, ke_answer& answer,
                 std::span<char> why)
{
    std::size_t have = 0;
    answer = ke_answer{};
    while (answer.failure == ke_failure::incomplete) {
        if (have == answer_bytes.size()) {
            answer.failure = ke_failure::malformed;
            break;
        }
        gnutls.record_set_timeout(s, static_cast<unsigned>(left_ms(deadline)) + 1);
        const ssize_t n = gnutls.record_recv(s, answer_bytes.data() + have,
                                             answer_bytes.size() - have);
        const bool again = n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED;
        if (again && left_ms(deadline) > 0)
            continue;
        if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION)
            break;   // the server closed: incomplete stays
        if (n < 0) {
            const bool late = n == GNUTLS_E_TIMEDOUT || again || left_ms(deadline) == 0;
            say_why(why, "reading the answer",
                    late ? "no answer in time" : gnutls.strerror(static_cast<int>(n)));
            return false;
        }
        have += static_cast<std::size_t>(n);
        read_ke_answer(std::span{answer_bytes}.first(have), answer);
    }
    return true;
}

// What an answer that cannot be used says.
void say_answer_failure(const ke_answer& answer, std::span<char> why)
{
    const char* meaning = answer.code == 0   ? " (unrecognized critical record)"
                          : answer.code == 1 ? " (bad request)"
                          : answer.code == 2 ? " (internal server error)"
                                             : "";
    if (answer.failure == ke_failure::error_record)
        (void)std::snprintf(why.data(), why.size(), "the server refused: error code %u%s",
                            static_cast<unsigned>(answer.code), meaning);
    else if (answer.failure == ke_failure::unknown_critical)
        (void)std::snprintf(why.data(), why.size(), "%s (type %u)",
                            ke_failure_text(answer.failure), static_cast<unsigned>(answer.code));
    else
        say_why(why, ke_failure_text(answer.failure), nullptr);
}

// The request out, the answer in and read.
bool exchange_records(gnutls_session_t s, std::int64_t deadline, ke_answer& answer,
                      std::span<char> why)
{
    if (!send_request(s, why) || !read_answer(s, deadline, answer, why))
        return false;
    if (answer.failure == ke_failure::none)
        return true;
    say_answer_failure(answer, why);
    return false;
}

// One key from the exporter: the context is the protocol, the AEAD and
// 0 for client to server, 1 for server to client.
bool export_key(gnutls_session_t s, std::uint8_t direction, std::span<std::uint8_t, siv_key_bytes> key)
{
    const std::array<char, 5> context{0, static_cast<char>(protocol_ntpv4), 0,
                                      static_cast<char>(aead_siv_cmac_256),
                                      static_cast<char>(direction)};
    return gnutls.prf_rfc5705(s, sizeof exporter_label - 1, exporter_label, context.size(),
                              context.data(), key.size(), reinterpret_cast<char*>(key.data())) == 0;
}

bool run_session(int fd, gnutls_certificate_credentials_t cred, const ke_target& t,
                 std::int64_t deadline, ke_answer& answer, nts_keys& keys, std::span<char> why)
{
    gnutls_session_t s = nullptr;
    bool ok = gnutls.init(&s, GNUTLS_CLIENT) == 0;
    std::array<char, literal_bytes> buf{};
    const char* name = bare_host(t.host, buf);
    if (ok) {
        const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_ntske)),
                                   sizeof alpn_ntske - 1};
        ok = gnutls.priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) == 0 &&
             gnutls.credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred) == 0 &&
             gnutls.alpn_set_protocols(s, &proto, 1, 0) == 0;
        in6_addr scratch{};
        const bool literal = inet_pton(AF_INET, name, &scratch) == 1 ||
                             inet_pton(AF_INET6, name, &scratch) == 1;
        if (ok && !literal)   // a name goes in the server name extension; an address does not
            ok = gnutls.server_name_set(s, GNUTLS_NAME_DNS, name, std::strlen(name)) == 0;
        if (!ok && why[0] == '\0')
            say_why(why, "TLS set-up failed", nullptr);
        if (ok) {
            gnutls.session_set_verify_cert(s, name, 0);
            gnutls.transport_set_int2(s, fd, fd);
            ok = handshake(s, deadline, why) && exchange_records(s, deadline, answer, why);
        }
        if (ok && !(export_key(s, 0, keys.c2s) && export_key(s, 1, keys.s2c))) {
            say_why(why, "TLS exporter failed", nullptr);
            ok = false;
        }
    }
    if (s != nullptr)
        gnutls.deinit(s);
    return ok;
}

gnutls_datum_t datum(std::span<const std::uint8_t> b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

}  // namespace

bool nts_load(std::span<char> why)
{
    return load_gnutls(why);
}

bool run_key_exchange(const ke_target& target, ke_answer& answer, nts_keys& keys,
                      std::span<char> why)
{
    why[0] = '\0';
    answer = ke_answer{};
    const std::int64_t deadline = monotonic_ms() + target.timeout_ms;
    // The trust store first: a CA file that cannot be read is said as such,
    // whatever the network does.
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls.allocate_credentials(&cred) != 0) {
        say_why(why, "TLS set-up failed", nullptr);
        return false;
    }
    bool ok = load_trust(cred, target, why);
    const int fd = ok ? connect_host(target, deadline, why) : -1;
    ok = fd >= 0 && run_session(fd, cred, target, deadline, answer, keys, why);
    if (fd >= 0)
        (void)close(fd);
    gnutls.free_credentials(cred);
    return ok;
}

bool siv_seal(std::span<const std::uint8_t, siv_key_bytes> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
              std::span<std::uint8_t> out)
{
    gnutls_datum_t k = datum(key);
    gnutls_aead_cipher_hd_t h = nullptr;
    if (out.size() != plain.size() + siv_tag_bytes ||
        gnutls.aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_SIV, &k) < 0)
        return false;
    std::size_t len = out.size();
    const int rc = gnutls.aead_cipher_encrypt(h, nonce.data(), nonce.size(), ad.data(), ad.size(),
                                              siv_tag_bytes, plain.data(), plain.size(),
                                              out.data(), &len);
    gnutls.aead_cipher_deinit(h);
    return rc == 0 && len == out.size();
}

bool siv_open(std::span<const std::uint8_t, siv_key_bytes> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
              std::span<std::uint8_t> plain)
{
    gnutls_datum_t k = datum(key);
    gnutls_aead_cipher_hd_t h = nullptr;
    if (sealed.size() < siv_tag_bytes || plain.size() != sealed.size() - siv_tag_bytes ||
        gnutls.aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_SIV, &k) < 0)
        return false;
    std::size_t len = plain.size();
    // An empty text still needs somewhere to point.
    std::uint8_t none = 0;
    const int rc = gnutls.aead_cipher_decrypt(h, nonce.data(), nonce.size(), ad.data(), ad.size(),
                                              siv_tag_bytes, sealed.data(), sealed.size(),
                                              plain.empty() ? &none : plain.data(), &len);
    gnutls.aead_cipher_deinit(h);
    return rc == 0 && len == plain.size();
}
