/* The main demonstration host: links lumbravexion_tessel, loads kestrane at
 * run time, and shows what the two libraries offer for sample inputs. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "lumbravexion_tessel.h"

/* dlsym returns untyped pointers, so the compiler cannot compare these signatures with the
   library's functions; calling through a wrong one is undefined behaviour. */
typedef uint8_t (*crc8_fn)(const uint8_t *, size_t, uint16_t, uint8_t);
typedef uint16_t (*crc16_fn)(const uint8_t *, size_t, uint16_t, uint16_t);
typedef void (*session_fn)(uint64_t, uint64_t, uint8_t *);

static void print_hex(const char *label, const uint8_t *p, size_t n) {
  size_t i;
  printf("%-28s ", label);
  for (i = 0; i < n; i++) printf("%02x", p[i]);
  printf("\n");
}

/* ---- Fusion with the handle API ------------------------------------------ */

static uint32_t get_be32(const uint8_t *p) {
  /* The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
     by 24, would overflow into the sign bit. */
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Returns the position after the four bytes, so that fields can be written one after another. */
static uint8_t *put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
  return p + 4;
}

/* Turns a decomposed-input record into the tail shared by apply and seed
 * records: signature (length + bytes), value count, values. */
static size_t signature_and_values(const uint8_t *rec, uint8_t *out) {
  /* Three 4-byte numbers open the record, followed by token, signature and values. With an 8-byte
     token the signature starts at rec + 20. */
  uint32_t ts_len = get_be32(rec), sig_len = get_be32(rec + 4), count = get_be32(rec + 8);
  const uint8_t *p = rec + 12 + ts_len + sig_len;
  uint8_t *o = put_be32(out, sig_len);
  uint32_t i;
  memcpy(o, rec + 12 + ts_len, sig_len);
  o = put_be32(o + sig_len, count);
  /* Each value is copied together with its length, so "22.1" takes 8 bytes in both records. */
  for (i = 0; i < count; i++) {
    uint32_t len = get_be32(p);
    memcpy(o, p, 4 + len);
    o += 4 + len;
    p += 4 + len;
  }
  return (size_t)(o - out);
}

/* Plays both ends of a link. The readings repeat values, change some of them, and from the fifth
   on add a CO2 sensor, which changes the signature and not just the values. */
static void fusion_demo(void) {
  static const char *readings[] = {
      "17;room1.AZ3xQAAA|T>22.1:C|H>41:%|L>120:lx|",
      "17;room1.AZ3xQBAA|T>22.1:C|H>41:%|L>120:lx|",
      "17;room1.AZ3xQCAA|T>22.4:C|H>41:%|L>118:lx|",
      "17;room1.AZ3xQDAA|T>22.4:C|H>41:%|L>118:lx|",
      "17;room1.AZ3xQEAA|T>22.4:C|H>43:%|L>118:lx|CO2>612:ppm|",
      "17;room1.AZ3xQFAA|T>22.5:C|H>43:%|L>118:lx|CO2>615:ppm|",
  };
  uint64_t sender = lx_fusion_state_create_v1();
  uint64_t receiver = lx_fusion_state_create_v1();
  uint8_t rec[512], msg[512], frame[256];
  char text[512];
  size_t i, n, tail;
  int32_t r, j;

  printf("\n== fusion, handle API (sender %" PRIu64 ", receiver %" PRIu64 ") ==\n", sender,
         receiver);
  for (i = 0; i < sizeof readings / sizeof readings[0]; i++) {
    const char *reading = readings[i];
    uint32_t ts_len, tid;
    const char *kind;
    r = lx_auto_decompose_input((const uint8_t *)reading, strlen(reading), rec, sizeof rec);
    if (r <= 0) return;
    ts_len = get_be32(rec);

    /* Sender: apply record = aid, force_full, signature, values. */
    put_be32(msg, 17);
    /* Zero leaves the choice of frame kind to the sender's state. */
    msg[4] = 0;
    tail = signature_and_values(rec, msg + 5);
    r = lx_fusion_state_apply_v1(sender, msg, 5 + tail, frame, sizeof frame);
    if (r <= 0) return;
    /* The frame holds the command in byte 0, the template id in bytes 1 to 4, flags in byte 5, the
       payload length in bytes 6 to 9, and the payload from byte 10. */
    tid = get_be32(frame + 1);
    kind = frame[0] == 63 ? "full" : frame[0] == 127 ? "heartbeat" : "difference";
    printf("%-55s %-10s flags %u frame", reading, kind, frame[5]);
    for (j = 0; j < r; j++) printf(" %02x", frame[j]);
    printf("\n");

    /* Receiver: a full frame's reading teaches the template (seeded under
     * the sender's id); heartbeats and differences rebuild the reading. */
    if (frame[0] == 63) {
      put_be32(msg, 17);
      put_be32(msg + 4, 1);
      put_be32(msg + 8, tid);
      /* The tail drops the token and the 4-byte token length, so this record is 8 bytes longer
         than the decomposition less the token. With an 8-byte token it fits msg whenever the
         decomposition fitted rec. */
      tail = signature_and_values(rec, msg + 12);
      if (lx_fusion_state_seed_v1(receiver, msg, 12 + tail) != 1) return;
      printf("  receiver learns template %u\n", tid);
    } else {
      uint32_t payload_len = get_be32(frame + 6);
      uint8_t *p = put_be32(msg, 17);
      *p++ = frame[0];
      p = put_be32(p, tid);
      p = put_be32(p, ts_len);
      /* The signature has only a placeholder where the token stood, so the token must travel with
         every heartbeat and difference. */
      memcpy(p, rec + 12, ts_len);
      p = put_be32(p + ts_len, payload_len);
      memcpy(p, frame + 10, payload_len);
      /* With an 8-byte token the fixed fields come to 4 + 1 + 4 + 4 + 8 + 4 = 25 bytes, and the
         payload follows. */
      n = (size_t)(p + payload_len - msg);
      /* One byte of text is held back for the terminator added below. */
      r = lx_fusion_state_receive_apply_v1(receiver, msg, n, (uint8_t *)text, sizeof text - 1);
      if (r <= 0) return;
      text[r] = '\0';
      printf("  receiver rebuilds %s\n", text);
    }
  }
  lx_fusion_state_free_v1(sender);
  lx_fusion_state_free_v1(receiver);
}

