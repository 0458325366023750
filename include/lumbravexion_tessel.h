/*
 * lumbravexion_tessel: the compute core of a sensor-data transport stack.
 *
 * This header is the contract of the library's C interface. It compiles as
 * C99 and as C++.
 *
 * RESULT RULE of byte-reply functions (marked "byte-reply" below)
 *   A byte-reply function writes its reply into a buffer the caller owns,
 *   given as `out` (may be NULL) and `out_cap` (its size in bytes), and
 *   returns a signed 32-bit result:
 *     n > 0   the reply was copied to the start of `out`; n is its length.
 *             No NUL byte follows it; bytes of `out` past the reply are left
 *             as they were.
 *     n < 0   `out` was NULL or smaller than the reply; nothing was written
 *             and -n is the reply's length. The work behind the reply was
 *             done all the same (stateful calls changed their state), and
 *             the reply is not kept: calling again does the work again.
 *     0       there is no reply: bad arguments (a NULL `in` or an `in_len`
 *             of 0, an unknown handle), a failure without an error text, or
 *             a reply of 2^31 bytes or more.
 *
 * LIFETIMES
 *   No function keeps a pointer it was given after it returns, and no
 *   function returns memory the caller must free. Handles are plain
 *   integers: 0 never names an object, a handle is never reused, and a
 *   freed handle makes every later call with it give its failure value.
 *
 * THREADS
 *   Every function may be called from any number of threads at once. The
 *   library starts no threads and has no initialisation or shutdown call.
 *
 * FAULTS
 *   Exhausted memory and internal faults end the process; no function
 *   returns to its caller after such a fault.
 *
 * All multi-byte integers in binary records and packets are unsigned and
 * big-endian.
 */
#ifndef LUMBRAVEXION_TESSEL_H
#define LUMBRAVEXION_TESSEL_H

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

/* ---- Information and placeholders -------------------------------------- */

/*
 * Writes the text "lumbravexion_tessel/1.2.0" followed by one NUL byte
 * (26 bytes) to `out`. Returns 1 when written, 0 (nothing written) when
 * `out` is NULL or `out_cap` is below 26. Not a byte-reply function: the
 * result is a success flag.
 */
int32_t lx_tessel_version(char *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply with the fixed text "{}" (2 bytes). The request is not read;
 * `in` may be NULL and `in_len` 0.
 */
int32_t lx_standardize_json_v1(const uint8_t *in, size_t in_len,
                               uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Reserved names of a larger node and transport interface. Each is a
 * byte-reply with the fixed JSON text
 *   {"ok":false,"error":"<function name>_not_implemented"}
 * whatever the request holds (`in` is not read). A positive result is not
 * success: look at the reply's "ok" member.
 */
int32_t lx_handshake_negotiate_v1(const uint8_t *in, size_t in_len,
                                  uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_node_dispatch_json_v1(const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_node_ensure_id_json_v1(const uint8_t *in, size_t in_len,
                                  uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_node_transmit_json_v1(const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_transporter_listen_v1(const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_transporter_send_v1(const uint8_t *in, size_t in_len,
                               uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/* ---- Checksums ------------------------------------------------------------
 * Most-significant-bit-first CRCs with a caller-chosen generator polynomial
 * (without its top term) and initial value; no reflection, no final XOR.
 * A NULL `data` or a `len` of 0 gives `init`. Pure functions.
 *   lx_crc8(d, n, 0x07, 0x00)          CRC-8/SMBUS, check value 0xF4
 *   lx_crc16_ccitt(d, n, 0x1021, 0xFFFF)  CRC-16/IBM-3740, check 0x29B1
 */

/* 8-bit CRC; only the low 8 bits of `poly` take part. */
uint8_t lx_crc8(const uint8_t *data, size_t len, uint16_t poly, uint8_t init) LX_NOEXCEPT;

/* 16-bit CRC. */
uint16_t lx_crc16_ccitt(const uint8_t *data, size_t len, uint16_t poly,
                        uint16_t init) LX_NOEXCEPT;

/* Second name of lx_crc16_ccitt: the same entry point. */
uint16_t lx_crc16_ccitt_pub(const uint8_t *data, size_t len, uint16_t poly,
                            uint16_t init) LX_NOEXCEPT;

/* ---- Base-62 integers -----------------------------------------------------
 * Alphabet "0-9a-zA-Z" (digit value = position), most significant digit
 * first, an optional leading '-'. Pure functions, no allocation.
 */

/*
 * Writes `number` as base-62 text followed by a NUL byte to `out`. Returns
 * 1 when written; 0 (buffer untouched) when `out` is NULL or `out_cap` is
 * too small for sign, digits and NUL. 13 bytes always suffice.
 */
int32_t lx_b62_encode_i64(int64_t number, char *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Reads the NUL-terminated base-62 `text`. On success returns the value and
 * sets *ok_flag to 1; on failure (NULL or empty text, a lone "-", any byte
 * outside the alphabet after the optional '-') returns 0 and sets *ok_flag
 * to 0. `ok_flag` may be NULL. Leading zeros and "-0" are accepted; texts
 * longer than 11 digits wrap modulo 2^64 without error.
 */
int64_t lx_b62_decode_i64(const char *text, int32_t *ok_flag) LX_NOEXCEPT;

/* ---- Command codes --------------------------------------------------------
 * Data commands: full 63, heartbeat 127, difference 170, and their secure
 * variants 64, 128, 171 (plain + 1). Every other byte is a non-data command
 * and is returned unchanged by the converters. Pure functions.
 */

/* 1 for the six data commands, else 0. */
uint8_t lx_cmd_is_data(uint8_t cmd) LX_NOEXCEPT;
/* The plain code of a secure variant; any other byte unchanged. */
uint8_t lx_cmd_normalize_data(uint8_t cmd) LX_NOEXCEPT;
/* The secure variant of a plain code; any other byte unchanged. */
uint8_t lx_cmd_secure_variant(uint8_t cmd) LX_NOEXCEPT;

/* ---- Payload masking and session keys ------------------------------------ */

/*
 * out[i] = in[i] ^ s ^ key[(s + i) % key_len] for i < len, where s is the
 * low 5 bits of `offset`. Applying it twice restores the input. `out` must
 * hold `len` bytes and may be the same buffer as `in` (other overlaps are
 * not supported). NULL `in` or `out`, or `len` 0: nothing happens. NULL
 * `key` or `key_len` 0: `in` is copied to `out` unchanged.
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

#endif /* LUMBRAVEXION_TESSEL_H */
