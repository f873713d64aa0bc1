/* text.h -- case folding of names: only A to Z change; bytes from 0x80 up
 * are left alone (never handed to tolower as negative values), so a name
 * folds the same way in every locale. Used by the control handler and the
 * directory, which must agree on which names are equal. */
#ifndef CALLISK_SYS_TEXT_H
#define CALLISK_SYS_TEXT_H

/* c with A to Z turned into a to z; every other byte unchanged. */
inline char CKFoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Folds text in place. */
inline void tolowerize(char *text) {
    for (char *p = text; *p; p++)
        *p = CKFoldCase(*p);
}

#endif
