/* crypt.cpp -- payload encryption of voice datagrams: AES-256 with our own
 * CBC chaining over OpenSSL's single-block (ECB, no padding) cipher, and a
 * Fletcher-32 checksum in front of the plaintext.
 *
 *   encrypt: src -> [checksum | src | filler] -> xor chain -> AES -> out[18..]
 *   decrypt: in[18..] -> AES^-1 (all blocks at once) -> xor chain -> check -> out
 *
 * Threads: encrypt_data runs on the capture thread (two-party voice) and on
 * the receive worker (conference relay), serialised by encLock; decrypt_data
 * runs on the receive worker under decLock; the window's thread replaces the
 * key with ck_crypt_ctx_replace, which takes both locks only for the swap. */
#include "crypto/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

enum { CK_BLOCK = 16, CK_KEY_BYTES = 32, CK_CLEAR_PART = 18, CK_CRYPT_OVERHEAD = 36 };

/* One cipher context per direction, set up once per key. */
struct ck_cipher_s {
    EVP_CIPHER_CTX *enc;
    EVP_CIPHER_CTX *dec;
};

ck_crypt_ctx crypt_ctx;

static void cipherFree(ck_cipher_s *c) {
    if (!c) return;
    EVP_CIPHER_CTX_free(c->enc);
    EVP_CIPHER_CTX_free(c->dec);
    free(c);
}

