/* udp.h -- IPv4 endpoints, the datagram buffer, the one UDP socket, and
 * turning typed host names and addresses into endpoints. */
#ifndef CALLISK_NET_UDP_H
#define CALLISK_NET_UDP_H

#include <atomic>
#include <stdint.h>

enum { CK_DEFAULT_PORT = 51981, CK_MAX_DATAGRAM = 5120 };

/* An IPv4 endpoint by value; ip holds a.b.c.d as a<<24|b<<16|c<<8|d.
 * The all-zero value means "no address". */
struct UDPSockaddr {
    uint32_t ip;
    uint16_t port;
};

/* Free functions, so that an atomic endpoint compares on either side. */
inline bool operator==(const UDPSockaddr &a, const UDPSockaddr &b) {
    return a.ip == b.ip && a.port == b.port;
}
inline bool operator!=(const UDPSockaddr &a, const UDPSockaddr &b) {
    return !(a == b);
}

/* One datagram: content, its length [bytes], the sender of a received one
 * and the local address it was sent to (this host's address and port; zero
 * when not known). */
struct UDPPacket {
    uint8_t buf[CK_MAX_DATAGRAM];
    uint32_t len;
    UDPSockaddr from;
    UDPSockaddr local;
    UDPPacket() : len(0), from{0, 0}, local{0, 0} {}
};

/* Parses "a.b.c.d[:port]"; anything else gives the zero endpoint. */
UDPSockaddr UDPSockaddrCreate(const char *text);
/* Writes "%u.%u.%u.%u:%u" (at most 21 characters); always 0. */
int UDPSockaddrToString(const UDPSockaddr &addr, char *buf, int bufLen);

struct UDPReplyRoutes;

/* A datagram socket bound to one endpoint, with SO_BROADCAST on. Shared by
 * every thread: the receive worker alone reads, any thread sends.
 *
 * Replies leave from the address they answer: on a host with several
 * addresses, a datagram sent to an endpoint goes out from the local address
 * that endpoint last sent to (IP_PKTINFO on both sides), so that a NAT in
 * between sees the answer come from where its request went. A fixed table
 * remembers that for the most recent senders (see udp.cpp); an endpoint it
 * does not hold gets the system's choice of source, as before. */
class UDPSocket {
  public:
    explicit UDPSocket(const UDPSockaddr &addr);
    ~UDPSocket();
    UDPSocket(const UDPSocket &) = delete;
    UDPSocket &operator=(const UDPSocket &) = delete;

    int good() const { return bound; }
    /* Any thread; one whole datagram. Bytes sent, or -1. */
    int send(const UDPPacket &packet, const UDPSockaddr &dest);
    /* The only reader's thread. Fills buf, len, from and local; the length,
     * or a negative value with len 0. */
    int recv(UDPPacket &packet);
    /* Waits for a readable datagram; negative sec or usec waits forever.
     * 1 ready, 0 time-out, -1 error. */
    int select(int sec, int usec);
    int close();
    int fd() const { return sock; }
    /* The port actually bound (useful after binding port 0). */
    uint16_t localPort() const;

  private:
    int sock;
    int bound;
    uint16_t boundPort;                   /* the port bound, for packet.local */
    std::atomic<UDPReplyRoutes *> routes; /* made at the first datagram received */
};

/* Resolves "host[:port]" (port 51981 when absent) to its first IPv4 address.
 * 0 on success; -1 with addr and text untouched. Re-entrant. text: >= 255 bytes. */
int HostAddrFromName(const char *name, UDPSockaddr *addr, char *text);
/* Cuts ":port" off text and returns the port; 51981 when text has no ':'. */
uint16_t snipPort(char *text);
/* Copies the part between '<' and '>' (or all of src) into dst. */
void snip_addr(const char *src, char *dst);

#endif
