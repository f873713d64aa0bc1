/* fuzz_decrypt.cpp -- decrypt_data on arbitrary payloads (the bytes after the
 * datagram header) under the key of the seed payloads. */
#include <stdint.h>
#include <string.h>

#include "crypto/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ck_crypt_ctx ctx;
    static bool ready = ck_crypt_ctx_init(&ctx, "fuzz key", 4096) == 0;
    if (!ready) __builtin_trap();
    static uint8_t out[4096 + 36 - 8];
    if (size > 1u << 20) return 0;
    /* An exact-size heap copy lets the sanitizer see any read past the end. */
    uint8_t *in = new uint8_t[size ? size : 1];
    if (size) memcpy(in, data, size);
    int n = decrypt_data(&ctx, in, (int)size, out);
    delete[] in;
    if (n > (int)sizeof out || n < -2) __builtin_trap();
    return 0;
}
