/* crypto_test.cpp -- payload encryption: checksum values, payload sizes and
 * layout, tampering and wrong keys, the chaining block, and replacing the key
 * while other threads encrypt and decrypt. */
#include <gtest/gtest.h>

#include <atomic>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypt.h"

static std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 13 + (i >> 8));
    return v;
}

/* A context set up for one key, released at the end of the scope. */
struct Keyed {
    ck_crypt_ctx ctx{};
    explicit Keyed(const char *key, int bufSize = 4096) {
        EXPECT_EQ(0, ck_crypt_ctx_init(&ctx, key, bufSize));
    }
    ~Keyed() { ck_crypt_ctx_destroy(&ctx); }
};

enum { kOutRoom = 18 + 16 * 258, kPlainRoom = 4096 + 36 };

TEST(Checksum, KnownValues) {
    struct Case {
        const char *text;
        uint32_t want;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFFu},
        {"abcd", 0x2629C4C6u},
        {"abcde", 0x2629C4C6u}, /* an odd last byte is not included */
        {"abcdef", 0x50562A2Du},
    };
    for (const Case &c : cases) {
        uint32_t sum = 0;
        checksum32(reinterpret_cast<const uint8_t *>(c.text), (int)strlen(c.text), &sum);
        EXPECT_EQ(c.want, sum) << '"' << c.text << '"';
    }
}

TEST(Crypt, PayloadSizesAndRoundTrip) {
    Keyed k("a shared secret");
    struct Case {
        int len, wantSize;
    };
    const Case cases[] = {{0, 34}, {12, 34}, {13, 50}, {165, 194}, {4096, 4130}, {4097, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> plain = pattern((size_t)c.len), out(kOutRoom), back(kPlainRoom);
        int n = encrypt_data(&k.ctx, plain.data(), c.len, out.data());
        ASSERT_EQ(c.wantSize, n);
        if (n < 0) continue;
        EXPECT_EQ(c.len, out[0] << 8 | out[1]); /* clear length, big-endian */
        ASSERT_EQ(c.len, decrypt_data(&k.ctx, out.data(), n, back.data()));
        EXPECT_EQ(plain, std::vector<uint8_t>(back.begin(), back.begin() + c.len));
    }
}

/* Decrypts the first ciphertext block with OpenSSL directly, with the key
 * made as documented (text, then 0x0A up to 32 bytes), and checks that it is
 * the big-endian checksum followed by the plaintext, chained on the IV. */
TEST(Crypt, LayoutMatchesAnIndependentDecryption) {
    Keyed k("k");
    std::vector<uint8_t> plain = pattern(12), out(kOutRoom);
    ASSERT_EQ(34, encrypt_data(&k.ctx, plain.data(), 12, out.data()));

    uint8_t key[32];
    memset(key, 0x0A, sizeof key);
    key[0] = 'k';
    EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_DecryptInit_ex(dec, EVP_aes_256_ecb(), nullptr, key, nullptr));
    EVP_CIPHER_CTX_set_padding(dec, 0);
    uint8_t block[16];
    int outl = 0;
    ASSERT_EQ(1, EVP_DecryptUpdate(dec, block, &outl, out.data() + 18, 16));
    EVP_CIPHER_CTX_free(dec);
    for (int i = 0; i < 16; i++)
        block[i] ^= out[2 + i];

    uint32_t sum;
    checksum32(plain.data(), 12, &sum);
    const uint8_t wantSum[4] = {(uint8_t)(sum >> 24), (uint8_t)(sum >> 16), (uint8_t)(sum >> 8),
                                (uint8_t)sum};
    EXPECT_EQ(0, memcmp(block, wantSum, 4));
    EXPECT_EQ(0, memcmp(block + 4, plain.data(), 12));
}

TEST(Crypt, KeyIsCutTo32Characters) {
    Keyed k40("0123456789abcdefghijklmnopqrstuvwxyzABCD");
    Keyed k32("0123456789abcdefghijklmnopqrstuv");
    Keyed k31("0123456789abcdefghijklmnopqrstu");
    std::vector<uint8_t> plain = pattern(165), out(kOutRoom), back(kPlainRoom);
    int n = encrypt_data(&k40.ctx, plain.data(), 165, out.data());
    ASSERT_GT(n, 0);
    EXPECT_EQ(165, decrypt_data(&k32.ctx, out.data(), n, back.data()));
    EXPECT_EQ(0, memcmp(plain.data(), back.data(), 165));
    EXPECT_EQ(-2, decrypt_data(&k31.ctx, out.data(), n, back.data())); /* 0x0A-padded: differs */
}

