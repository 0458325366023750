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
 *     0       there is no reply: bad arguments (a NULL `in`, an `in_len`
 *             of 0 or of 2^31 or more, an unknown handle), a failure
 *             without an error text, or a reply of 2^31 bytes or more.
 *             Nothing of a request of 2^31 bytes or more is read.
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

/*
 * The version of the library this header belongs to, for checks at compile
 * time; lx_tessel_version gives the one a host runs with. The build takes
 * its version from these lines.
 */
#define LX_VERSION_MAJOR 1
#define LX_VERSION_MINOR 2
#define LX_VERSION_PATCH 0
#define LX_VERSION_STRINGIFY_(x) #x
#define LX_VERSION_TEXT_(a, b, c) \
  LX_VERSION_STRINGIFY_(a) "." LX_VERSION_STRINGIFY_(b) "." LX_VERSION_STRINGIFY_(c)
/* "1.2.0" */
#define LX_VERSION_TEXT LX_VERSION_TEXT_(LX_VERSION_MAJOR, LX_VERSION_MINOR, LX_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Information and placeholders -------------------------------------- */

/*
 * Writes the text "lumbravexion_tessel/" LX_VERSION_TEXT (for this
 * version "lumbravexion_tessel/1.2.0") followed by one NUL byte (26 bytes)
 * to `out`. Returns 1 when written, 0 (nothing written) when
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

/* ---- JSON fusion calls ---------------------------------------------------
 * Fusion state for these calls lives in contexts named by the request's
 * ctx_id (0 and 1 name the same one; any other number its own). A context
 * idle for more than an hour is dropped, and at 2048 contexts a new one
 * evicts the least recently used. With a registry_root, each source's
 * templates are also kept in a JSON file below that directory, read the
 * first time a context meets the source and rewritten after changes.
 */

/*
 * Byte-reply: sends one reading. Request (JSON object, or an array of the
 * values in this order, at least the first two):
 *   ctx_id         unsigned integer, default 0
 *   raw_input      string, required: "[aid;]device.TOKEN|key>v:u|..."
 *                  where TOKEN is 8 characters of unpadded base64url
 *   strategy       string: "full" or "full_packet" (any case) forces a
 *                  full packet
 *   src_aid        unsigned 32-bit integer or null: overrides the aid prefix
 *   registry_root  string or null
 * and, in the object form only, loss tolerance for links that lose packets:
 *   repeat         unsigned integer 1 to 16, default 1: a difference also
 *                  carries the values that changed in the template's last
 *                  repeat - 1 packets, a heartbeat is sent only when nothing
 *                  changed in its last repeat packets, and the first repeat
 *                  packets of a template are full (also after the context
 *                  loaded it from a registry file). A receiver that gets at
 *                  least one of every repeat consecutive packets of a
 *                  template rebuilds every reading exactly; one that gets
 *                  none of a new template's first repeat packets fails to
 *                  apply the later ones (unless the template took over the id
 *                  of one the receiver still holds: see below).
 *   refresh        unsigned integer, default 0: every refresh-th packet of a
 *                  template is full; 0 never.
 * Both apply to this call; each template's send history is kept whatever
 * they are, so they may change from call to call. With the defaults the
 * packets are exactly those of a request without them.
 * Reply: the fusion packet's bytes (not JSON): a full packet the first
 * time a template is sent, when forced, or when a change cannot travel in
 * a difference (a position from 128 up, a value over 255 bytes); else a
 * difference with the changed values, or a heartbeat. Errors:
 *   {"error":"invalid_json"}           the request is not such a record
 *   {"error":"auto_decompose_failed"}  raw_input has no '|' or no '.', or
 *       text a receiver would take for a placeholder: the byte 0x01
 *       outside the values, or "{TS}" in the device part
 * and 0 for a token that is not 8 base64url characters. After any of these
 * nothing has changed. A source has 232 template ids of its own (24 to
 * 255); once they are used, a new template takes over the id of the
 * source's least recently sent one, and its full packet replaces that
 * template at every receiver (a receiver that lost all of those full
 * packets still holds the old template under that id). The context's state advances even when the
 * reply does not fit in `out`; packets of a source must reach receivers in
 * the order they were made.
 */
