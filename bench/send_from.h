/* send_from.h -- one UDP datagram from a chosen source address. Every
 * address of 127.0.0.0/8 is this machine's, so a benchmark can play many
 * senders (or a forger) from one socket bound to INADDR_ANY. */
#ifndef CALLISK_BENCH_SEND_FROM_H
#define CALLISK_BENCH_SEND_FROM_H

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

/* Sends len bytes to `to` from srcIp; true when all of them went. */
inline bool SendFrom(int s, const void *data, size_t len, uint32_t srcIp, const sockaddr_in &to) {
    iovec v = {const_cast<void *>(data), len};
    uint8_t c[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in *>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = c;
    m.msg_controllen = sizeof c;
    cmsghdr *h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = IPPROTO_IP;
    h->cmsg_type = IP_PKTINFO;
    h->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(srcIp);
    memcpy(CMSG_DATA(h), &info, sizeof info);
    return sendmsg(s, &m, 0) == (ssize_t)len;
}

#endif
