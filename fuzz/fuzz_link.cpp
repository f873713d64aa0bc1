/* fuzz_link.cpp -- "callisk:" links and --call text on arbitrary bytes: what
 * is accepted is what the name field may hold (and the receiving side's
 * check agrees), what is refused leaves nothing behind, and an accepted
 * link read again from its own text gives the same text. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "call/call_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2 * CK_LINK_MAX_BYTES) return 0;
    char *link = static_cast<char *>(malloc(size + 1));
    memcpy(link, data, size);
    link[size] = 0;
    char out[CK_FIELD_MAX + 1];
    int refusal = CKLinkParse(link, out);
    if (refusal < 0 || refusal >= CK_LINK_REFUSAL_COUNT) __builtin_trap();
    if (refusal != 0 && out[0] != 0) __builtin_trap();
    if (refusal == 0) {
        if (CKFieldTextCheck(out) != 0) __builtin_trap();
        /* The field's text written back as a link of escapes reads the same. */
        char again[8 + 6 * CK_FIELD_MAX + 1] = "callisk:";
        size_t n = 8;
        for (const unsigned char *p = (const unsigned char *)out; *p; p++) {
            unsigned cp = *p; /* Latin-1: one or two UTF-8 bytes, each escaped */
            unsigned char bytes[2] = {(unsigned char)cp, 0};
            int count = 1;
            if (cp >= 0x80) {
                bytes[0] = (unsigned char)(0xC0 | (cp >> 6));
                bytes[1] = (unsigned char)(0x80 | (cp & 0x3F));
                count = 2;
            }
            for (int i = 0; i < count; i++)
                n += (size_t)snprintf(again + n, sizeof again - n, "%%%02X", bytes[i]);
        }
        char back[CK_FIELD_MAX + 1];
        int r = CKLinkParse(again, back);
        /* Six bytes a character may pass the link's own bound; else equal. */
        if (n <= CK_LINK_MAX_BYTES && (r != 0 || strcmp(back, out) != 0)) __builtin_trap();
    }
    char text[CK_FIELD_MAX + 1];
    refusal = CKFieldTextFromUtf8(reinterpret_cast<const char *>(data), size, text);
    if (refusal == 0 && CKFieldTextCheck(text) != 0) __builtin_trap();
    if (refusal != 0 && text[0] != 0) __builtin_trap();
    free(link);
    return 0;
}
