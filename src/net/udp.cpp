/* udp.cpp -- IPv4 endpoints and their text form, the one UDP socket over BSD
 * sockets (answers leave from the address they answer), and host-name
 * resolution through getaddrinfo. */
#include "net/udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <new>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    kRouteSlots = 1 << 14, /* remote endpoints whose local address is remembered */
    kLocalAddrs = 15,      /* distinct local addresses a socket tells apart */
};

/* Which local address each remote endpoint last sent to. One 64-bit word
 * per slot, direct-mapped by a seeded hash of the endpoint, so that a sender
 * on any thread reads a slot whole while the receive thread writes it:
 *   remote address (32) | remote port (16) | local index (16; 0: empty)
 * A newer endpoint takes the slot of an older one that hashes alike; the
 * older then gets the system's choice of source again. The local addresses
 * are the host's own, a handful: the receive thread appends them, publishing
 * each before the count that makes it visible. 128 KiB per socket. */
struct UDPReplyRoutes {
    std::atomic<uint64_t> slot[kRouteSlots];
    std::atomic<uint32_t> local[kLocalAddrs];
    std::atomic<uint32_t> locals;
};

/* Seed of the slot hash, drawn once per process, so that nobody can pick
 * endpoints that push a given one out of the table. */
static uint32_t routeSeed(void) {
    static const uint32_t seed = [] {
        uint32_t v = 0;
        if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
            v = (uint32_t)time(nullptr) * 2654435761u;
        return v;
    }();
    return seed;
}

static uint32_t routeSlot(const UDPSockaddr &a) {
    uint32_t h = (a.ip ^ routeSeed()) * 0x9E3779B1u;
    h ^= (h >> 15) + a.port * 0x85EBCA77u;
    h *= 0xC2B2AE3Du;
    h ^= h >> 13;
    return h & (kRouteSlots - 1);
}

static uint64_t routeKey(const UDPSockaddr &a) {
    return (uint64_t)a.ip << 32 | (uint64_t)a.port << 16;
}

static sockaddr_in udpToSockaddrIn(const UDPSockaddr &addr) {
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr.ip);
    sin.sin_port = htons(addr.port);
    return sin;
}

/* Reads "%d.%d.%d.%d:%d" from at most 255 characters; fewer than four
 * numbers give the zero endpoint, each address number keeps its low 8 bits
 * and the port its low 16 bits. */
UDPSockaddr UDPSockaddrCreate(const char *text) {
    UDPSockaddr addr = {0, 0};
    if (!text) return addr;
    char work[256];
    snprintf(work, sizeof work, "%s", text);
    int a = 0, b = 0, c = 0, d = 0, p = 0;
    int n = sscanf(work, "%d.%d.%d.%d:%d", &a, &b, &c, &d, &p);
    if (n < 4) return addr;
    addr.ip = ((uint32_t)(a & 0xFF) << 24) | ((uint32_t)(b & 0xFF) << 16) |
              ((uint32_t)(c & 0xFF) << 8) | (uint32_t)(d & 0xFF);
    addr.port = n >= 5 ? (uint16_t)p : 0;
    return addr;
}

/* Every caller passes a buffer of at least 22 bytes; bufLen is not read. */
int UDPSockaddrToString(const UDPSockaddr &addr, char *buf, int bufLen) {
    (void)bufLen;
    sprintf(buf, "%u.%u.%u.%u:%u", (unsigned)(addr.ip >> 24), (unsigned)(addr.ip >> 16) & 0xFF,
            (unsigned)(addr.ip >> 8) & 0xFF, (unsigned)addr.ip & 0xFF, (unsigned)addr.port);
    return 0;
}

/* SO_BROADCAST lets the name search reach 255.255.255.255. No address reuse:
 * a port already taken makes the bind fail, and start-up tries the next. */
/* SO_BROADCAST lets the name search reach 255.255.255.255; IP_PKTINFO
 * tells each received datagram's local address. No address reuse: a port
 * already taken makes the bind fail, and start-up tries the next. */
UDPSocket::UDPSocket(const UDPSockaddr &addr) : sock(-1), bound(0), boundPort(0), routes(nullptr) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in sin = udpToSockaddrIn(addr);
    if (bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
        bound = 1;
        boundPort = localPort();
    }
}

UDPSocket::~UDPSocket() {
    if (sock >= 0) ::close(sock);
    delete routes.load();
}

/* The local address dest last sent to; 0 when not remembered. */
static uint32_t routeFind(UDPReplyRoutes *r, const UDPSockaddr &dest) {
    if (!r) return 0;
    uint64_t v = r->slot[routeSlot(dest)].load(std::memory_order_relaxed);
    uint32_t index = (uint32_t)(v & 0xFFFF);
    if (index == 0 || (v & ~(uint64_t)0xFFFF) != routeKey(dest)) return 0;
    if (index > r->locals.load(std::memory_order_acquire)) return 0;
    return r->local[index - 1].load(std::memory_order_relaxed);
}

/* Receive thread: remembers that from sent to local address ip. */
static void routeLearn(UDPReplyRoutes *r, const UDPSockaddr &from, uint32_t ip) {
    uint32_t n = r->locals.load(std::memory_order_relaxed), index = 0;
    for (uint32_t i = 0; i < n && !index; i++)
        if (r->local[i].load(std::memory_order_relaxed) == ip) index = i + 1;
    if (!index) {
        if (n == kLocalAddrs) return;
        r->local[n].store(ip, std::memory_order_relaxed);
        r->locals.store(n + 1, std::memory_order_release);
        index = n + 1;
    }
    const uint64_t v = routeKey(from) | index;
    std::atomic<uint64_t> &slot = r->slot[routeSlot(from)];
    if (slot.load(std::memory_order_relaxed) != v) slot.store(v, std::memory_order_relaxed);
}

