/* loopback_sink.h -- a fake call member for unit tests: a UDP socket bound to
 * 127.x.y.z on a kernel-chosen port that collects what is sent to it, plus
 * readers of the 10-byte datagram header. Header-only. */
#ifndef CALLISK_TESTS_LOOPBACK_SINK_H
#define CALLISK_TESTS_LOOPBACK_SINK_H

#include <stdint.h>

#include <string>

#include "net/udp.h"

class LoopbackSink {
  public:
    explicit LoopbackSink(const std::string &ip) : sock(UDPSockaddrCreate((ip + ":0").c_str())) {
        addr = UDPSockaddrCreate((ip + ":0").c_str());
        addr.port = sock.localPort();
    }
    /* Next datagram within waitMs [ms]; false when none came. */
    bool receive(UDPPacket &packet, int waitMs = 200) {
        if (sock.select(0, waitMs * 1000) != 1) return false;
        return sock.recv(packet) > 0;
    }
    /* Datagrams waiting right now (everything sent on loopback has arrived
     * by the time send returns). */
    int drain() {
        int n = 0;
        UDPPacket p;
        while (receive(p, 5))
            n++;
        return n;
    }

    UDPSocket sock;
    UDPSockaddr addr;
};

inline uint16_t ckHeaderField(const UDPPacket &p, int offset) {
    return (uint16_t)(p.buf[offset] << 8 | p.buf[offset + 1]);
}
inline uint16_t ckHeaderLength(const UDPPacket &p) {
    return ckHeaderField(p, 3);
}
inline uint16_t ckHeaderSeqOrType(const UDPPacket &p) {
    return ckHeaderField(p, 5);
}
inline uint8_t ckHeaderFlags(const UDPPacket &p) {
    return p.buf[7];
}

#endif
