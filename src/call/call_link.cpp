/* call_link.cpp -- the text of a call request from outside the window, and
 * "callisk:" links.
 *
 *   link -> scheme "callisk:" -> ["//" form: one trailing '/' dropped]
 *        -> percent-escapes decoded -> UTF-8 -> Latin-1 -> the name field
 *
 * The field is typed into in Latin-1, printable characters only, at most
 * 254 of them; a request from outside gets the same, but where a key that
 * cannot be typed is simply lost, a request with such a character is
 * refused whole: calling a name with a character quietly left out would
 * call someone else. */
#include "call/call_link.h"

#include <string.h>
#include <strings.h>

namespace {

const char kScheme[] = "callisk:";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* C0 controls, DEL and the C1 controls: never typed, never shown. */
bool isControl(unsigned c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

} // namespace

const char *CKLinkRefusalText(int refusal) {
    switch (refusal) {
    case CK_LINK_OK:
        return "none";
    case CK_LINK_EMPTY:
        return "nothing to call";
    case CK_LINK_TOO_LONG:
        return "too long";
    case CK_LINK_CONTROL:
        return "control character";
    case CK_LINK_NOT_LATIN1:
        return "character the name field cannot show";
    case CK_LINK_BAD_UTF8:
        return "not UTF-8 text";
    case CK_LINK_NOT_CALLISK:
        return "not a callisk: link";
    case CK_LINK_BAD_ESCAPE:
        return "bad %-escape";
    case CK_LINK_EXTRA_PART:
        return "query, fragment or path";
    case CK_LINK_ANGLE:
        return "address in angle brackets";
    }
    return "unknown";
}

int CKFieldTextCheck(const char *text) {
    size_t n = 0;
    bool blank = true;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++, n++) {
        if (isControl(*p)) return CK_LINK_CONTROL;
        if (*p != ' ') blank = false;
    }
    if (n > CK_FIELD_MAX) return CK_LINK_TOO_LONG;
    if (n == 0 || blank) return CK_LINK_EMPTY;
    return CK_LINK_OK;
}

int CKFieldTextFromUtf8(const char *in, size_t len, char *out) {
    out[0] = 0;
    const unsigned char *s = (const unsigned char *)in, *end = s + len;
    size_t n = 0;
    while (s < end) {
        unsigned cp;
        int extra;
        unsigned min;
        if (*s < 0x80) {
            cp = *s, extra = 0, min = 0;
        } else if ((*s & 0xE0) == 0xC0) {
            cp = *s & 0x1F, extra = 1, min = 0x80;
        } else if ((*s & 0xF0) == 0xE0) {
            cp = *s & 0x0F, extra = 2, min = 0x800;
        } else if ((*s & 0xF8) == 0xF0) {
            cp = *s & 0x07, extra = 3, min = 0x10000;
        } else {
            out[0] = 0;
            return CK_LINK_BAD_UTF8;
        }
        s++;
        for (; extra > 0; extra--, s++) {
            if (s >= end || (*s & 0xC0) != 0x80) {
                out[0] = 0;
                return CK_LINK_BAD_UTF8;
            }
            cp = (cp << 6) | (*s & 0x3F);
        }
        /* Overlong forms would smuggle a control byte past the check. */
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out[0] = 0;
            return CK_LINK_BAD_UTF8;
        }
        int refusal = isControl(cp)       ? CK_LINK_CONTROL
                      : cp > 0xFF         ? CK_LINK_NOT_LATIN1
                      : n >= CK_FIELD_MAX ? CK_LINK_TOO_LONG
                                          : CK_LINK_OK;
        if (refusal) {
            out[0] = 0;
            return refusal;
        }
        out[n++] = (char)cp;
    }
    out[n] = 0;
    int refusal = CKFieldTextCheck(out);
    if (refusal) out[0] = 0;
    return refusal;
}

int CKLinkLooksLikeOne(const char *arg) {
    return arg && strncasecmp(arg, kScheme, sizeof kScheme - 1) == 0;
}

int CKLinkParse(const char *link, char *out) {
    out[0] = 0;
    if (!CKLinkLooksLikeOne(link)) return CK_LINK_NOT_CALLISK;
    size_t total = strnlen(link, CK_LINK_MAX_BYTES + 1);
    if (total > CK_LINK_MAX_BYTES) return CK_LINK_TOO_LONG;
    const char *p = link + sizeof kScheme - 1;
    const char *end = link + total;
    bool authority = strncmp(p, "//", 2) == 0;
    if (authority) {
        p += 2;
        /* callisk://host:port/ as browsers write it: one '/' at the end. */
        if (end > p && end[-1] == '/') end--;
    }
    /* Decoded bytes: at most one per link byte. */
    char bytes[CK_LINK_MAX_BYTES + 1];
    size_t n = 0;
    for (; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '?' || c == '#' || (authority && c == '/')) return CK_LINK_EXTRA_PART;
        if (c == '%') {
            int hi = p + 1 < end ? hexDigit(p[1]) : -1;
            int lo = p + 2 < end ? hexDigit(p[2]) : -1;
            if (hi < 0 || lo < 0) return CK_LINK_BAD_ESCAPE;
            c = (unsigned char)(hi * 16 + lo);
            p += 2;
        }
        bytes[n++] = (char)c;
    }
    int refusal = CKFieldTextFromUtf8(bytes, n, out);
    /* "alice <6.6.6.6:51981>" calls 6.6.6.6; put a long run of blanks
     * between and the field shows only "alice". Typed, the user wrote it;
     * in a link a stranger did. */
    if (refusal == 0 && strpbrk(out, "<>")) {
        out[0] = 0;
        refusal = CK_LINK_ANGLE;
    }
    return refusal;
}
