// SPDX-License-Identifier: BSD-2-Clause
// The NTS session of a run. Plain code over the unit's own state; the key
// exchange and the cipher come through nts_crypto.h.
#include "nts_session.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "evaluate.h"
#include "messages.h"
#include "nts_crypto.h"
#include "nts_fields.h"
#include "nts_records.h"
#include "probe_socket.h"
#include "random_source.h"

namespace {

constexpr int backoff_cap = 16;   // intervals between two tries at most
// Requests in a row without an authentic reply after which the cookies are
// taken to be dead: a server that lost its keys may drop such requests
// without a NAK.
constexpr int unanswered_max = 2;

struct nts_state {
    nts_keys keys;
    bool keyed = false;
    std::array<nts_cookie, cookie_slots> cookies{};   // a stack: the newest on top
    std::size_t n_cookies = 0;
    nts_uid uid{};           // the waiting request's
    bool waiting = false;    // a request awaits an authentic answer
    bool answered = false;   // the last request got one
    bool troubled = false;   // the last request met a NAK or a failed authenticator
    int unanswered = 0;      // requests in a row that got no authentic reply
    int failures = 0;        // key exchanges failed in a row
    int skip_left = 0;       // expiries to let pass before the next try
    std::array<char, 256> last_why{};   // the failure said last
    std::array<std::uint8_t, nts_request_max> request{};
};

nts_state st;

void fill_random(std::span<std::uint8_t> out)
{
    if (!random_bytes(out)) {
        std::perror("getrandom");
        std::exit(1);
    }
}

void keep_cookie(const nts_cookie& c)
{
    if (st.n_cookies < st.cookies.size())
        st.cookies[st.n_cookies++] = c;
}

int ke_timeout_ms(const probe_config& cfg)
{
    return std::clamp(cfg.interval, 1, 10) * 1000;
}

// The NTP server after a key exchange: the one the answer names, on the
// port it names, or else -h on port 123. An address literal given to -h
// stays as it is unless the answer names another server or port; a name is
// looked up again at every exchange, so that the NTP requests follow it
// where the key exchange did.
bool follow_server(int& sock, const probe_config& cfg, const ke_answer& a,
                   datagram_source& server, std::FILE* err)
{
    const bool named = a.server[0] != '\0';
    if (!named && a.port == 123 && !host_is_name(cfg.hostname))
        return true;
    std::array<char, literal_bytes> literal{};
    const char* host = named ? a.server.data() : cfg.hostname;
    if (ipv6_literal_text(host, literal))
        host = literal.data();
    datagram_source to;
    const char* why = nullptr;
    if (!look_up_server(host, to, why)) {
        say(err, priority::warning, "vorlok: NTS key exchange with %s: the NTP server %s: %s\n",
            cfg.hostname, host, why);
        return false;
    }
    to.port_be = static_cast<std::uint16_t>((a.port >> 8) | ((a.port & 0xFFu) << 8));
    if (same_host(to, server) && to.port_be == server.port_be)
        return true;
    if (!connect_server(sock, cfg.local_port, to)) {
        say_errno(err, priority::warning, "connect");
        return false;
    }
    server = to;
    return true;
}

bool key_exchange(int& sock, const probe_config& cfg, datagram_source& server, std::FILE* out,
                  std::FILE* err)
{
    ke_target t;
    t.host = cfg.hostname;
    t.port = cfg.nts_ke_port;
    t.ca_file = cfg.nts_ca_file;
    t.timeout_ms = ke_timeout_ms(cfg);
    static ke_answer answer;   // eight cookies: kept off the stack
    std::array<char, 256> why{};
    nts_keys keys;
    if (!run_key_exchange(t, answer, keys, why)) {
        if (std::strcmp(why.data(), st.last_why.data()) != 0)
            say(err, priority::warning, "vorlok: NTS key exchange with %s port %u: %s\n",
                cfg.hostname, static_cast<unsigned>(t.port), why.data());
        st.last_why = why;
        return false;
    }
    if (!follow_server(sock, cfg, answer, server, err))
        return false;
    if (st.failures > 0)
        say(err, priority::notice, "vorlok: NTS key exchange with %s port %u: working again\n",
            cfg.hostname, static_cast<unsigned>(t.port));
    st.last_why[0] = '\0';
    st.keys = keys;
    st.keyed = true;
    st.n_cookies = 0;
    for (std::size_t i = 0; i < answer.n_cookies; ++i)
        keep_cookie(answer.cookies[i]);
    st.waiting = false;
    st.troubled = false;
    st.unanswered = 0;
    if (debug != 0)
        std::fprintf(out, "NTS key exchange: %zu cookies, NTP server %s port %u\n", st.n_cookies,
                     answer.server[0] != '\0' ? answer.server.data() : cfg.hostname,
                     static_cast<unsigned>(answer.port));
    return true;
}

}  // namespace