TEST(Crypt, DamageAndWrongKeyAreRefused) {
    Keyed k("right key"), wrong("wrong key");
    std::vector<uint8_t> plain = pattern(165), out(kOutRoom), back(kPlainRoom);
    const int n = encrypt_data(&k.ctx, plain.data(), 165, out.data());
    ASSERT_EQ(194, n);
    struct Case {
        const char *what;
        int offset;    /* byte changed, -1 none */
        uint8_t value; /* xor mask */
        int len;       /* payload length handed over */
        bool wrongKey;
        int want;
    };
    const Case cases[] = {
        {"intact", -1, 0, n, false, 165},
        {"wrong key", -1, 0, n, true, -2},
        {"clear length raised past the data", 0, 0x01, n, false, -1}, /* 165 + 256 */
        {"clear length raised within the data", 1, 0x0E, n, false, -2},
        {"IV byte 0 changed", 2, 0x40, n, false, -2},
        {"IV byte 3 changed", 5, 0x01, n, false, -2},
        {"IV byte 9 changed", 11, 0x01, n, false, -2},
        {"ciphertext changed", 60, 0x80, n, false, -2},
        {"clear part only", -1, 0, 18, false, -1},
        {"shorter than the clear part", -1, 0, 17, false, -1},
        {"longer than the context allows", -1, 0, 4133, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> in = out;
        in.resize(kOutRoom + 16);
        if (c.offset >= 0) in[(size_t)c.offset] ^= c.value;
        EXPECT_EQ(c.want,
                  decrypt_data(c.wrongKey ? &wrong.ctx : &k.ctx, in.data(), c.len, back.data()));
    }
}

TEST(Crypt, PartialTailBlockIsIgnored) {
    Keyed k("tail");
    std::vector<uint8_t> plain = pattern(20), out(kOutRoom + 16), back(kPlainRoom);
    int n = encrypt_data(&k.ctx, plain.data(), 20, out.data());
    ASSERT_EQ(50, n);
    for (int extra : {1, 7, 15}) /* whole blocks decrypt; the rest is not read as a block */
        EXPECT_EQ(20, decrypt_data(&k.ctx, out.data(), n + extra, back.data())) << extra;
    /* Cutting into the last whole block leaves too little for the declared length. */
    EXPECT_EQ(-1, decrypt_data(&k.ctx, out.data(), n - 1, back.data()));
}

TEST(Crypt, OffContextsRefuseAndSetUpRules) {
    ck_crypt_ctx ctx{};
    uint8_t buf[64] = {0}, out[kOutRoom];
    EXPECT_EQ(0, ck_crypt_enabled(&ctx));
    EXPECT_EQ(-1, encrypt_data(&ctx, buf, 4, out));
    EXPECT_EQ(-1, decrypt_data(&ctx, buf, 34, out));
    ck_crypt_ctx_destroy(&ctx); /* never set up: harmless */
    EXPECT_EQ(-1, ck_crypt_ctx_init(&ctx, "", 4096));
    EXPECT_EQ(0, ck_crypt_enabled(&ctx));

    ASSERT_EQ(0, ck_crypt_ctx_init(&ctx, "key", 4096));
    EXPECT_EQ(1, ck_crypt_enabled(&ctx));
    EXPECT_EQ(4132, ctx.maxLen);
    EXPECT_EQ(-1, encrypt_data(&ctx, buf, -5, out)); /* a negative length is refused */
    ck_crypt_ctx_destroy(&ctx);
    EXPECT_EQ(0, ck_crypt_enabled(&ctx));
    EXPECT_EQ(nullptr, ctx.workBuf);
    EXPECT_EQ(-1, encrypt_data(&ctx, buf, 4, out));
}

/* Bytes 0..3 of the chaining block come from the seeded generator; bytes
 * 4..15 come from the system's cryptographic source: with the generator
 * re-seeded to the same value, two encryptions share bytes 0..3 but not the
 * rest, and the rest is not the generator's continuation either. */
TEST(Crypt, ChainingBlockIsUnpredictableBeyondItsSalt) {
    Keyed k("iv");
    std::vector<uint8_t> plain = pattern(165), a(kOutRoom), b(kOutRoom);
    srand(12345);
    ASSERT_GT(encrypt_data(&k.ctx, plain.data(), 165, a.data()), 0);
    srand(12345);
    ASSERT_GT(encrypt_data(&k.ctx, plain.data(), 165, b.data()), 0);

    srand(12345);
    uint8_t stream[16];
    for (uint8_t &s : stream)
        s = (uint8_t)(rand() % 255);
    EXPECT_EQ(0, memcmp(a.data() + 2, stream, 4)); /* the salt */
    EXPECT_EQ(0, memcmp(b.data() + 2, stream, 4));
    EXPECT_NE(0, memcmp(a.data() + 6, b.data() + 6, 12));
    EXPECT_NE(0, memcmp(a.data() + 6, stream + 4, 12));
    EXPECT_NE(0, memcmp(a.data() + 18, b.data() + 18, 16)); /* so the ciphertexts differ */
}

/* Two encrypting threads and one decrypting thread use one shared context
 * while the window's thread keeps replacing its key. Every payload must be
 * wholly under one key (it decrypts under exactly one of them, intact), and
 * decryption must never accept damaged data. Under AddressSanitizer this
 * also shows that no worker touches a released buffer. */
TEST(Crypt, ReplacingTheKeyWhileWorkersUseItNeverMixesKeys) {
    static const char *const keys[2] = {"first key", "second, much longer key"};
    Keyed ref0(keys[0]), ref1(keys[1]);
    ck_crypt_ctx shared{};
    ASSERT_EQ(0, ck_crypt_ctx_init(&shared, keys[0], 4096));

    /* Payloads sealed under each key in advance, for the decrypting thread. */
    std::vector<uint8_t> plain = pattern(165, 7);
    std::vector<uint8_t> sealed[2] = {std::vector<uint8_t>(kOutRoom),
                                      std::vector<uint8_t>(kOutRoom)};
    ASSERT_EQ(194, encrypt_data(&ref0.ctx, plain.data(), 165, sealed[0].data()));
    ASSERT_EQ(194, encrypt_data(&ref1.ctx, plain.data(), 165, sealed[1].data()));

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, encrypted{0}, clear{0}, badDecrypt{0}, decrypted{0};
    auto encryptor = [&](uint8_t seed) {
        std::vector<uint8_t> src = pattern(1000, seed), out(kOutRoom), back(kPlainRoom);
        while (!stop.load()) {
            int n = encrypt_data(&shared, src.data(), 1000, out.data());
            if (n < 0) { /* off between two keys: the caller would send in clear */
                clear++;
                continue;
            }
            int ok = 0;
            for (Keyed *ref : {&ref0, &ref1}) {
                int r = decrypt_data(&ref->ctx, out.data(), n, back.data());
                if (r == 1000 && memcmp(back.data(), src.data(), 1000) == 0) ok++;
            }
            if (ok != 1) mixed++;
            encrypted++;
        }
    };
    auto decryptor = [&] {
        std::vector<uint8_t> back(kPlainRoom);
        for (unsigned i = 0; !stop.load(); i++) {
            int r = decrypt_data(&shared, sealed[i & 1].data(), 194, back.data());
            if (r == 165) {
                if (memcmp(back.data(), plain.data(), 165) != 0) badDecrypt++;
                decrypted++;
            } else if (r != -2 && r != -1) {
                badDecrypt++;
            }
        }
    };
    std::thread e1(encryptor, 1), e2(encryptor, 2), d(decryptor);
    /* Replace until the workers have done plenty of work meanwhile. */
    for (int i = 0; i < 3000 || encrypted.load() < 3000 || decrypted.load() < 3000; i++) {
        /* Alternate keys and sizes; every tenth replacement turns encryption off. */
        const char *key = i % 10 == 9 ? "" : keys[i & 1];
        ck_crypt_ctx_replace(&shared, key, i % 3 ? 4096 : 2048);
    }
    ck_crypt_ctx_replace(&shared, keys[0], 4096);
    while (encrypted.load() < 200 || decrypted.load() < 200)
        std::this_thread::yield();
    stop = true;
    e1.join();
    e2.join();
    d.join();
    ck_crypt_ctx_destroy(&shared);
    EXPECT_EQ(0, mixed.load());
    EXPECT_EQ(0, badDecrypt.load());
    RecordProperty("encrypted", encrypted.load());
    RecordProperty("refused_while_off", clear.load());
}

/* The fuzz seeds were sealed by fuzz/make_corpus.py, a separate encoder
 * (Python chaining over the openssl tool's single-block AES): they must
 * decrypt here to the plaintext it used. */
TEST(Crypt, PayloadsFromAnIndependentEncoderDecrypt) {
    Keyed k("fuzz key");
    for (int n : {0, 12, 13, 33, 165}) {
        SCOPED_TRACE(n);
        std::string path = std::string(CALLISK_SOURCE_DIR) + "/fuzz/corpus/fuzz_decrypt/sealed_" +
                           std::to_string(n);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, f) << path;
        std::vector<uint8_t> in(8192), back(kPlainRoom);
        int len = (int)fread(in.data(), 1, in.size(), f);
        fclose(f);
        ASSERT_EQ(n, decrypt_data(&k.ctx, in.data(), len, back.data()));
        for (int i = 0; i < n; i++)
            ASSERT_EQ((uint8_t)(i * 37 + 11), back[(size_t)i]) << i;
    }
}
