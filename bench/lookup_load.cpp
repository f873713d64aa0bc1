/* lookup_load.cpp -- load generator for the locator benchmark
 * (bench/locator_rate.sh). Fills a Callisk directory with learnt names and
 * then asks for them as fast as the server answers, counting the answers.
 *
 *   build/lookup_load register IP:PORT COUNT [SEED]
 *       Sends CTRL_ANNOUNCE for COUNT names, each from an address of its own
 *       (127.16.0.0 on up, port 40001: the directory keeps one name per
 *       address), in batches of 100; after each batch a CTRL_LOOKUP of the
 *       batch's last name must be answered before the next batch goes, so
 *       the server's receive queue never overflows. A batch without an
 *       answer within 2 s is sent again.
 *
 *   build/lookup_load lookup IP:PORT COUNT SECONDS [SEED] [WINDOW] [SOCKETS] [echo]
 *       Sends CTRL_LOOKUP for names picked at random among the COUNT
 *       registered ones from SOCKETS sockets (default 4) with WINDOW
 *       requests outstanding in all (default 128, well within the ~250 such
 *       datagrams a default receive queue holds), one new request for each
 *       answer. Answers are checked: a CTRL_LOOKUP_REPLY naming the name
 *       asked for, with the address it was registered from (or, with
 *       "echo", the request's own bytes). A socket that hears nothing for
 *       100 ms counts its outstanding requests as lost and sends new ones.
 *       The first second is warm-up; the next SECONDS are counted.
 *
 *   build/lookup_load sustain IP:PORT COUNT SECONDS [SEED] [WINDOW]
 *       Plays COUNT clients that each register every 3 s (CTRL_ANNOUNCE
 *       from its own address, evenly spread: COUNT/3 a second), and beside
 *       them asks for registered names as in "lookup", 2,000 a second with
 *       at most WINDOW (default 16) outstanding, for SECONDS after a second
 *       of warm-up. Reports the registrations sent and the look-ups
 *       answered and lost.
 *
 *   build/lookup_load announce IP:PORT COUNT SECONDS [SEED] [PERIOD] [CHURN]
 *       Only the registrations: COUNT clients, each every PERIOD seconds
 *       (default 3), for SECONDS. With CHURN (a percentage, default 0),
 *       over the first 10 s of every minute that share of the clients, a
 *       different slice each minute, sends CTRL_DEPART, stays away 20 s
 *       and comes back under a new client identifier, as a program that is
 *       closed and started again. Reports the
 *       registrations and departures sent.
 *
 * Each request goes out from an address of its own choosing (IP_PKTINFO on a
 * socket bound to every address): look-ups from 32,768 /24 networks in
 * 127.128.0.0/9, so that the locator's per-network rate limits, which are
 * there for strangers flooding it, are not what is measured.
 *
 * Names are those of bench/directory_bench.cpp: 4 to 13 characters, mostly
 * lower-case letters, a capital now and then, trailing digits in about four
 * out of ten; the same SEED gives the same names.
 *
 * Output (one line each): "registered COUNT names in S s (R/s), B batches
 * sent again", "lookup replies=N seconds=S rate=R/s lost=L wrong=W" or
 * "sustain registrations=N (R/s) lookup replies=... lost=L wrong=W". */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_names.h"
#include "send_from.h"

namespace {

enum {
    kHeader = 10,
    kPayload = 68,
    kDatagram = kHeader + kPayload,
    kAnnounce = 11,
    kLookup = 12,
    kLookupReply = 13,
    kDepart = 16,
    kBatch = 100,
    kSourcePort = 40001,
};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The address name i is registered from: 127.16.0.0 + i, port kSourcePort. */
sockaddr_in SourceOf(uint32_t i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F100000u + i);
    a.sin_port = htons(kSourcePort);
    return a;
}

void Control(uint8_t *out, int type, const std::string &name, uint16_t cid = 0x1234) {
    memset(out, 0, kDatagram);
    out[0] = 4;
    out[1] = (uint8_t)(cid >> 8);
    out[2] = (uint8_t)cid;
    out[3] = out[4] = 0xFF; /* the control length marker */
    out[5] = (uint8_t)(type >> 8);
    out[6] = (uint8_t)type;
    memcpy(out + kHeader, name.data(), std::min<size_t>(name.size(), 31));
}