int32_t lx_fusion_run_json_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                              size_t out_cap) LX_NOEXCEPT;

/* Exactly lx_fusion_run_json_v1 (called through its exported name). */
int32_t lx_fusion_relay_json_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                                size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply: receives one packet. Request (JSON object, or an array of the
 * values in this order, at least the first two):
 *   ctx_id         unsigned integer, default 0
 *   packet_b64     string, required: the packet in padded standard base64
 *   registry_root  string or null
 * Reply: the reading's fact object (keys "id", "s", "t_raw", "s<n>_id",
 * "s<n>_s", "s<n>_u", "s<n>_v", "geohash", "url", "msg", whichever the
 * reading has) plus "__packet_meta__": {"base_cmd","cmd","crc16_ok",
 * "secure","source_aid","tid","timestamp_raw"}; compact, members in
 * ascending byte order. A checksum failure replies
 *   {"__packet_meta__":{...},"error":"CRC16 mismatch"}
 * and changes nothing. Fixed errors, checked in this order:
 *   {"error":"invalid_json"}, {"error":"invalid_packet_b64"},
 *   {"error":"Packet too short"}, {"error":"Incomplete Binary Header"},
 *   {"error":"unknown_command"}, {"error":"fusion_receive_apply_failed"}.
 * A full packet teaches the context its template (replacing whatever its
 * id held); a heartbeat or difference needs a template the context (or its
 * registry) knows. A full packet whose body is not UTF-8, or a heartbeat or
 * difference whose rebuilt reading is not, gives
 * {"error":"fusion_receive_apply_failed"}; such a full packet changes
 * nothing.
 */
int32_t lx_fusion_decompress_json_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                                     size_t out_cap) LX_NOEXCEPT;

/* ---- Fact compressor -------------------------------------------------------
 * Compressors turn standardized facts into compact text. They are
 * immutable; handles start at 1 and are never reused, and a compressor
 * lives until its handle is freed and the last call using it returns.
 */

/*
 * A compressor from a configuration blob (big-endian): precision (4, 0 to
 * 18: decimal places kept), ts_seconds_to_ms (1: non-zero converts
 * timestamps below 1e11 from seconds), unit count (4) and that many pairs
 * of texts (name, code), state count (4) and pairs likewise. A text is a
 * 4-byte length and UTF-8 bytes. Returns the handle, or 0 for a malformed
 * blob (no handle is used up).
 */
uint64_t lx_compressor_create_v1(const uint8_t *in, size_t in_len) LX_NOEXCEPT;

/* 1 when the handle was removed, 0 for 0 or an unknown handle. */
int32_t lx_compressor_free_v1(uint64_t handle) LX_NOEXCEPT;

/*
 * Byte-reply: the compact text of a fact record: id (text), device_state
 * (text), timestamp (f64), sensor count (4), per sensor sensor_id, state
 * (texts), value (f64), unit (text), then geohash, url, msg as optional
 * texts (length 0xFFFFFFFF: absent). Floats are IEEE 754 binary64,
 * big-endian. 0 for a bad handle or a malformed record.
 */
int32_t lx_compress_fact_v1(uint64_t handle, const uint8_t *in, size_t in_len, uint8_t *out,
                            size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply: compresses and sends many facts on one context, which is
 * held for the whole batch. Request: compressor handle (8), ctx_id (8),
 * item count N (4), root length R (4), registry root (R bytes; none when
 * empty or not UTF-8), then N items: aid (4), force_full (1), fact length
 * (4), fact record. Reply: N (4), then per item a 4-byte length and that
 * many packet bytes, length 0 for an item that produced no packet. An item
 * cut short by the end of the request gets an empty entry and ends the
 * reply. 0 for a short request or an unknown compressor handle. Items are
 * sent as lx_fusion_run_json_v1 sends readings without loss options: an
 * item whose compact text that call would refuse gets an empty entry and
 * changes nothing.
 */
int32_t lx_pipeline_batch_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                             size_t out_cap) LX_NOEXCEPT;

/* ---- Decomposition ------------------------------------------------------- */