int main(int argc, char **argv) {
  /* The usual check input for CRCs. The array also holds a terminator, so the calls pass length 9
     and not sizeof. */
  static const uint8_t sample[] = "123456789";
  /* Covers both sides of the step from one base-62 digit (61) to two (62), negative numbers, and
     both ends of the range, which need 11 digits. */
  static const int64_t numbers[] = {0, 61, 62, 1000000, -62, INT64_MAX, INT64_MIN};
  static const uint8_t cmds[] = {63, 64, 127, 128, 170, 171, 0x10};
  /* A name without a slash makes dlopen search the system's library paths; a path with one is
     opened as given. */
  const char *kestrane_path = argc > 1 ? argv[1] : "libkestrane.so";
  char text[32];
  uint8_t masked[16], key[32];
  size_t i;
  void *kestrane;
  crc8_fn k_crc8;
  crc16_fn k_crc16;
  session_fn k_session;

  if (lx_tessel_version(text, sizeof text) != 1) return 1;
  printf("== lumbravexion_tessel ==\nversion                      %s\n", text);

  printf("\nchecksums of \"%s\"\n", (const char *)sample);
  printf("  CRC-8   poly 07   init 00   %02x\n", lx_crc8(sample, 9, 0x07, 0x00));
  printf("  CRC-16  poly 1021 init ffff %04x\n", lx_crc16_ccitt(sample, 9, 0x1021, 0xFFFF));
  printf("  CRC-16  poly 1021 init 0000 %04x\n", lx_crc16_ccitt(sample, 9, 0x1021, 0x0000));

  printf("\nbase-62\n");
  for (i = 0; i < sizeof numbers / sizeof numbers[0]; i++) {
    int32_t ok = 0;
    lx_b62_encode_i64(numbers[i], text, sizeof text);
    printf("  %20" PRId64 " -> %-13s -> %" PRId64 "\n", numbers[i], text,
           lx_b62_decode_i64(text, &ok));
  }

  printf("\ncommand codes (is_data, normalized, secure)\n");
  /* The codes are single bytes, so sizeof is also their count. */
  for (i = 0; i < sizeof cmds; i++) {
    printf("  %3u: %u %3u %3u\n", cmds[i], lx_cmd_is_data(cmds[i]),
           lx_cmd_normalize_data(cmds[i]), lx_cmd_secure_variant(cmds[i]));
  }

  printf("\n");
  lx_xor_payload(sample, 9, (const uint8_t *)"k3y", 3, 5, masked);
  print_hex("masked sample (key k3y, 5)", masked, 9);
  /* XOR with the same key and number undoes the masking, here in place with masked as input and
     output. */
  lx_xor_payload(masked, 9, (const uint8_t *)"k3y", 3, 5, masked);
  /* The precision stops printing after 9 bytes, since masked has no terminator. */
  printf("%-28s %.9s\n", "unmasked again", (const char *)masked);
  lx_derive_session_key(1234567, 7654321, key);
  print_hex("session key 1234567*7654321", key, sizeof key);

  fusion_demo();

  /* RTLD_NOW makes unresolved functions fail here and not at a later call. RTLD_LOCAL keeps
     kestrane's symbols, named like those of the linked library, out of the global scope; they are
     reached through this handle. */
  kestrane = dlopen(kestrane_path, RTLD_NOW | RTLD_LOCAL);
  if (kestrane == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", kestrane_path, dlerror());
    return 1;
  }
  *(void **)&k_crc8 = dlsym(kestrane, "lx_crc8");
  *(void **)&k_crc16 = dlsym(kestrane, "lx_crc16_ccitt");
  *(void **)&k_session = dlsym(kestrane, "lx_derive_session_key");
  /* The pointers are checked together before the first call, because dlsym gives null for a
     missing symbol. */
  if (!k_crc8 || !k_crc16 || !k_session) return 1;
  printf("\n== kestrane (same results) ==\n");
  printf("  CRC-8   poly 07   init 00   %02x\n", k_crc8(sample, 9, 0x07, 0x00));
  printf("  CRC-16  poly 1021 init ffff %04x\n", k_crc16(sample, 9, 0x1021, 0xFFFF));
  /* The two numbers are swapped compared with the first derivation, so equal key lines show that
     their order does not matter. */
  k_session(7654321, 1234567, key);
  print_hex("session key 7654321*1234567", key, sizeof key);
  /* This symbol is only looked up and reported, so its absence is no error. */
  printf("  lx_crc16_ccitt_pub exported: %s\n",
         dlsym(kestrane, "lx_crc16_ccitt_pub") ? "yes" : "no");
  return 0;
}
