/* fuzz_addr_text.cpp -- the text helpers on arbitrary text: UDPSockaddrCreate,
 * snipPort and snip_addr. (HostAddrFromName is left out: it may resolve.) */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    /* Exact-size, terminated copies: snipPort writes into its argument. */
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;

    UDPSockaddr addr = UDPSockaddrCreate(text);
    char form[255];
    UDPSockaddrToString(addr, form, sizeof form);
    if (strlen(form) > 21 || UDPSockaddrCreate(form) != addr) __builtin_trap();

    char *dst = static_cast<char *>(malloc(size + 1));
    snip_addr(text, dst);
    if (strlen(dst) > strlen(text)) __builtin_trap();

    size_t before = strlen(text);
    snipPort(text);
    if (strlen(text) > before) __builtin_trap();

    free(dst);
    free(text);
    return 0;
}
