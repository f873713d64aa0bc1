/* ck_flood.cpp -- a hostile sender for the flood run (bench/flood.py): a
 * steady stream of datagrams at one Callisk from many loopback sources,
 * mixing garbage, voice under a wrong key and well-formed control datagrams.
 *
 *   pools (built once) -> per batch: pick kind, source, fresh name
 *     -> sendmmsg on one socket bound to 0.0.0.0:port, each message with
 *        IP_PKTINFO naming its 127.16.x.y source -> target
 *   replies to any source come back to the same socket and are counted
 *
 *   ck-flood --target 127.0.0.1:52022 [--rate 50000] [--seconds 60]
 *            [--sources 10000] [--port 47000] [--seed 1] [--only-type T]
 *
 * --only-type T sends nothing but control datagrams of type T (for example
 * 13, look-up answers), each with a fresh name: the worst case of one kind.
 *
 * --victims N turns the flood against N victims per control type instead:
 * first the flood registers a name for each victim at the victim's address
 * ("v<type>_<i>"), then every control datagram comes from a victim's address
 * (127.48.<type>.<i>, the flood's own port, so their answers come back to
 * it), names that victim's name (or --name, the target's own, for local-
 * network searches) and carries a victim's address. Whatever the target
 * sends any victim of type T is what type T drew: the summary gives, per
 * type, the bytes sent and the bytes the victims received.
 *
 * Prints one line of figures every 10 s and a summary at the end:
 * datagrams sent per kind, the achieved rate, send errors, replies by type.
 * Only 127.0.0.0/8 is ever addressed or named in a payload. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypt.h"
#include "net/packet.h"
#include "send_from.h"

namespace {

enum {
    kBatch = 64,         /* [datagrams] per sendmmsg */
    kMaxBytes = 1472,    /* [bytes] largest datagram sent (one loopback frame) */
    kVoicePool = 512,    /* wrong-key voice datagrams prepared */
    kGarbagePool = 1024, /* garbage datagrams prepared */
    kGsmFrame = 33,      /* [bytes] one GSM 06.10 frame */
};

const char *const kWrongKey = "flood-wrong-key-0123456789abcdefghij";

/* The control types a peer or a locator may send, each as likely. */
const int kControlTypes[] = {CTRL_PING,           CTRL_PING_REPLY,   CTRL_ANNOUNCE,
                             CTRL_LOOKUP,         CTRL_LOOKUP_REPLY, CTRL_CONNECT_REQUEST,
                             CTRL_CONNECT_NOTIFY, CTRL_DEPART,       CTRL_ANNOUNCE_ADDR,
                             CTRL_LAN_QUERY,      CTRL_LAN_ANSWER,   CTRL_RINGING,
                             CTRL_HANGUP};
const int kControlTypeCount = sizeof kControlTypes / sizeof kControlTypes[0];

struct Blob {
    uint8_t data[kMaxBytes];
    unsigned len;
    uint32_t victim = 0; /* the source it goes out from, in the victims' flood */
};

struct Options {
    sockaddr_in target{};
    double rate = 50000; /* [datagrams/s] */
    double seconds = 60; /* [s] */
    unsigned sources = 10000;
    uint16_t port = 47000; /* the flood socket's own port */
    unsigned seed = 1;
    int onlyType = 0;     /* 0: the mix; else only control datagrams of this type */
    unsigned victims = 0; /* per control type; 0: no victims */
    std::string name;     /* the target's own name, asked for by local-network searches */
};

