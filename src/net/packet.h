/* packet.h -- the datagram format: a 10-byte big-endian header, then GSM codes
 * (voice, optionally encrypted) or a 68-byte name-and-address record (control).
 *
 *   0 version(4) | 1 client id | 3 length or 0xFFFF | 5 seq or type |
 *   7 flags (bit 0 encrypted) | 8 reserved | 10 payload
 *
 * The control record, offsets from the start of the payload:
 *   0 name(32) | 32 zero(4) | 36 IPv4 address(4) | 40 port(2) | 42 zero(2) |
 *   44 value(2) | 46 zero(22)
 * The relay's messages (CTRL_RELAY_*) carry a token in the first 16 of the
 * last 22 bytes; every other message leaves them zero.
 */
#ifndef CALLISK_NET_PACKET_H
#define CALLISK_NET_PACKET_H

#include <stdint.h>

#include "net/udp.h"

enum CkControlType {
    CTRL_PING = 5,
    CTRL_PING_REPLY = 6,
    CTRL_ANNOUNCE = 11,
    CTRL_LOOKUP = 12,
    CTRL_LOOKUP_REPLY = 13,
    CTRL_CONNECT_REQUEST = 14,
    CTRL_CONNECT_NOTIFY = 15,
    CTRL_DEPART = 16,
    CTRL_ANNOUNCE_ADDR = 18,
    CTRL_LAN_QUERY = 20,
    CTRL_LAN_ANSWER = 21,
    CTRL_RINGING = 22,
    CTRL_HANGUP = 23,
    /* A relay at the locator, for calls whose two sides cannot reach each
     * other (docs/dev/relay.md). A program that never asks for one sees none
     * of these; a locator that does not know them ignores them. */
    CTRL_RELAY_REQUEST = 24, /* caller -> locator: name the callee */
    CTRL_RELAY_OFFER = 25,   /* locator -> caller: callee's name, relay address, token */
    CTRL_RELAY_NOTIFY = 26,  /* locator -> callee: caller's name, relay address, token */
    CTRL_RELAY_BIND = 27,    /* either side -> relay address: its token */
};

/* Bits of the value of a registration (CTRL_ANNOUNCE to the locator). */
enum {
    CK_CAP_RELAY = 0x0001, /* understands CTRL_RELAY_NOTIFY: may be called through a relay */
};

enum {
    CK_HEADER_LEN = 10,
    CK_CONTROL_LEN = 0xFFFF,     /* length field of a control datagram */
    CK_CONTROL_PAYLOAD_LEN = 68, /* the control record, laid out as below */
    CK_FLAG_ENCRYPTED = 0x01,
};

/* Header fields [byte offset in the datagram]. */
enum {
    CK_HDR_VERSION = 0,   /* 1 byte, always 4 */
    CK_HDR_CLIENT_ID = 1, /* 2 bytes */
    CK_HDR_LENGTH = 3,    /* 2 bytes: payload length, or CK_CONTROL_LEN */
    CK_HDR_SEQ = 5,       /* 2 bytes: voice sequence number, or the control type */
    CK_HDR_FLAGS = 7,     /* 1 byte */
    CK_HDR_RESERVED = 8,  /* 2 zero bytes */
};

/* Control record fields [byte offset in the payload]; every other byte is 0. */
enum {
    CK_CTRL_NAME = 0,      /* up to 32 bytes, no terminator when it fills them */
    CK_CTRL_NAME_LEN = 32, /* [bytes] */
    CK_CTRL_ADDR = 36,     /* 4 bytes, IPv4 address */
    CK_CTRL_PORT = 40,     /* 2 bytes */
    CK_CTRL_VALUE = 44,    /* 2 bytes */
    CK_CTRL_TOKEN = 46,    /* 16 bytes, relay messages only */
    CK_CTRL_TOKEN_LEN = 16,
};

/* Result codes of ParseCKPacket. */
enum {
    CK_PARSE_VOICE = 0,
    CK_PARSE_MALFORMED = 1,
    CK_PARSE_CONTROL = 2,
    CK_PARSE_UNDECRYPTABLE = 3,
    CK_PARSE_ENCRYPTED_NON_MEMBER = 6,
};

extern uint16_t my_client_id; /* drawn at start-up, read-only afterwards */
extern UDPSocket *outsock;    /* the one bound socket, owned by start-up */

/* Header (and payload, encrypted when a key is set and it fits); always 1. */
int BuildCKPacket(UDPPacket &packet, uint16_t len, uint16_t seqnum, const void *data);
/* One control datagram to dest through outsock; name/addr/value may be null. */
void SendControlData(const char *name, const UDPSockaddr *addr, const uint16_t *value, int type,
                     UDPSockaddr dest);
/* Classifies a received datagram; payload has room for 5120 bytes. Receive worker. */
int ParseCKPacket(const UDPPacket &packet, uint16_t *clientId, uint16_t *len, uint16_t *seqnum,
                  uint8_t *payload, int fromMember);
int ParseCKEncryption(const uint8_t *data, int dataLen, uint16_t *len, uint8_t *payload);
/* The control type of a datagram already classified as control (at least
 * CK_HEADER_LEN bytes). */
int CKControlType(const UDPPacket &packet);
/* The address and port fields of a control record (CK_CONTROL_PAYLOAD_LEN bytes). */
UDPSockaddr CKControlAddr(const uint8_t *record);
/* The value field of a control record. */
uint16_t CKControlValue(const uint8_t *record);
/* SendControlData for the relay's messages: name and addr as there (may be
 * null), and the token (CK_CTRL_TOKEN_LEN bytes) in the record. Any thread. */
void SendControlToken(const char *name, const UDPSockaddr *addr, const uint8_t *token, int type,
                      UDPSockaddr dest);

#endif
