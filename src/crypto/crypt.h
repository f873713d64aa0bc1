/* crypt.h -- payload encryption of voice datagrams: AES-256 in CBC with a
 * Fletcher-32 checksum in front of the plaintext.
 *
 *   payload = len (2, clear) | chaining block (16, clear) | AES-CBC(checksum(4) | plain | filler)
 */
#ifndef CALLISK_CRYPTO_CRYPT_H
#define CALLISK_CRYPTO_CRYPT_H

#include <pthread.h>
#include <stdint.h>

struct ck_cipher_s; /* the AES key schedules, owned by crypt.cpp */

/* Locks: encLock guards the encryption side (the encryption key schedule and
 * workBuf), decLock the decryption side (the decryption key schedule,
 * cipherBuf, plainBuf), so one encryption and one decryption may run at once
 * while two encryptions are serialised. Set-up, destruction and replacement
 * take both (encLock first) to change the key fields, so every datagram is
 * handled wholly under one key. The locks are not part of what init clears. */
struct ck_crypt_ctx {
    int32_t enabled;          /* 1 while encryption is on; read with ck_crypt_enabled */
    int32_t maxLen;           /* [bytes] largest plaintext + 36; size of each buffer */
    ck_cipher_s *keySchedule; /* encryption and decryption key schedules */
    uint8_t *workBuf;         /* checksum + plaintext before encryption */
    uint8_t *cipherBuf;       /* copy of received ciphertext */
    uint8_t *plainBuf;        /* decrypted checksum + plaintext */
    pthread_mutex_t encLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t decLock = PTHREAD_MUTEX_INITIALIZER;
};

extern ck_crypt_ctx crypt_ctx; /* the program's one context; off until a key is set */

/* 0 when encryption is on, -1 otherwise (empty key, no memory). Clears ctx first. */
int ck_crypt_ctx_init(ck_crypt_ctx *ctx, const char *keyText, int bufSize);
/* Encryption off, buffers released. Safe on a context never set up. */
void ck_crypt_ctx_destroy(ck_crypt_ctx *ctx);
/* Replaces ctx by a context for keyText while other threads may be using it:
 * the new context is built first and swapped in under the context's locks,
 * so every datagram is handled wholly under one key. 0 when on, -1 off. */
int ck_crypt_ctx_replace(ck_crypt_ctx *ctx, const char *keyText, int bufSize);
/* 1 while encryption is on (thread-safe read). */
int ck_crypt_enabled(ck_crypt_ctx *ctx);

/* Payload length written to out, or -1. Any thread; serialised per context. */
int encrypt_data(ck_crypt_ctx *ctx, const uint8_t *src, int len, uint8_t *out);
/* Plaintext length, -1 malformed, -2 checksum mismatch. out: maxLen - 8 bytes. */
int decrypt_data(ck_crypt_ctx *ctx, const uint8_t *in, int inLen, uint8_t *out);

void checksum32(const uint8_t *data, int len, uint32_t *out);
void grab_salt(uint8_t *block);
void apply_salt(const uint8_t *chain, uint8_t *block);

#endif
