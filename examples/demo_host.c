/* The main demonstration host: links lumbravexion_tessel, loads kestrane at
 * run time, and shows what the two libraries offer for sample inputs. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "lumbravexion_tessel.h"

typedef uint8_t (*crc8_fn)(const uint8_t *, size_t, uint16_t, uint8_t);
typedef uint16_t (*crc16_fn)(const uint8_t *, size_t, uint16_t, uint16_t);
typedef void (*session_fn)(uint64_t, uint64_t, uint8_t *);

static void print_hex(const char *label, const uint8_t *p, size_t n) {
  size_t i;
  printf("%-28s ", label);
  for (i = 0; i < n; i++) printf("%02x", p[i]);
  printf("\n");
}

int main(int argc, char **argv) {
  static const uint8_t sample[] = "123456789";
  static const int64_t numbers[] = {0, 61, 62, 1000000, -62, INT64_MAX, INT64_MIN};
  static const uint8_t cmds[] = {63, 64, 127, 128, 170, 171, 0x10};
  const char *kestrane_path = argc > 1 ? argv[1] : "libkestrane.so";
  char text[32];
  uint8_t buf[128], masked[16], key[32];
  int32_t n;
  size_t i;
  void *kestrane;
  crc8_fn k_crc8;
  crc16_fn k_crc16;
  session_fn k_session;

  if (lx_tessel_version(text, sizeof text) != 1) return 1;
  printf("== lumbravexion_tessel ==\nversion                      %s\n", text);

  n = lx_standardize_json_v1(NULL, 0, buf, sizeof buf);
  printf("lx_standardize_json_v1       %.*s\n", (int)n, (const char *)buf);
  n = lx_transporter_send_v1(NULL, 0, buf, sizeof buf);
  printf("lx_transporter_send_v1       %.*s\n", (int)n, (const char *)buf);
  printf("buffer probe (out = NULL)    %" PRId32 "\n", lx_handshake_negotiate_v1(NULL, 0, NULL, 0));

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
  for (i = 0; i < sizeof cmds; i++) {
    printf("  %3u: %u %3u %3u\n", cmds[i], lx_cmd_is_data(cmds[i]),
           lx_cmd_normalize_data(cmds[i]), lx_cmd_secure_variant(cmds[i]));
  }

  printf("\n");
  lx_xor_payload(sample, 9, (const uint8_t *)"k3y", 3, 5, masked);
  print_hex("masked sample (key k3y, 5)", masked, 9);
  lx_xor_payload(masked, 9, (const uint8_t *)"k3y", 3, 5, masked);
  printf("%-28s %.9s\n", "unmasked again", (const char *)masked);
  lx_derive_session_key(1234567, 7654321, key);
  print_hex("session key 1234567*7654321", key, sizeof key);

  kestrane = dlopen(kestrane_path, RTLD_NOW | RTLD_LOCAL);
  if (kestrane == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", kestrane_path, dlerror());
    return 1;
  }
  *(void **)&k_crc8 = dlsym(kestrane, "lx_crc8");
  *(void **)&k_crc16 = dlsym(kestrane, "lx_crc16_ccitt");
  *(void **)&k_session = dlsym(kestrane, "lx_derive_session_key");
  if (!k_crc8 || !k_crc16 || !k_session) return 1;
  printf("\n== kestrane (same results) ==\n");
  printf("  CRC-8   poly 07   init 00   %02x\n", k_crc8(sample, 9, 0x07, 0x00));
  printf("  CRC-16  poly 1021 init ffff %04x\n", k_crc16(sample, 9, 0x1021, 0xFFFF));
  k_session(7654321, 1234567, key);
  print_hex("session key 7654321*1234567", key, sizeof key);
  printf("  lx_crc16_ccitt_pub exported: %s\n",
         dlsym(kestrane, "lx_crc16_ccitt_pub") ? "yes" : "no");
  return 0;
}
