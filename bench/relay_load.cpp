/* relay_load.cpp -- load generator for the relay benchmark
 * (bench/relay_rate.py): CALLS calls through a Callisk locator's relay, or
 * the same calls straight between their two ends, each sending RATE
 * voice-sized datagrams (175 bytes) a second in each direction, with the
 * one-way delay of every datagram measured on one clock.
 *
 *   build/relay_load relay IP:PORT CALLS SECONDS [RATE]
 *       Per call two sockets, A on 127.1.N.1 and B on 127.1.N.2 (a /24
 *       network per call, so that the locator's per-network limits, there
 *       for strangers, are not what is measured): both register (their
 *       registrations say they can be called through a relay), A asks for
 *       a relay to B, both bind with their tokens. Then prints "traffic"
 *       and sends for SECONDS.
 *   build/relay_load direct IP:PORT CALLS SECONDS [RATE]
 *       The same sockets and traffic, A and B sending to each other; the
 *       locator is not used. The reference.
 *
 * Datagrams are spread evenly over each second, every call's two
 * directions in turn, from one thread that also reads the answers (epoll).
 * Prints: sent, received, lost, and the delay's median, 90th and 99th
 * percentile [us].
 */
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

enum {
    kVoiceBytes = 175,  /* [bytes] a 100 ms block of GSM in clear, with its header */
    kRecordBytes = 78,  /* [bytes] a control datagram with its record */
    kTokenAt = 10 + 46, /* the relay token in a control datagram */
    kAddrAt = 10 + 36,  /* the address in a control datagram */
    kCanRelay = 1,
};

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

sockaddr_in sockaddrOf(uint32_t ip, uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(ip);
    s.sin_port = htons(port);
    return s;
}

/* A control datagram: type, name, token (may be null). */
std::vector<uint8_t> control(int type, const char *name, const uint8_t *token, uint16_t value,
                             uint16_t cid) {
    std::vector<uint8_t> d(kRecordBytes, 0);
    d[0] = 4;
    d[1] = (uint8_t)(cid >> 8), d[2] = (uint8_t)cid;
    d[3] = d[4] = 0xFF;
    d[5] = (uint8_t)(type >> 8), d[6] = (uint8_t)type;
    if (name) strncpy((char *)&d[10], name, 32);
    d[10 + 44] = (uint8_t)(value >> 8), d[10 + 45] = (uint8_t)value;
    if (token) memcpy(&d[kTokenAt], token, 16);
    return d;
}

struct End {
    int fd;
    sockaddr_in to; /* where its voice goes: the relay, or the other end */
    uint16_t cid;
};