bool nts_can_run(std::FILE* err)
{
    std::array<char, 256> why{};
    if (!nts_load(why)) {
        say(err, priority::err, "vorlok: -n: cannot load GnuTLS: %s\n", why.data());
        return false;
    }
    return true;
}

nts_go nts_before_request(int& sock, const probe_config& cfg, datagram_source& server,
                          std::FILE* out, std::FILE* err)
{
    const bool lost = st.waiting && !st.answered;   // the last request's fate
    const bool nak_unanswered = lost && st.troubled;
    const bool silent = lost && st.unanswered + 1 >= unanswered_max;
    const bool needed = !st.keyed || st.n_cookies == 0 || nak_unanswered || silent;
    if (!needed)
        return nts_go::send;
    if (st.skip_left > 0) {
        --st.skip_left;
        return nts_go::skip;
    }
    if (key_exchange(sock, cfg, server, out, err)) {
        st.failures = 0;
        return nts_go::send;
    }
    st.keyed = false;
    if (cfg.live == 0)
        return nts_go::give_up;
    // Tries again at the next expiry, then after 2, 4, 8 and at most 16
    // intervals.
    st.skip_left = std::min(1 << std::min(st.failures, 4), backoff_cap) - 1;
    ++st.failures;
    return nts_go::skip;
}

std::span<const std::uint8_t> nts_seal_request(std::span<const std::uint8_t, 48> header)
{
    if (st.waiting)
        st.unanswered = st.answered ? 0 : st.unanswered + 1;
    std::copy(header.begin(), header.end(), st.request.begin());
    st.request[0] = static_cast<std::uint8_t>((st.request[0] & 0xC7u) | (4u << 3));   // NTPv4
    if (st.n_cookies == 0)
        return {};   // not reached: a key exchange gives one at least
    fill_random(st.uid);
    nts_nonce nonce{};
    fill_random(nonce);
    const nts_cookie& cookie = st.cookies[--st.n_cookies];
    const std::size_t placeholders = cookie_slots - 1 - st.n_cookies;
    const std::size_t len = seal_request(st.request, st.uid, cookie, placeholders, st.keys.c2s,
                                         nonce);
    st.waiting = true;
    st.answered = false;
    st.troubled = false;
    return std::span<const std::uint8_t>{st.request}.first(len);   // empty when sealing failed
}

bool nts_accepts(std::span<const std::uint8_t> datagram, ntp_stamp arrival, std::FILE* out)
{
    static reply_cookies fresh;
    const bool pending = st.waiting && !st.answered;
    const nts_verdict v = open_reply(datagram, pending ? &st.uid : nullptr, st.keys.s2c, fresh);
    if (v == nts_verdict::authentic) {
        st.answered = true;
        for (std::size_t i = 0; i < fresh.n; ++i)
            keep_cookie(fresh.cookies[i]);
        return true;
    }
    if (v == nts_verdict::nak || v == nts_verdict::bad_authenticator ||
        v == nts_verdict::no_authenticator)
        st.troubled = true;
    const time_of_day t = arrival_fields(arrival);
    std::fprintf(out, "%d %.5d.%.3d  rejected NTS packet: %s\n", static_cast<int>(t.day),
                 static_cast<int>(t.second), static_cast<int>(t.millis), nts_verdict_text(v));
    return false;
}

void nts_reset()
{
    st = nts_state{};
}

std::size_t nts_cookies_held()
{
    return st.n_cookies;
}
