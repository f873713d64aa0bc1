/* udp.cpp -- IPv4 endpoints and their text form, the one UDP socket over BSD
 * sockets, and host-name resolution through getaddrinfo. */
#include "net/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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
UDPSocket::UDPSocket(const UDPSockaddr &addr) : sock(-1), bound(0) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in sin = udpToSockaddrIn(addr);
    if (bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) bound = 1;
}

UDPSocket::~UDPSocket() {
    if (sock >= 0) ::close(sock);
}

/* Any thread; one whole datagram per call. Bytes sent, or -1. */
int UDPSocket::send(const UDPPacket &packet, const UDPSockaddr &dest) {
    sockaddr_in sin = udpToSockaddrIn(dest);
    size_t len = packet.len < (uint32_t)CK_MAX_DATAGRAM ? packet.len : (size_t)CK_MAX_DATAGRAM;
    return (int)sendto(sock, packet.buf, len, 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}

/* Receive worker. A datagram longer than the buffer arrives cut. */
int UDPSocket::recv(UDPPacket &packet) {
    sockaddr_in sin;
    socklen_t sinLen = sizeof sin;
    memset(&sin, 0, sizeof sin);
    ssize_t n = recvfrom(sock, packet.buf, sizeof packet.buf, 0, reinterpret_cast<sockaddr *>(&sin),
                         &sinLen);
    if (n < 0) {
        packet.len = 0;
        return -1;
    }
    packet.len = (uint32_t)n;
    packet.from.ip = ntohl(sin.sin_addr.s_addr);
    packet.from.port = ntohs(sin.sin_port);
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