int bound(uint32_t ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s = sockaddrOf(ip, 0);
    if (fd < 0 || bind(fd, (sockaddr *)&s, sizeof s) != 0) {
        perror("bind");
        exit(1);
    }
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

/* The next datagram of `type` on fd within ms; its bytes, or empty. */
std::vector<uint8_t> await(int fd, int type, int ms) {
    int64_t until = nowNs() + (int64_t)ms * 1000000;
    uint8_t buf[2048];
    while (nowNs() < until) {
        timeval tv = {0, 10000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 7 && buf[3] == 0xFF && buf[4] == 0xFF && (buf[5] << 8 | buf[6]) == type)
            return std::vector<uint8_t>(buf, buf + n);
    }
    return {};
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: relay_load relay|direct IP:PORT CALLS SECONDS [RATE]\n");
        return 2;
    }
    const bool viaRelay = strcmp(argv[1], "relay") == 0;
    char host[64];
    snprintf(host, sizeof host, "%s", argv[2]);
    char *colon = strchr(host, ':');
    if (!colon) return 2;
    *colon = 0;
    const sockaddr_in locator = sockaddrOf(ntohl(inet_addr(host)), (uint16_t)atoi(colon + 1));
    const int calls = atoi(argv[3]);
    const double seconds = atof(argv[4]);
    const int rate = argc > 5 ? atoi(argv[5]) : 10;
    if (calls < 1 || calls > 250) return 2;

    std::vector<End> ends(2 * calls);
    for (int c = 0; c < calls; c++) {
        for (int s = 0; s < 2; s++) {
            End &e = ends[2 * c + s];
            e.fd = bound(0x7F010000u | (uint32_t)c << 8 | (uint32_t)(s + 1));
            e.cid = (uint16_t)(0x1000 + 2 * c + s);
        }
    }
    for (int c = 0; c < calls; c++) {
        End &a = ends[2 * c], &b = ends[2 * c + 1];
        sockaddr_in sa, sb;
        socklen_t len = sizeof sa;
        getsockname(a.fd, (sockaddr *)&sa, &len);
        len = sizeof sb;
        getsockname(b.fd, (sockaddr *)&sb, &len);
        if (!viaRelay) {
            a.to = sb;
            b.to = sa;
            continue;
        }
        char na[32], nb[32];
        snprintf(na, sizeof na, "ra%d", c);
        snprintf(nb, sizeof nb, "rb%d", c);
        auto ra = control(11, na, nullptr, kCanRelay, a.cid),
             rb = control(11, nb, nullptr, kCanRelay, b.cid);
        sendto(a.fd, ra.data(), ra.size(), 0, (const sockaddr *)&locator, sizeof locator);
        sendto(b.fd, rb.data(), rb.size(), 0, (const sockaddr *)&locator, sizeof locator);
        usleep(2000);
        uint8_t nonce[16];
        if (getrandom(nonce, sizeof nonce, 0) != (ssize_t)sizeof nonce) return 1;
        auto req = control(24, nb, nonce, 0, a.cid);
        sendto(a.fd, req.data(), req.size(), 0, (const sockaddr *)&locator, sizeof locator);
        auto offer = await(a.fd, 25, 2000), notice = await(b.fd, 26, 2000);
        if (offer.size() < kRecordBytes || notice.size() < kRecordBytes) {
            fprintf(stderr, "call %d: no offer or notice from the locator\n", c);
            return 1;
        }
        uint32_t rip = (uint32_t)offer[kAddrAt] << 24 | (uint32_t)offer[kAddrAt + 1] << 16 |
                       (uint32_t)offer[kAddrAt + 2] << 8 | offer[kAddrAt + 3];
        uint16_t rport = (uint16_t)(offer[kAddrAt + 4] << 8 | offer[kAddrAt + 5]);
        a.to = b.to = sockaddrOf(rip, rport);
        auto bindA = control(27, nullptr, &offer[kTokenAt], 0, a.cid);
        auto bindB = control(27, nullptr, &notice[kTokenAt], 0, b.cid);
        sendto(a.fd, bindA.data(), bindA.size(), 0, (const sockaddr *)&a.to, sizeof a.to);
        sendto(b.fd, bindB.data(), bindB.size(), 0, (const sockaddr *)&b.to, sizeof b.to);
    }
    usleep(200000);

    int ep = epoll_create1(0);
    for (size_t i = 0; i < ends.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, ends[i].fd, &ev);
    }
    printf("traffic\n");
    fflush(stdout);

    const int64_t gapNs = 1000000000LL / ((int64_t)rate * (int64_t)ends.size());
    const int64_t start = nowNs(), stopSending = start + (int64_t)(seconds * 1e9);
    int64_t next = start;
    uint64_t sent = 0, received = 0;
    size_t turn = 0;
    std::vector<int64_t> delays;
    delays.reserve((size_t)(seconds * rate * ends.size()) + 16);
    uint8_t buf[2048], voice[kVoiceBytes];
    memset(voice, 0x5A, sizeof voice);
    voice[0] = 4, voice[3] = 0, voice[4] = 165, voice[7] = 0;
    for (;;) {
        int64_t now = nowNs();
        while (now >= next && next < stopSending) {
            End &e = ends[turn];
            turn = (turn + 1) % ends.size();
            voice[1] = (uint8_t)(e.cid >> 8), voice[2] = (uint8_t)e.cid;
            int64_t ts = nowNs();
            memcpy(voice + 10, &ts, sizeof ts);
            sendto(e.fd, voice, sizeof voice, 0, (const sockaddr *)&e.to, sizeof e.to);
            sent++;
            next += gapNs;
        }
        if (now > stopSending + 500000000LL) break;
        /* Sleeps to the next send or an arrival, to the microsecond:
         * a generator that spun would take the CPU the relay needs. */
        int64_t waitNs = next < stopSending ? next - nowNs() : 50000000;
        if (waitNs < 0) waitNs = 0;
        pollfd pfd = {ep, POLLIN, 0};
        timespec ts = {(time_t)(waitNs / 1000000000), (long)(waitNs % 1000000000)};
        ppoll(&pfd, 1, &ts, nullptr);
        epoll_event ev[64];
        int n = epoll_wait(ep, ev, 64, 0);
        for (int i = 0; i < n; i++) {
            int fd = ends[ev[i].data.u32].fd;
            for (;;) {
                ssize_t len = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (len < 0) break;
                if (len != kVoiceBytes) continue;
                int64_t ts;
                memcpy(&ts, buf + 10, sizeof ts);
                delays.push_back(nowNs() - ts);
                received++;
            }
        }
    }
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) {
        return delays.empty() ? 0.0 : delays[(size_t)(p * (double)(delays.size() - 1))] / 1000.0;
    };
    printf("sent=%llu received=%llu lost=%llu median_us=%.1f p90_us=%.1f p99_us=%.1f\n",
           (unsigned long long)sent, (unsigned long long)received,
           (unsigned long long)(sent - received), pct(0.5), pct(0.9), pct(0.99));
    return 0;
}