/*
 * Byte-reply: how the library splits a reading (an optional "aid;" prefix,
 * a head "device.token", then '|'-separated segments whose "key>first:second"
 * form carries two values). The record, all integers 32-bit big-endian:
 *   ts_len T, sig_len S, value_count N, T token bytes, S signature bytes
 *   (each value position is the byte 0x01, the token is "{TS}"), then N
 *   times value_len L and L bytes.
 * 0 for invalid UTF-8, a reading without '|' or a head without '.'.
 * No state.
 */
int32_t lx_auto_decompose_input(const uint8_t *in, size_t in_len, uint8_t *out,
                                size_t out_cap) LX_NOEXCEPT;

/* ---- Fusion packets ------------------------------------------------------ */

/*
 * Reads the fixed header of a fusion packet into nine 64-bit slots:
 *   0 cmd, 1 base_cmd (plain code), 2 secure (0/1), 3 route_count,
 *   4 tid_offset, 5 source_aid (last route entry, 0 without route),
 *   6 tid, 7 timestamp_raw (48-bit), 8 crc16_ok (0/1).
 * Returns 1 when all nine were written; 0 (nothing written) for a NULL
 * `data` or `out`, `out_slots` below 9, `len` below 5 or below
 * 4 * route_count + 12. A bad checksum is not a failure (slot 8 is 0).
 * Allocates nothing; no state.
 */
int32_t lx_parse_header_min(const uint8_t *data, size_t len, uint64_t *out,
                            size_t out_slots) LX_NOEXCEPT;

/* ---- Fusion state handles --------------------------------------------------
 * A fusion state holds, per source id, the templates a host has sent or
 * received. Handles start at 1000000 and are never reused. A state lives
 * until its handle is freed and the last call working on it returns; calls
 * on one handle are serialised, calls on different handles run in
 * parallel. Records are big-endian and must end exactly after their last
 * field. None of these calls touches files.
 */

/* A new, empty fusion state; 0 on failure. */
uint64_t lx_fusion_state_create_v1(void) LX_NOEXCEPT;

/* 1 when the handle was removed, 0 for 0 or an unknown handle. */
int32_t lx_fusion_state_free_v1(uint64_t handle) LX_NOEXCEPT;

/*
 * Replaces one source's templates. Seed record: aid (4), template count
 * (4), then per template: tid (4), signature (4-byte length + bytes), value
 * count (4), values (4-byte length + bytes each). Returns 1 when applied,
 * 0 for a bad handle or a malformed record (nothing changes).
 */
int32_t lx_fusion_state_seed_v1(uint64_t handle, const uint8_t *in,
                                size_t in_len) LX_NOEXCEPT;

/*
 * Byte-reply: encodes a decomposed reading and replies with its frame:
 * cmd (1: 63 full, 127 heartbeat, 170 difference), tid (4), flags (1: bit 0
 * new template, bit 1 values changed, bit 2 full), payload_len (4), payload
 * (the difference body). Apply record: aid (4), force_full (1), signature
 * (4-byte length + bytes), value count (4), values (4-byte length + bytes
 * each). A new template, a forced one, and changes a difference cannot
 * carry give full frames. 0 for a bad handle, a malformed record, or a
 * signature a receiver could not fill: more 0x01 bytes than values, or a
 * "{TS}" before the one that ends the signature's head (its text up to the
 * first '|'); nothing changes then. Template ids are 32-bit here: a host
 * that puts frames into packets, whose id is one byte, must itself map ids
 * above 255 to ones that fit (and send the template whole under its new
 * id). The state changes even when the reply does not fit in `out`.
 */
int32_t lx_fusion_state_apply_v1(uint64_t handle, const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply: applies a received heartbeat or difference and replies with
 * the rebuilt reading text. Receive record: aid (4), cmd (1: 127 or 170),
 * tid (4), timestamp text (4-byte length + bytes), payload (4-byte length +
 * bytes). The i-th 0x01 byte of the template's signature takes the i-th
 * value, the first "{TS}" the timestamp text. 0 for an unknown source or
 * template, another cmd, a payload that does not fit the template, or a
 * signature without "{TS}" or with not exactly one 0x01 byte per value. A
 * difference is applied even when the reply does not fit in `out`.
 */
int32_t lx_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t *in, size_t in_len,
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
