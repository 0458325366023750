/*
 * kestrane: checksums, payload masking and session keys for hosts that
 * need them without the fusion core.
 *
 * Every function here gives, for every input, byte for byte the result of
 * the function of the same name in lumbravexion_tessel. All are pure:
 * results depend on the arguments alone, nothing is allocated beyond a
 * call, and no call fails (NULL pointers are handled as each function
 * says); any number of threads may call them at once. No function keeps a
 * pointer it was given.
 * This header compiles as C99 and as C++.
 */
#ifndef KESTRANE_H
#define KESTRANE_H

#include <stddef.h>
#include <stdint.h>

/* C++ callers see that no function here throws. */
#ifndef LX_NOEXCEPT
#ifdef __cplusplus
#define LX_NOEXCEPT noexcept
#else
#define LX_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Most-significant-bit-first CRC with generator polynomial `poly` (without
 * its top term) and initial value `init`; no reflection, no final XOR.
 * A NULL `data` or a `len` of 0 gives `init`. For lx_crc8 only the low 8
 * bits of `poly` take part.
 */
uint8_t lx_crc8(const uint8_t *data, size_t len, uint16_t poly, uint8_t init) LX_NOEXCEPT;
uint16_t lx_crc16_ccitt(const uint8_t *data, size_t len, uint16_t poly,
                        uint16_t init) LX_NOEXCEPT;

/*
 * out[i] = in[i] ^ s ^ key[(s + i) % key_len] for i < len, where s is the
 * low 5 bits of `offset`; its own inverse. `out` holds `len` bytes and may
 * equal `in`. NULL `in` or `out`, or `len` 0: nothing happens. NULL `key`
 * or `key_len` 0: `in` is copied unchanged.
 */
void lx_xor_payload(const uint8_t *in, size_t len, const uint8_t *key,
                    size_t key_len, uint32_t offset, uint8_t *out) LX_NOEXCEPT;

/*
 * Writes to `out` (32 bytes) the SHA-256 digest of the unsigned decimal
 * text of factor_a * factor_b (wrapping modulo 2^64). NULL `out`: nothing
 * happens.
 */
void lx_derive_session_key(uint64_t factor_a, uint64_t factor_b,
                           uint8_t *out) LX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KESTRANE_H */