static ck_cipher_s *cipherNew(const uint8_t key[CK_KEY_BYTES]) {
    ck_cipher_s *c = static_cast<ck_cipher_s *>(calloc(1, sizeof *c));
    if (!c) return nullptr;
    c->enc = EVP_CIPHER_CTX_new();
    c->dec = EVP_CIPHER_CTX_new();
    if (!c->enc || !c->dec ||
        EVP_EncryptInit_ex(c->enc, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(c->dec, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c->enc, 0) != 1 || EVP_CIPHER_CTX_set_padding(c->dec, 0) != 1) {
        cipherFree(c);
        return nullptr;
    }
    return c;
}

static void lockBoth(ck_crypt_ctx *ctx) {
    pthread_mutex_lock(&ctx->encLock);
    pthread_mutex_lock(&ctx->decLock);
}

static void unlockBoth(ck_crypt_ctx *ctx) {
    pthread_mutex_unlock(&ctx->decLock);
    pthread_mutex_unlock(&ctx->encLock);
}

/* Exchanges the key fields (not the locks) of a shared context with those of
 * a private one. Caller holds both locks of shared. */
static void keyFieldsSwap(ck_crypt_ctx *shared, ck_crypt_ctx *priv) {
    int32_t on = priv->enabled;
    priv->enabled = shared->enabled;
    __atomic_store_n(&shared->enabled, on, __ATOMIC_RELEASE);
    int32_t m = shared->maxLen;
    shared->maxLen = priv->maxLen;
    priv->maxLen = m;
    ck_cipher_s *k = shared->keySchedule;
    shared->keySchedule = priv->keySchedule;
    priv->keySchedule = k;
    uint8_t *b = shared->workBuf;
    shared->workBuf = priv->workBuf;
    priv->workBuf = b;
    b = shared->cipherBuf;
    shared->cipherBuf = priv->cipherBuf;
    priv->cipherBuf = b;
    b = shared->plainBuf;
    shared->plainBuf = priv->plainBuf;
    priv->plainBuf = b;
}

/* Releases the key fields of a context no other thread can reach. */
static void keyFieldsRelease(ck_crypt_ctx *c) {
    c->enabled = 0;
    cipherFree(c->keySchedule);
    free(c->workBuf);
    free(c->cipherBuf);
    free(c->plainBuf);
    c->keySchedule = nullptr;
    c->workBuf = c->cipherBuf = c->plainBuf = nullptr;
    c->maxLen = 0;
}

/* Builds the key fields for keyText into a private, zeroed context. The key
 * is the text's first 32 bytes, padded with 0x0A; it is not hashed. */
static int keyFieldsBuild(ck_crypt_ctx *c, const char *keyText, int bufSize) {
    if (bufSize < 0 || bufSize > 0x7FFFFFFF - CK_CRYPT_OVERHEAD) return -1;
    uint8_t key[CK_KEY_BYTES];
    memset(key, 0x0A, sizeof key);
    size_t n = strlen(keyText);
    memcpy(key, keyText, n < sizeof key ? n : sizeof key);
    c->keySchedule = cipherNew(key);
    OPENSSL_cleanse(key, sizeof key);
    c->maxLen = bufSize + CK_CRYPT_OVERHEAD;
    c->workBuf = static_cast<uint8_t *>(calloc((size_t)c->maxLen, 1));
    c->cipherBuf = static_cast<uint8_t *>(calloc((size_t)c->maxLen, 1));
    c->plainBuf = static_cast<uint8_t *>(calloc((size_t)c->maxLen, 1));
    if (!c->keySchedule || !c->workBuf || !c->cipherBuf || !c->plainBuf) {
        keyFieldsRelease(c);
        return -1;
    }
    c->enabled = 1;
    return 0;
}

/* Any thread. The key material is built before the context is touched; the
 * context is then set under both locks. Like a first set-up, it does not
 * release what a context already holds: destroy it first. */
int ck_crypt_ctx_init(ck_crypt_ctx *ctx, const char *keyText, int bufSize) {
    if (!keyText || !keyText[0]) return -1;
    ck_crypt_ctx fresh{};
    int rc = keyFieldsBuild(&fresh, keyText, bufSize);
    lockBoth(ctx);
    keyFieldsSwap(ctx, &fresh);
    unlockBoth(ctx);
    return rc;
}

void ck_crypt_ctx_destroy(ck_crypt_ctx *ctx) {
    ck_crypt_ctx old{};
    lockBoth(ctx);
    keyFieldsSwap(ctx, &old);
    unlockBoth(ctx);
    keyFieldsRelease(&old);
}

/* Window's thread, while workers may encrypt or decrypt: the new key is set
 * up first, swapped in under both locks, and the old one released once no
 * worker can hold it. An empty key turns encryption off. */
int ck_crypt_ctx_replace(ck_crypt_ctx *ctx, const char *keyText, int bufSize) {
    ck_crypt_ctx fresh{};
    int rc = -1;
    if (keyText && keyText[0]) rc = keyFieldsBuild(&fresh, keyText, bufSize);
    lockBoth(ctx);
    keyFieldsSwap(ctx, &fresh);
    unlockBoth(ctx);
    keyFieldsRelease(&fresh);
    return rc;
}

int ck_crypt_enabled(ck_crypt_ctx *ctx) {
    return __atomic_load_n(&ctx->enabled, __ATOMIC_ACQUIRE);
}

/* Fletcher-32 over big-endian 16-bit words, in blocks of 360 words; an odd
 * last byte is not included. */
void checksum32(const uint8_t *data, int len, uint32_t *out) {
    uint32_t sum1 = 0xFFFF, sum2 = 0xFFFF;
    int words = len > 0 ? len / 2 : 0;
    while (words > 0) {
        int block = words < 360 ? words : 360;
        words -= block;
        for (int i = 0; i < block; i++, data += 2) {
            sum1 += (uint32_t)(data[0] << 8 | data[1]);
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
        sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    *out = sum2 << 16 | sum1;
}

void grab_salt(uint8_t *block) {
    for (int i = 0; i < 4; i++)
        block[i] = (uint8_t)(rand() % 255);
}

void apply_salt(const uint8_t *chain, uint8_t *block) {
    for (int i = 0; i < CK_BLOCK; i++)
        block[i] ^= chain[i];
}

/* Initial chaining block: four bytes from the seeded generator, the other
 * twelve from the system's cryptographic source, so that no IV can be
 * predicted from the generator's seed (the start-up time). */
static void makeChainBlock(uint8_t iv[CK_BLOCK]) {
    grab_salt(iv);
    if (RAND_bytes(iv + 4, CK_BLOCK - 4) != 1) {
        /* Practically never: keep the call encrypted rather than fall back
         * to clear, with a weaker chaining block. */
        for (int i = 4; i < CK_BLOCK; i++)
            iv[i] = (uint8_t)rand();
    }
}

/* Payload length (18 + 16 per block), or -1 when encryption is off or len
 * does not fit. Any thread; encryptions on one context are serialised. */
int encrypt_data(ck_crypt_ctx *ctx, const uint8_t *src, int len, uint8_t *out) {
    pthread_mutex_lock(&ctx->encLock);
    if (!ctx->enabled || len < 0 || (uint32_t)len + CK_CRYPT_OVERHEAD > (uint32_t)ctx->maxLen) {
        pthread_mutex_unlock(&ctx->encLock);
        return -1;
    }
    uint32_t sum;
    checksum32(src, len, &sum);
    out[0] = (uint8_t)(len >> 8);
    out[1] = (uint8_t)len;
    uint8_t chain[CK_BLOCK];
    makeChainBlock(chain);
    memcpy(out + 2, chain, CK_BLOCK);

    uint8_t *work = ctx->workBuf;
    work[0] = (uint8_t)(sum >> 24);
    work[1] = (uint8_t)(sum >> 16);
    work[2] = (uint8_t)(sum >> 8);
    work[3] = (uint8_t)sum;
    if (len > 0) memcpy(work + 4, src, (size_t)len);

    EVP_CIPHER_CTX *enc = ctx->keySchedule->enc;
    uint8_t *w = out + CK_CLEAR_PART;
    const uint8_t *r = work;
    int left = len + 4, blocks = 0;
    while (left > 0) {
        int n = left < CK_BLOCK ? left : CK_BLOCK;
        uint8_t block[CK_BLOCK] = {0}; /* filler after a short last block */
        memcpy(block, r, (size_t)n);
        apply_salt(chain, block);
        int outl = 0;
        EVP_EncryptUpdate(enc, w, &outl, block, CK_BLOCK);
        memcpy(chain, w, CK_BLOCK);
        w += CK_BLOCK;
        r += n;
        left -= n;
        blocks++;
    }
    pthread_mutex_unlock(&ctx->encLock);
    return CK_CLEAR_PART + CK_BLOCK * blocks;
}

/* Plaintext length, -1 malformed (or encryption off), -2 checksum mismatch.
 * Only whole 16-byte blocks are decrypted: a partial tail is ignored. */
int decrypt_data(ck_crypt_ctx *ctx, const uint8_t *in, int inLen, uint8_t *out) {
    pthread_mutex_lock(&ctx->decLock);
    int rc = -1;
    if (ctx->enabled && inLen <= ctx->maxLen && inLen >= CK_CLEAR_PART) {
        int declared = in[0] << 8 | in[1];
        const uint8_t *iv = in + 2;
        int blocks = (inLen - CK_CLEAR_PART) / CK_BLOCK;
        int size = blocks * CK_BLOCK;
        uint8_t *cipher = ctx->cipherBuf, *plain = ctx->plainBuf;
        memcpy(cipher, in + CK_CLEAR_PART, (size_t)(inLen - CK_CLEAR_PART));
        int outl = 0;
        if (size > 0) EVP_DecryptUpdate(ctx->keySchedule->dec, plain, &outl, cipher, size);
        for (int i = 0; i < blocks; i++)
            apply_salt(i == 0 ? iv : cipher + (i - 1) * CK_BLOCK, plain + i * CK_BLOCK);
        if (declared <= size - 4) {
            uint32_t sum;
            checksum32(plain + 4, declared, &sum);
            uint32_t want = (uint32_t)plain[0] << 24 | (uint32_t)plain[1] << 16 |
                            (uint32_t)plain[2] << 8 | plain[3];
            if (sum != want) {
                rc = -2;
            } else {
                memcpy(out, plain + 4, (size_t)declared);
                rc = declared;
            }
        }
    }
    pthread_mutex_unlock(&ctx->decLock);
    return rc;
}
