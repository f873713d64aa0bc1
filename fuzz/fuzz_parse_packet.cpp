/* fuzz_parse_packet.cpp -- ParseCKPacket on arbitrary datagrams.
 * The first input byte picks the situation: bit 0 a key is set ("fuzz key",
 * the key of the seed datagrams), bit 1 the sender is a call member, bit 2
 * the unencrypted-peer warning is armed. The rest is the datagram. */
#include <stdint.h>
#include <string.h>

#include "crypto/crypt.h"
#include "net/packet.h"
#include "sys/callstate.h"

static const char kFuzzKey[] = "fuzz key";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int keyed = -1;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    const int wantKey = mode & 1;
    if (wantKey != keyed) {
        ck_crypt_ctx_replace(&crypt_ctx, wantKey ? kFuzzKey : "", 4096);
        keyed = wantKey;
    }
    state.warnUnencrypted = (mode & 4) ? 1 : 0;

    static UDPPacket packet;
    static uint8_t payload[CK_MAX_DATAGRAM];
    if (size > CK_MAX_DATAGRAM) size = CK_MAX_DATAGRAM;
    memcpy(packet.buf, data, size);
    packet.len = (uint32_t)size;
    uint16_t clientId = 0, len = 0, seq = 0;
    int rc = ParseCKPacket(packet, &clientId, &len, &seq, payload, (mode & 2) ? 1 : 0);
    /* A voice result never claims more payload than the buffer holds. */
    if (rc == CK_PARSE_VOICE && len > CK_MAX_DATAGRAM - CK_HEADER_LEN) __builtin_trap();
    return 0;
}
