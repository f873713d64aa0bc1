/* fuzz_relay.cpp -- one relay allocation against any sequence of datagrams
 * from its two sides and from strangers (CKRelayJudge), on a clock the
 * input steps.
 *
 * Input: up to 64 steps of
 *   [who] [clock step, 10 ms units] [length, 2 bytes] [datagram]
 *   who bits 0-2: the sender: 0/1 side A's address on port 4000/4001,
 *                 2/3 side B's on 5000/5001, 4-7 strangers (4 on side A's
 *                 address, port 6000);
 *   who bit 7:    instead of the datagram, a well-formed bind with side
 *                 (bit 0) A's or B's token, so that inputs reach the bound
 *                 states easily.
 * What must hold whatever comes: a datagram goes on only from a bound
 * endpoint, only to the other side's bound endpoint and never back to its
 * sender; an endpoint is bound only from its side's address; every
 * datagram is accounted for exactly once. */
#include <stdint.h>
#include <string.h>

#include "directory/relay.h"
#include "net/packet.h"

enum { kMaxSteps = 64 };

static const uint32_t kIpA = 0x0A000001u, kIpB = 0x0A000002u, kIpS = 0x0A000003u;
static const uint8_t kToken[2][CK_RELAY_TOKEN_LEN] = {
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
    {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}};

static UDPSockaddr sender(uint8_t who) {
    switch (who & 7) {
    case 0:
        return {kIpA, 4000};
    case 1:
        return {kIpA, 4001};
    case 2:
        return {kIpB, 5000};
    case 3:
        return {kIpB, 5001};
    case 4:
        return {kIpA, 6000};
    default:
        return {kIpS, (uint16_t)(6000 + (who & 7))};
    }
}

static bool sameSide(const UDPSockaddr &addr, const CKRelaySide &s) {
    return addr.port != 0 && addr == s.addr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CKRelayAlloc a = CKRelayAlloc();
    a.used = true;
    a.side[0].ip = kIpA;
    a.side[1].ip = kIpB;
    for (int s = 0; s < 2; s++) {
        memcpy(a.side[s].token, kToken[s], CK_RELAY_TOKEN_LEN);
        a.side[s].pkts = CK_RELAY_BURST_PKTS;
        a.side[s].bytes = CK_RELAY_BURST_BYTES;
    }
    uint32_t now = 0;
    uint64_t binds = 0, datagrams = 0;
    uint8_t bind[CK_HEADER_LEN + CK_CONTROL_PAYLOAD_LEN];
    for (int n = 0; n < kMaxSteps && size >= 4; n++) {
        const uint8_t who = data[0];
        now += data[1] * 10u;
        size_t len = (size_t)(data[2] << 8 | data[3]);
        data += 4;
        size -= 4;
        if (len > size) len = size;
        const uint8_t *dgram = data;
        data += len;
        size -= len;
        if (who & 0x80) {
            memset(bind, 0, sizeof bind);
            bind[CK_HDR_VERSION] = 4;
            bind[CK_HDR_LENGTH] = bind[CK_HDR_LENGTH + 1] = 0xFF;
            bind[CK_HDR_SEQ + 1] = CTRL_RELAY_BIND;
            memcpy(bind + CK_HEADER_LEN + CK_CTRL_TOKEN, kToken[who & 1], CK_RELAY_TOKEN_LEN);
            dgram = bind;
            len = sizeof bind;
        }
        const UDPSockaddr from = sender(who);
        const CKRelayAlloc before = a;
        UDPSockaddr to = {0, 0};
        const int verdict = CKRelayJudge(&a, dgram, (uint32_t)len, from, now, &to);
        datagrams++;
        switch (verdict) {
        case CK_RELAY_FORWARD: {
            const int s = sameSide(from, before.side[0])   ? 0
                          : sameSide(from, before.side[1]) ? 1
                                                           : -1;
            if (s < 0 || !(to == before.side[1 - s].addr) || to == from || to.port == 0)
                __builtin_trap();
            break;
        }
        case CK_RELAY_BOUND:
            binds++;
            if (!(from == a.side[0].addr) && !(from == a.side[1].addr)) __builtin_trap();
            break;
        case CK_RELAY_STRANGER:
        case CK_RELAY_NO_PEER:
        case CK_RELAY_OVER_RATE:
            if (a.lastMs != before.lastMs)
                __builtin_trap(); /* dropped traffic keeps nothing alive */
            break;
        default:
            __builtin_trap();
        }
        for (int s = 0; s < 2; s++)
            if (a.side[s].addr.port != 0 && a.side[s].addr.ip != a.side[s].ip) __builtin_trap();
    }
    if (a.relayed + a.strangers + a.overRate + a.unbound + binds != datagrams) __builtin_trap();
    return 0;
}