int Socket(uint32_t ip, uint16_t port, bool nonblocking) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("socket");
        exit(1);
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) {
        perror("bind");
        exit(1);
    }
    if (nonblocking) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

sockaddr_in Target(const char *text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::string t(text);
    size_t colon = t.rfind(':');
    if (colon == std::string::npos ||
        inet_pton(AF_INET, t.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "bad target %s (want IP:PORT)\n", text);
        exit(2);
    }
    a.sin_port = htons((uint16_t)atoi(t.c_str() + colon + 1));
    return a;
}

/* A look-up's source: one of 32,768 /24 networks in 127.128.0.0/9. */
uint32_t AskerIp(uint32_t r) {
    return 0x7F800000u | (r & 0x7FFFu) << 8 | 1;
}

std::vector<std::string> Names(uint32_t count, uint32_t seed) {
    NameSource source(seed);
    std::vector<std::string> out(count);
    for (std::string &n : out)
        n = source.next();
    return out;
}

/* Waits up to timeout [s] for a CTRL_LOOKUP_REPLY naming want on s. */
bool AwaitReply(int s, const std::string &want, double timeout) {
    const double end = now() + timeout;
    uint8_t buf[2048];
    for (;;) {
        double left = end - now();
        if (left <= 0) return false;
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n >= kDatagram && buf[6] == kLookupReply &&
            strncmp((const char *)buf + kHeader, want.c_str(), 31) == 0)
            return true;
    }
}

int Register(const sockaddr_in &target, uint32_t count, uint32_t seed) {
    std::vector<std::string> names = Names(count, seed);
    int ask = Socket(0, 0, false), announce = Socket(0, kSourcePort, false);
    uint8_t dg[kDatagram];
    int resent = 0;
    double t0 = now();
    for (uint32_t first = 0; first < count; first += kBatch) {
        uint32_t last = std::min(count, first + kBatch) - 1;
        for (int attempt = 0;; attempt++) {
            if (attempt == 10) {
                fprintf(stderr, "register: batch at %u never confirmed\n", first);
                return 1;
            }
            if (attempt) resent++;
            for (uint32_t i = first; i <= last; i++) {
                Control(dg, kAnnounce, names[i]);
                SendFrom(announce, dg, kDatagram, ntohl(SourceOf(i).sin_addr.s_addr), target);
            }
            Control(dg, kLookup, names[last]);
            SendFrom(ask, dg, kDatagram, AskerIp(first / kBatch + (uint32_t)attempt), target);
            if (AwaitReply(ask, Lower(names[last]), 2.0)) break;
        }
    }
    double dt = now() - t0;
    printf("registered %u names in %.2f s (%.0f/s), %d batches sent again\n", count, dt, count / dt,
           resent);
    close(ask);
    close(announce);
    return 0;
}

