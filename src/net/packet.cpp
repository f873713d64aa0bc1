/* packet.cpp -- building, parsing and sending datagrams: the 10-byte header
 * and the 68-byte control record. Voice is encoded and addressed by the
 * conference layer (SendBuffer, sendCMAudio), which builds its datagrams
 * here. */
#include "net/packet.h"

#include <string.h>

#include "crypto/crypt.h"
#include "sys/callstate.h"
#include "sys/cklog.h"

uint16_t my_client_id;
UDPSocket *outsock;

enum {
    CK_CRYPT_TMP = 18 + 16 * 257, /* [bytes] largest encrypted payload of 4096 bytes */
    CK_PAYLOAD_ROOM = CK_MAX_DATAGRAM - CK_HEADER_LEN,
};

static void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint16_t get16(const uint8_t *p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Any thread; the packet is the caller's. The length field keeps len as
 * given; a voice payload is encrypted when a key is set and it fits. A
 * payload that would not fit in the datagram buffer is cut to what fits. */
int BuildCKPacket(UDPPacket &packet, uint16_t len, uint16_t seqnum, const void *data) {
    uint8_t *b = packet.buf;
    b[CK_HDR_VERSION] = 4;
    put16(b + CK_HDR_CLIENT_ID, my_client_id);
    put16(b + CK_HDR_LENGTH, len);
    put16(b + CK_HDR_SEQ, seqnum);
    uint8_t flags = 0;
    const uint8_t *payload = static_cast<const uint8_t *>(data);
    uint32_t payloadLen = len;
    uint8_t tmp[CK_CRYPT_TMP];
    /* Only a payload whose encrypted form fits tmp is offered to the cipher
     * (control datagrams, 0xFFFF, never are). */
    if ((payload || len == 0) && ck_crypt_enabled(&crypt_ctx) &&
        18u + 16u * ((len + 4u + 15u) / 16u) <= sizeof tmp) {
        int n = encrypt_data(&crypt_ctx, payload, len, tmp);
        if (n > 0) {
            flags |= CK_FLAG_ENCRYPTED;
            payload = tmp;
            payloadLen = (uint32_t)n;
        }
    }
    b[CK_HDR_FLAGS] = flags;
    b[CK_HDR_RESERVED] = 0;
    b[CK_HDR_RESERVED + 1] = 0;
    packet.len = CK_HEADER_LEN;
    if (payloadLen != CK_CONTROL_LEN && payload) {
        if (payloadLen > CK_PAYLOAD_ROOM) payloadLen = CK_PAYLOAD_ROOM;
        memcpy(b + CK_HEADER_LEN, payload, payloadLen);
        packet.len += payloadLen;
    }
    return 1;
}

/* One control datagram with whichever record fields are given; unused
 * fields stay zero, and with none given it is the header alone. */
static void ckSendControl(const char *name, const UDPSockaddr *addr, const uint16_t *value,
                          const uint8_t *token, int type, UDPSockaddr dest) {
    UDPPacket packet;
    BuildCKPacket(packet, CK_CONTROL_LEN, (uint16_t)type, nullptr);
    if (name || addr || value || token) {
        uint8_t *p = packet.buf + CK_HEADER_LEN;
        memset(p, 0, CK_CONTROL_PAYLOAD_LEN);
        if (name) strncpy(reinterpret_cast<char *>(p + CK_CTRL_NAME), name, CK_CTRL_NAME_LEN);
        if (addr) {
            put32(p + CK_CTRL_ADDR, addr->ip);
            put16(p + CK_CTRL_PORT, addr->port);
        }
        if (value) put16(p + CK_CTRL_VALUE, *value);
        if (token) memcpy(p + CK_CTRL_TOKEN, token, CK_CTRL_TOKEN_LEN);
        packet.len = CK_HEADER_LEN + CK_CONTROL_PAYLOAD_LEN;
    }
    if (outsock) outsock->send(packet, dest);
}

/* Main thread, receive worker, periodic worker. The name takes at most 32
 * bytes (no terminator when it fills them); unused fields stay zero. */
void SendControlData(const char *name, const UDPSockaddr *addr, const uint16_t *value, int type,
                     UDPSockaddr dest) {
    ckSendControl(name, addr, value, nullptr, type, dest);
}

void SendControlToken(const char *name, const UDPSockaddr *addr, const uint8_t *token, int type,
                      UDPSockaddr dest) {
    ckSendControl(name, addr, nullptr, token, type, dest);
}

int CKControlType(const UDPPacket &packet) {
    return get16(packet.buf + CK_HDR_SEQ);
}

UDPSockaddr CKControlAddr(const uint8_t *record) {
    UDPSockaddr addr;
    addr.ip = get32(record + CK_CTRL_ADDR);
    addr.port = get16(record + CK_CTRL_PORT);
    return addr;
}

uint16_t CKControlValue(const uint8_t *record) {
    return get16(record + CK_CTRL_VALUE);
}

/* Receive worker. payload: room for 5120 bytes. */
int ParseCKEncryption(const uint8_t *data, int dataLen, uint16_t *len, uint8_t *payload) {
    int n = decrypt_data(&crypt_ctx, data, dataLen, payload);
    *len = (uint16_t)n;
    return n;
}

/* Receive worker. Reads the header field by field as far as the datagram
 * goes; see CK_PARSE_* for the result codes. */
int ParseCKPacket(const UDPPacket &packet, uint16_t *clientId, uint16_t *len, uint16_t *seqnum,
                  uint8_t *payload, int fromMember) {
    const uint8_t *b = packet.buf;
    uint32_t size = packet.len < (uint32_t)CK_MAX_DATAGRAM ? packet.len : (uint32_t)CK_MAX_DATAGRAM;
    if (size < 1) return CK_PARSE_MALFORMED;
    if (size < 3) return CK_PARSE_MALFORMED;
    *clientId = get16(b + CK_HDR_CLIENT_ID);
    if (size < 5) return CK_PARSE_MALFORMED;
    *len = get16(b + CK_HDR_LENGTH);
    if (*len == CK_CONTROL_LEN) return CK_PARSE_CONTROL;
    if (size < 7) return CK_PARSE_MALFORMED;
    *seqnum = get16(b + CK_HDR_SEQ);
    if (size < 8) return CK_PARSE_MALFORMED;
    uint8_t flags = b[CK_HDR_FLAGS];
    if (size < 10) return CK_PARSE_MALFORMED;
    if ((uint32_t)CK_HEADER_LEN + *len > size) return CK_PARSE_MALFORMED;

    if (flags & CK_FLAG_ENCRYPTED) {
        if (!ck_crypt_enabled(&crypt_ctx)) return CK_PARSE_UNDECRYPTABLE;
        if (!fromMember) return CK_PARSE_ENCRYPTED_NON_MEMBER;
        if (ParseCKEncryption(b + CK_HEADER_LEN, (int)(size - CK_HEADER_LEN), len, payload) < 0)
            return CK_PARSE_UNDECRYPTABLE;
        return CK_PARSE_VOICE;
    }
    if (fromMember && ck_crypt_enabled(&crypt_ctx) && state.warnUnencrypted.exchange(0))
        LogMessage("Warning: you are encrypted but peer is not!");
    memcpy(payload, b + CK_HEADER_LEN, *len);
    return CK_PARSE_VOICE;
}