/* Any thread; one whole datagram per call. Bytes sent, or -1. To an
 * endpoint heard from, the datagram leaves from the local address it sent
 * to; should that address have gone, it leaves as the system chooses. */
int UDPSocket::send(const UDPPacket &packet, const UDPSockaddr &dest) {
    sockaddr_in sin = udpToSockaddrIn(dest);
    size_t len = packet.len < (uint32_t)CK_MAX_DATAGRAM ? packet.len : (size_t)CK_MAX_DATAGRAM;
    UDPReplyRoutes *r = routes.load(std::memory_order_acquire);
    if (uint32_t from = routeFind(r, dest)) {
        iovec iov = {const_cast<uint8_t *>(packet.buf), len};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        memset(control, 0, sizeof control);
        msghdr msg = {};
        msg.msg_name = &sin;
        msg.msg_namelen = sizeof sin;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi = {};
        pi.ipi_spec_dst.s_addr = htonl(from);
        memcpy(CMSG_DATA(c), &pi, sizeof pi);
        ssize_t n = sendmsg(sock, &msg, 0);
        if (n >= 0 || (errno != EINVAL && errno != EADDRNOTAVAIL)) return (int)n;
        r->slot[routeSlot(dest)].store(0, std::memory_order_relaxed);
    }
    return (int)sendto(sock, packet.buf, len, 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}

/* Receive worker. A datagram longer than the buffer arrives cut. */
int UDPSocket::recv(UDPPacket &packet) {
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    iovec iov = {packet.buf, sizeof packet.buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg = {};
    msg.msg_name = &sin;
    msg.msg_namelen = sizeof sin;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0) {
        packet.len = 0;
        return -1;
    }
    packet.len = (uint32_t)n;
    packet.from.ip = ntohl(sin.sin_addr.s_addr);
    packet.from.port = ntohs(sin.sin_port);
    packet.local = UDPSockaddr{0, boundPort};
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo pi;
        memcpy(&pi, CMSG_DATA(c), sizeof pi);
        packet.local.ip = ntohl(pi.ipi_spec_dst.s_addr);
    }
    if (packet.local.ip != 0 && packet.from.ip != 0) {
        UDPReplyRoutes *r = routes.load(std::memory_order_relaxed);
        if (!r) {
            r = new (std::nothrow) UDPReplyRoutes();
            routes.store(r, std::memory_order_release);
        }
        if (r) routeLearn(r, packet.from, packet.local.ip);
    }
    return (int)n;
}

/* ppoll keeps the microsecond time-out and has no descriptor-number limit;
 * nothing is allocated, so the receive worker can call it every 1 ms. */
int UDPSocket::select(int sec, int usec) {
    if (sock < 0) return -1;
    pollfd pfd;
    pfd.fd = sock;
    pfd.events = POLLIN;
    pfd.revents = 0;
    timespec ts;
    const timespec *timeout = nullptr;
    if (sec >= 0 && usec >= 0) {
        ts.tv_sec = (time_t)sec + usec / 1000000;
        ts.tv_nsec = (long)(usec % 1000000) * 1000L;
        timeout = &ts;
    }
    int rc = ppoll(&pfd, 1, timeout, nullptr);
    if (rc > 0 && (pfd.revents & POLLNVAL)) return -1;
    return rc < 0 ? -1 : rc;
}

int UDPSocket::close() {
    int rc = -1;
    if (sock >= 0) {
        rc = ::close(sock);
        sock = -1;
    }
    bound = 0;
    return rc;
}

uint16_t UDPSocket::localPort() const {
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    memset(&sin, 0, sizeof sin);
    if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

/* Main thread and periodic worker, possibly at once: getaddrinfo is
 * re-entrant, and everything else here lives on the caller's stack. */
int HostAddrFromName(const char *name, UDPSockaddr *addr, char *text) {
    char work[256];
    snprintf(work, sizeof work, "%s", name ? name : "");
    uint16_t port = snipPort(work);

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(work, nullptr, &hints, &res) != 0 || !res) return -1;
    uint32_t ip = 0;
    bool found = false;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        ip = ntohl(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr);
        found = true;
        break;
    }
    freeaddrinfo(res);
    if (!found) return -1;

    char form[32];
    snprintf(form, sizeof form, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
             ip & 0xFF, (unsigned)port);
    if (text) strcpy(text, form);
    if (addr) *addr = UDPSockaddrCreate(form);
    return 0;
}

uint16_t snipPort(char *text) {
    char *colon = strrchr(text, ':');
    if (!colon) return CK_DEFAULT_PORT;
    uint16_t port = (uint16_t)atoi(colon + 1);
    *colon = 0;
    return port;
}

void snip_addr(const char *src, char *dst) {
    const char *start = strchr(src, '<');
    size_t n;
    if (!start) {
        start = src;
        n = strlen(src);
    } else {
        start++;
        const char *end = strchr(start, '>');
        n = end ? (size_t)(end - start) : strlen(start);
    }
    memmove(dst, start, n);
    dst[n] = 0;
}