int Lookup(const sockaddr_in &target, uint32_t count, double seconds, uint32_t seed, int window,
           int sockets, bool echo, double maxRate = 0) {
    std::vector<std::string> names = Names(count, seed);
    std::unordered_map<std::string, uint32_t> index;
    for (uint32_t i = 0; i < count; i++)
        index[Lower(names[i])] = i;
    std::mt19937 rng(seed * 7 + 1);
    std::uniform_int_distribution<uint32_t> pick(0, count - 1);

    struct Source {
        int fd;
        int outstanding;
        double lastHeard;
    };
    std::vector<Source> src(sockets);
    std::vector<pollfd> pfd(sockets);
    for (int k = 0; k < sockets; k++) {
        src[k] = Source{Socket(0, 0, true), 0, now()};
        pfd[k] = pollfd{src[k].fd, POLLIN, 0};
    }
    uint8_t dg[kDatagram], buf[2048];
    const double paceStart = now();
    long asked = 0;
    /* One more request, unless maxRate (per second, 0: none) says not yet. */
    auto send = [&](Source &s) {
        if (maxRate > 0 && asked >= (long)((now() - paceStart) * maxRate) + 1) return false;
        Control(dg, kLookup, names[pick(rng)]);
        asked++;
        if (SendFrom(s.fd, dg, kDatagram, AskerIp(rng()), target)) s.outstanding++;
        return true;
    };
    const int per = std::max(1, window / sockets);
    for (Source &s : src)
        while (s.outstanding < per && send(s)) {
        }

    const double start = now(), counted = start + 1.0, end = counted + seconds;
    long replies = 0, lost = 0, wrong = 0;
    for (;;) {
        double t = now();
        if (t >= end) break;
        int ready = poll(pfd.data(), (nfds_t)sockets, 10);
        if (ready < 0 && errno != EINTR) {
            perror("poll");
            return 1;
        }
        t = now();
        for (int k = 0; k < sockets; k++) {
            Source &s = src[k];
            if (pfd[k].revents & POLLIN) {
                for (;;) {
                    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
                    if (n < 0) break;
                    s.lastHeard = t;
                    if (s.outstanding > 0) s.outstanding--;
                    bool ok = false;
                    if (n == kDatagram) {
                        char name[32];
                        memcpy(name, buf + kHeader, 31);
                        name[31] = 0;
                        auto it = index.find(Lower(name));
                        if (echo) {
                            ok = buf[6] == kLookup && it != index.end();
                        } else if (buf[6] == kLookupReply && it != index.end()) {
                            sockaddr_in want = SourceOf(it->second);
                            ok = memcmp(buf + kHeader + 36, &want.sin_addr, 4) == 0 &&
                                 memcmp(buf + kHeader + 40, &want.sin_port, 2) == 0;
                        }
                    }
                    if (t >= counted) {
                        if (ok)
                            replies++;
                        else
                            wrong++;
                    }
                    send(s);
                }
            }
            if (t - s.lastHeard > 0.1) {
                if (t >= counted) lost += s.outstanding;
                s.outstanding = 0;
                s.lastHeard = t;
            }
            while (s.outstanding < per && send(s)) {
            }
        }
    }
    printf("lookup replies=%ld seconds=%.1f rate=%.0f/s lost=%ld wrong=%ld\n", replies, seconds,
           replies / seconds, lost, wrong);
    for (Source &s : src)
        close(s.fd);
    return 0;
}

/* [1/s] look-ups beside the registration load: people placing calls. */
const double kSustainLookupRate = 2000;

/* [s] a client that leaves stays away this long before it starts again */
const double kAwaySeconds = 20;

/* COUNT clients registering every `period` seconds, evenly spread, until
 * stop; with churn (a share of them), every minute a slice leaves and comes
 * back under a new identifier. */
struct Registrar {
    sockaddr_in target;
    std::vector<std::string> names;
    double period = 3;
    double churn = 0;
    std::atomic<bool> stop{false};
    long sent = 0, skipped = 0, departed = 0;
    double seconds = 0;

    void run() {
        int s = Socket(0, kSourcePort, false);
        int big = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        const uint32_t count = (uint32_t)names.size();
        const double perSec = count / period, t0 = now();
        std::vector<uint16_t> cid(count, 0x1234); /* as "register" makes them */
        std::vector<double> awayUntil(count, 0);
        const uint32_t slice = (uint32_t)(count * churn / 100);
        uint8_t dg[kDatagram];
        uint32_t next = 0, leaving = 0, leftThisMinute = slice;
        long minute = -1, due = 0, done = 0;
        double minuteStart = t0;
        while (!stop) {
            const double t = now();
            if (slice && (long)((t - t0) / 60) > minute) {
                /* A new minute: the next slice leaves, over its first 10 s. */
                minute = (long)((t - t0) / 60);
                minuteStart = t0 + minute * 60.0;
                leaving = (uint32_t)((uint64_t)minute * slice % count);
                leftThisMinute = 0;
            }
            due = (long)((t - t0) * perSec);
            const double share = (t - minuteStart) / 10.0;
            const uint32_t leaveDue =
                share >= 1 ? slice : std::min(slice, (uint32_t)(share * slice));
            if (done >= due && leftThisMinute >= leaveDue) {
                usleep(200);
                continue;
            }
            /* In small steps: after a stall, catching up in one burst would
             * overflow the locator's receive queue, which is not what a
             * hundred thousand independent clients do. */
            for (int k = 0; leftThisMinute < leaveDue && k < 16; k++, leftThisMinute++) {
                uint32_t i = (leaving + leftThisMinute) % count;
                Control(dg, kDepart, names[i], cid[i]);
                SendFrom(s, dg, kDatagram, ntohl(SourceOf(i).sin_addr.s_addr), target);
                awayUntil[i] = t + kAwaySeconds;
                cid[i] = (uint16_t)(cid[i] % 65534 + 1); /* started again: another identifier */
                departed++;
            }
            for (int k = 0; done < due && k < 16; k++, done++, next = (next + 1) % count) {
                if (awayUntil[next] > t) {
                    skipped++;
                    continue;
                }
                Control(dg, kAnnounce, names[next], cid[next]);
                SendFrom(s, dg, kDatagram, ntohl(SourceOf(next).sin_addr.s_addr), target);
                sent++;
            }
            sched_yield();
        }
        seconds = now() - t0;
        close(s);
    }
};

