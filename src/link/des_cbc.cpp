// DES routines of the packet layer, on OpenSSL's DES key schedule and block operations.
// Nothing on the board calls them; they are kept for peers that encrypt link payloads.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

#include "link/link_stack.h"

namespace cslink {

namespace {

void schedule(const std::uint8_t* key8, DES_key_schedule* ks) {
    DES_cblock k;
    std::memcpy(k, key8, 8);
    // Keys are used as given: no parity or weak-key check.
    DES_set_key_unchecked(&k, ks);
}

// One 8-byte block as two 32-bit halves in the order OpenSSL's block calls expect.
void load(const std::uint8_t* b, DES_LONG v[2]) {
    v[0] = DES_LONG(b[0]) | DES_LONG(b[1]) << 8 | DES_LONG(b[2]) << 16 | DES_LONG(b[3]) << 24;
    v[1] = DES_LONG(b[4]) | DES_LONG(b[5]) << 8 | DES_LONG(b[6]) << 16 | DES_LONG(b[7]) << 24;
}
void store(const DES_LONG v[2], std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(v[0] >> (8 * i));
        b[4 + i] = static_cast<std::uint8_t>(v[1] >> (8 * i));
    }
}

// The three keys of a triple-DES key block, one after the other.
void schedule3(const std::uint8_t key[24], DES_key_schedule* k1, DES_key_schedule* k2, DES_key_schedule* k3) {
    schedule(key, k1);
    schedule(key + 8, k2);
    schedule(key + 16, k3);
}

}  // namespace

int ptPktCmnDes3CbcEncAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                              const std::uint8_t key[24]) {
    DES_key_schedule k1, k2, k3;
    schedule3(key, &k1, &k2, &k3);
    std::uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    for (unsigned i = 0; i < block_count; ++i) {
        std::uint8_t* blk = data + 8 * i;
        for (int j = 0; j < 8; ++j) blk[j] ^= chain[j];
        DES_LONG v[2];
        load(blk, v);
        DES_encrypt3(v, &k1, &k2, &k3);
        store(v, blk);
        std::memcpy(chain, blk, 8);
    }
    return 0;
}

int ptPktCmnDes3CbcDecAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                              const std::uint8_t key[24]) {
    DES_key_schedule k1, k2, k3;
    schedule3(key, &k1, &k2, &k3);
    std::uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    for (unsigned i = 0; i < block_count; ++i) {
        std::uint8_t* blk = data + 8 * i;
        std::uint8_t copy[8];
        std::memcpy(copy, blk, 8);
        DES_LONG v[2];
        load(blk, v);
        DES_decrypt3(v, &k1, &k2, &k3);
        store(v, blk);
        for (int j = 0; j < 8; ++j) blk[j] ^= chain[j];
        std::memcpy(chain, copy, 8);
    }
    return 0;
}

namespace {
int des_cbc(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8], const std::uint8_t key[8],
            int enc) {
    DES_key_schedule ks;
    schedule(key, &ks);
    DES_cblock chain;
    std::memcpy(chain, iv, 8);  // the cipher call advances its own copy
    const long n = long(block_count) * 8;
    DES_ncbc_encrypt(data, data, n, &ks, &chain, enc);
    return 0;
}
}  // namespace

int ptPktCmnDesCbcEncAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                             const std::uint8_t key[8]) {
    return des_cbc(data, block_count, iv, key, DES_ENCRYPT);
}

int ptPktCmnDesCbcDecAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                             const std::uint8_t key[8]) {
    return des_cbc(data, block_count, iv, key, DES_DECRYPT);
}

}  // namespace cslink