double ckFloodNow(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* Source i of n: 127.16.0.1 ... 127.16.39.250 for n = 10000 (250 per /24). */
in_addr ckFloodSource(unsigned i) {
    in_addr a;
    a.s_addr = htonl(0x7F100000u | ((i / 250) << 8) | (1 + i % 250));
    return a;
}

/* Victim i of control type t: 127.48.t.(1 + i). */
uint32_t ckFloodVictim(int type, unsigned i) {
    return 0x7F300000u | (uint32_t)type << 8 | (1 + i);
}

std::string ckFloodVictimName(int type, unsigned i) {
    return "v" + std::to_string(type) + "_" + std::to_string(i);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* A control datagram of `type` with a 68-byte record: the name and, for
 * the types that carry one, an address inside 127.32.0.0/11. */
void ckFloodControl(Blob &b, int type, const std::string &name, std::mt19937 &rng, uint32_t ip = 0,
                    uint16_t port = 0) {
    UDPPacket packet;
    BuildCKPacket(packet, CK_CONTROL_LEN, (uint16_t)type, nullptr);
    uint8_t *p = packet.buf + CK_HEADER_LEN;
    memset(p, 0, CK_CONTROL_PAYLOAD_LEN);
    strncpy(reinterpret_cast<char *>(p + CK_CTRL_NAME), name.c_str(), CK_CTRL_NAME_LEN);
    if (!ip) {
        ip = 0x7F200000u | (rng() & 0x001FFFFFu);
        port = (uint16_t)(1024 + rng() % 60000);
    }
    p[CK_CTRL_ADDR] = (uint8_t)(ip >> 24);
    p[CK_CTRL_ADDR + 1] = (uint8_t)(ip >> 16);
    p[CK_CTRL_ADDR + 2] = (uint8_t)(ip >> 8);
    p[CK_CTRL_ADDR + 3] = (uint8_t)ip;
    put16(p + CK_CTRL_PORT, port);
    b.len = CK_HEADER_LEN + CK_CONTROL_PAYLOAD_LEN;
    memcpy(b.data, packet.buf, b.len);
}

/* A fresh name for datagram number n: "f" and n in base 36, so that names
 * that the directory learns never repeat. */
std::string ckFloodName(uint64_t n) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s = "f";
    do {
        s += digits[n % 36];
        n /= 36;
    } while (n);
    return s;
}

bool parseOptions(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--target") {
            size_t colon = v.rfind(':');
            if (colon == std::string::npos) return false;
            o.target.sin_family = AF_INET;
            o.target.sin_port = htons((uint16_t)atoi(v.c_str() + colon + 1));
            if (inet_pton(AF_INET, v.substr(0, colon).c_str(), &o.target.sin_addr) != 1)
                return false;
        } else if (k == "--rate") {
            o.rate = atof(v.c_str());
        } else if (k == "--seconds") {
            o.seconds = atof(v.c_str());
        } else if (k == "--sources") {
            o.sources = (unsigned)atoi(v.c_str());
        } else if (k == "--port") {
            o.port = (uint16_t)atoi(v.c_str());
        } else if (k == "--seed") {
            o.seed = (unsigned)atoi(v.c_str());
        } else if (k == "--only-type") {
            o.onlyType = atoi(v.c_str());
        } else if (k == "--victims") {
            o.victims = (unsigned)atoi(v.c_str());
        } else if (k == "--name") {
            o.name = v;
        } else {
            return false;
        }
    }
    /* Loopback only: the target and every source lie in 127.0.0.0/8. */
    return o.target.sin_family == AF_INET && (ntohl(o.target.sin_addr.s_addr) >> 24) == 127 &&
           o.rate > 0 && o.sources > 0 && o.sources <= 250 * 256 && o.victims <= 250;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        fprintf(stderr,
                "usage: ck-flood --target 127.x.y.z:port [--rate N] [--seconds S] [--sources N] "
                "[--port P] [--seed N] [--only-type T] [--victims N [--name NAME]]\n");
        return 2;
    }
    std::mt19937 rng(o.seed);

    /* Voice under a wrong key: five random GSM frames through the real
     * cipher, keyed with a key nobody in the call uses. */
    std::vector<Blob> voice(kVoicePool), garbage(kGarbagePool);
    ck_crypt_ctx_init(&crypt_ctx, kWrongKey, 4096);
    my_client_id = (uint16_t)(1 + rng() % 65534);
    for (unsigned i = 0; i < kVoicePool; i++) {
        uint8_t gsm[5 * kGsmFrame];
        for (auto &c : gsm)
            c = (uint8_t)rng();
        UDPPacket packet;
        BuildCKPacket(packet, sizeof gsm, (uint16_t)i, gsm);
        voice[i].len = packet.len;
        memcpy(voice[i].data, packet.buf, packet.len);
    }
    /* Garbage: random bytes of random length, a tenth shorter than a header,
     * some with the control mark or a plausible length field. */
    for (unsigned i = 0; i < kGarbagePool; i++) {
        Blob &b = garbage[i];
        b.len = (i % 10 == 0) ? rng() % CK_HEADER_LEN
                              : CK_HEADER_LEN + rng() % (kMaxBytes - CK_HEADER_LEN);
        for (unsigned k = 0; k < b.len; k++)
            b.data[k] = (uint8_t)rng();
        if (i % 3 == 1 && b.len >= 5) put16(b.data + CK_HDR_LENGTH, CK_CONTROL_LEN);
        if (i % 3 == 2 && b.len >= 5)
            put16(b.data + CK_HDR_LENGTH, (uint16_t)(b.len - CK_HEADER_LEN));
    }

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return 1;
    }
    int big = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(o.port);
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, (sockaddr *)&self, sizeof self) < 0) {
        perror("bind");
        return 1;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one); /* to tell victims apart */

    /* The attacker registers each victim's name at the victim's address. */
    if (o.victims) {
        for (int t : kControlTypes)
            for (unsigned i = 0; i < o.victims; i++) {
                Blob b;
                ckFloodControl(b, CTRL_ANNOUNCE, ckFloodVictimName(t, i), rng);
                SendFrom(sock, b.data, b.len, ckFloodVictim(t, i), o.target);
            }
        timespec settle = {0, 200 * 1000 * 1000};
        nanosleep(&settle, nullptr);
    }
    std::map<int, uint64_t> typeBytes, victimBytes; /* per control type: sent, victims received */

    static Blob out[kBatch];
    static uint8_t ctl[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    uint64_t sent[3] = {0, 0, 0}; /* garbage, voice, control */
    uint64_t errors = 0, fresh = 0, total = 0;
    std::map<int, uint64_t> replies; /* control type (or -1 other) -> count */
    const char *kinds[3] = {"garbage", "wrong-key voice", "control"};

    /* Whatever the target answered (to any of the sources). */
    auto drainReplies = [&] {
        for (;;) {
            uint8_t buf[2048];
            uint8_t c[CMSG_SPACE(sizeof(in_pktinfo))];
            iovec v = {buf, sizeof buf};
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = c;
            m.msg_controllen = sizeof c;
            ssize_t n = recvmsg(sock, &m, MSG_DONTWAIT);
            if (n < 0) break;
            int type = (n >= 7 && buf[3] == 0xFF && buf[4] == 0xFF) ? (buf[5] << 8 | buf[6]) : -1;
            replies[type]++;
            for (cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
                if (h->cmsg_level != IPPROTO_IP || h->cmsg_type != IP_PKTINFO) continue;
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(h), sizeof info);
                uint32_t to = ntohl(info.ipi_addr.s_addr);
                if ((to & 0xFFFF0000u) == 0x7F300000u) victimBytes[(int)(to >> 8 & 0xFF)] += n;
            }
        }
    };
    const double start = ckFloodNow();
    double nextReport = start + 10;
    uint64_t lastTotal = 0;
    double lastReport = start;
    for (;;) {
        double now = ckFloodNow();
        if (now - start >= o.seconds) break;
        /* Keep to the rate: send what is due, then sleep until the next batch. */
        uint64_t due = (uint64_t)((now - start) * o.rate);
        if (due < total + kBatch) {
            double wake = start + (double)(total + kBatch) / o.rate;
            if (wake - now > 0) {
                timespec ts = {(time_t)(wake - now),
                               (long)((wake - now - (time_t)(wake - now)) * 1e9)};
                nanosleep(&ts, nullptr);
            }
            continue;
        }
        for (int i = 0; i < kBatch; i++) {
            unsigned kind = o.onlyType ? 2 : rng() % 3;
            Blob &b = out[i];
            b.victim = 0;
            if (kind == 0) {
                b = garbage[rng() % kGarbagePool];
            } else if (kind == 1) {
                b = voice[rng() % kVoicePool];
            } else {
                int type = o.onlyType ? o.onlyType : kControlTypes[rng() % kControlTypeCount];
                if (o.victims) {
                    unsigned v = rng() % o.victims, w = rng() % o.victims;
                    std::string name = type == CTRL_LAN_QUERY && !o.name.empty()
                                           ? o.name
                                           : ckFloodVictimName(type, v);
                    ckFloodControl(b, type, name, rng, ckFloodVictim(type, w), o.port);
                    b.victim = ckFloodVictim(type, v);
                    typeBytes[type] += b.len;
                } else {
                    /* Names the target may hold ("a", "b") a fifth of the
                     * time, otherwise one never seen before. */
                    unsigned pick = o.onlyType ? 9 : rng() % 10;
                    std::string name = pick == 0 ? "a" : pick == 1 ? "b" : ckFloodName(fresh++);
                    ckFloodControl(b, type, name, rng);
                }
            }
            sent[kind]++;
            iov[i] = {b.data, b.len};
            in_pktinfo info{};
            info.ipi_spec_dst = ckFloodSource((unsigned)(rng() % o.sources));
            if (kind == 2 && o.victims) info.ipi_spec_dst.s_addr = htonl(b.victim);
            msghdr &m = msgs[i].msg_hdr;
            memset(&m, 0, sizeof m);
            m.msg_name = &o.target;
            m.msg_namelen = sizeof o.target;
            m.msg_iov = &iov[i];
            m.msg_iovlen = 1;
            m.msg_control = ctl[i];
            m.msg_controllen = sizeof ctl[i];
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        int done = 0;
        while (done < kBatch) {
            int n = sendmmsg(sock, msgs + done, kBatch - done, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                errors++;
                done++; /* skip the datagram the kernel refused */
                continue;
            }
            done += n;
        }
        total += kBatch;
        drainReplies();
        if (now >= nextReport) {
            printf("flood: %.0f s, %llu sent, %.0f datagrams/s in the last %.0f s\n", now - start,
                   (unsigned long long)total, (total - lastTotal) / (now - lastReport),
                   now - lastReport);
            fflush(stdout);
            lastTotal = total;
            lastReport = now;
            nextReport += 10;
        }
    }
    double elapsed = ckFloodNow() - start;
    timespec late = {0, 300 * 1000 * 1000}; /* answers still on their way */
    nanosleep(&late, nullptr);
    drainReplies();
    printf("flood: sent %llu datagrams in %.1f s: %.0f datagrams/s (asked %.0f) from %u sources; "
           "send errors %llu\n",
           (unsigned long long)total, elapsed, total / elapsed, o.rate, o.sources,
           (unsigned long long)errors);
    for (int k = 0; k < 3; k++)
        printf("flood: %s %llu\n", kinds[k], (unsigned long long)sent[k]);
    printf("flood: fresh names %llu\n", (unsigned long long)fresh);
    std::string r;
    for (auto &kv : replies)
        r += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
    printf("flood: replies received (control type:count, -1 other):%s\n",
           r.empty() ? " none" : r.c_str());
    for (auto &kv : typeBytes)
        printf("flood: victims type %d: sent %llu bytes, victims received %llu bytes\n", kv.first,
               (unsigned long long)kv.second, (unsigned long long)victimBytes[kv.first]);
    close(sock);
    ck_crypt_ctx_destroy(&crypt_ctx);
    return 0;
}
