/* call_link.h -- what a call request from outside the window carries: the
 * text of "callisk --call TEXT" and of a "callisk:" link, checked as the
 * name field takes text when it is typed (Latin-1, printable, at most 254
 * characters). A link comes from web pages and messages that strangers
 * write: it is read strictly, and anything else is refused with a reason
 * the log can show. Plain functions, no state: any thread. */
#ifndef CALLISK_CALL_CALL_LINK_H
#define CALLISK_CALL_CALL_LINK_H

#include <stddef.h>

enum {
    CK_FIELD_MAX = 254,      /* [characters] the name field holds when typed into */
    CK_LINK_MAX_BYTES = 1024 /* [bytes] a longer link is refused unread */
};

/* Why a text or a link was refused; 0 is none. */
enum CkLinkRefusal {
    CK_LINK_OK = 0,
    CK_LINK_EMPTY,       /* nothing to call (or only blanks) */
    CK_LINK_TOO_LONG,    /* more than the field holds, or than a link may be */
    CK_LINK_CONTROL,     /* a control character (line break, escape, ...) */
    CK_LINK_NOT_LATIN1,  /* a character the name field cannot show */
    CK_LINK_BAD_UTF8,    /* bytes that are not UTF-8 */
    CK_LINK_NOT_CALLISK, /* not a "callisk:" link */
    CK_LINK_BAD_ESCAPE,  /* '%' not followed by two hexadecimal digits */
    CK_LINK_EXTRA_PART,  /* a query ('?') or a fragment ('#'), or a path after host:port */
    CK_LINK_ANGLE,       /* '<' or '>': the field would call another address than it shows */
    CK_LINK_REFUSAL_COUNT
};

/* The words a refusal is logged with ("Link refused: <words>"). */
const char *CKLinkRefusalText(int refusal);

/* UTF-8 text (len bytes) to the Latin-1 text the name field would hold
 * had it been typed; out holds CK_FIELD_MAX + 1 bytes. 0, or a
 * CkLinkRefusal (out is then empty). */
int CKFieldTextFromUtf8(const char *in, size_t len, char *out);

/* 0 when text (Latin-1, zero-terminated) is what the field may hold:
 * 1 to CK_FIELD_MAX printable characters, not only blanks; else a
 * CkLinkRefusal. */
int CKFieldTextCheck(const char *text);

/* Reads a link: "callisk:NAME_OR_ADDRESS" or "callisk://HOST[:PORT][/]",
 * the scheme in any case, percent-escapes decoded, the result UTF-8, with
 * no '<' or '>' (the call button calls what stands between them, which the
 * field may not show when the text is long). out
 * (CK_FIELD_MAX + 1 bytes) gets the text for the name field. 0, or a
 * CkLinkRefusal with out empty. */
int CKLinkParse(const char *link, char *out);

/* 1 when arg looks like a link ("callisk:" in any case), whatever follows:
 * the command line hands such an argument to CKLinkParse. */
int CKLinkLooksLikeOne(const char *arg);

#endif