int Announce(const sockaddr_in &target, uint32_t count, double seconds, uint32_t seed,
             double period, double churn) {
    Registrar reg;
    reg.target = target;
    reg.names = Names(count, seed);
    reg.period = period;
    reg.churn = churn;
    pthread_t th;
    pthread_create(
        &th, nullptr,
        [](void *r) -> void * {
            static_cast<Registrar *>(r)->run();
            return nullptr;
        },
        &reg);
    usleep((useconds_t)(seconds * 1e6));
    reg.stop = true;
    pthread_join(th, nullptr);
    printf("announce registrations=%ld in %.1f s (%.0f/s) departures=%ld\n", reg.sent, reg.seconds,
           reg.sent / reg.seconds, reg.departed);
    return 0;
}

int Sustain(const sockaddr_in &target, uint32_t count, double seconds, uint32_t seed, int window) {
    Registrar reg;
    reg.target = target;
    reg.names = Names(count, seed);
    pthread_t th;
    pthread_create(
        &th, nullptr,
        [](void *r) -> void * {
            static_cast<Registrar *>(r)->run();
            return nullptr;
        },
        &reg);
    printf("sustain ");
    int rc = Lookup(target, count, seconds, seed, window, 1, false, kSustainLookupRate);
    reg.stop = true;
    pthread_join(th, nullptr);
    printf("sustain registrations=%ld in %.1f s (%.0f/s)\n", reg.sent, reg.seconds,
           reg.sent / reg.seconds);
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "register") == 0)
        return Register(Target(argv[2]), (uint32_t)atol(argv[3]),
                        argc > 4 ? (uint32_t)atol(argv[4]) : 1);
    if (argc >= 5 && strcmp(argv[1], "lookup") == 0) {
        uint32_t count = (uint32_t)atol(argv[3]);
        if (count == 0) return 2;
        return Lookup(Target(argv[2]), count, atof(argv[4]), argc > 5 ? (uint32_t)atol(argv[5]) : 1,
                      argc > 6 ? atoi(argv[6]) : 128, argc > 7 ? std::max(1, atoi(argv[7])) : 4,
                      argc > 8 && strcmp(argv[8], "echo") == 0);
    }
    if (argc >= 5 && strcmp(argv[1], "sustain") == 0) {
        uint32_t count = (uint32_t)atol(argv[3]);
        if (count == 0) return 2;
        return Sustain(Target(argv[2]), count, atof(argv[4]),
                       argc > 5 ? (uint32_t)atol(argv[5]) : 1, argc > 6 ? atoi(argv[6]) : 16);
    }
    if (argc >= 5 && strcmp(argv[1], "announce") == 0) {
        uint32_t count = (uint32_t)atol(argv[3]);
        double period = argc > 6 ? atof(argv[6]) : 3;
        if (count == 0 || period <= 0) return 2;
        return Announce(Target(argv[2]), count, atof(argv[4]),
                        argc > 5 ? (uint32_t)atol(argv[5]) : 1, period,
                        argc > 7 ? atof(argv[7]) : 0);
    }
    fprintf(stderr,
            "usage: %s register IP:PORT COUNT [SEED]\n"
            "       %s sustain IP:PORT COUNT SECONDS [SEED] [WINDOW]\n"
            "       %s lookup IP:PORT COUNT SECONDS [SEED] [WINDOW] [SOCKETS] [echo]\n"
            "       %s announce IP:PORT COUNT SECONDS [SEED] [PERIOD] [CHURN]\n",
            argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
