/* A plain C host: includes both public headers, loads both libraries with
 * RTLD_NOW (no symbol may be left unresolved without a Python interpreter)
 * and checks a few results from each. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kestrane.h"
#include "lumbravexion_tessel.h"

/* Loads two libraries, checks header constants, then looks up and calls functions of each. Lookups
   and checks share one failure counter, which a failed check raises without stopping the run, and
   main turns it into the exit status. Only a library that does not load ends the program early. */
static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

/* dlsym returns an untyped address, so the compiler cannot check these types against the
   libraries: a changed signature must be changed here too. */
typedef uint16_t (*crc16_fn)(const uint8_t *, size_t, uint16_t, uint16_t);
typedef uint8_t (*crc8_fn)(const uint8_t *, size_t, uint16_t, uint8_t);
typedef int32_t (*version_fn)(char *, size_t);
typedef int32_t (*b62_encode_fn)(int64_t, char *, size_t);
typedef void (*session_fn)(uint64_t, uint64_t, uint8_t *);

/* ISO C has no cast from object to function pointer; POSIX guarantees that
 * the representation copy below works. */
#define LOAD(fn, lib, name) load((void **)&(fn), (lib), (name))

static void load(void **slot, void *lib, const char *name) {
  *slot = dlsym(lib, name);
  if (*slot == NULL) {
    fprintf(stderr, "missing symbol %s\n", name);
    failures++;
  }
}

int main(void) {
  static const uint8_t check[] = "123456789";
  void *tessel = dlopen(TESSEL_PATH, RTLD_NOW | RTLD_LOCAL);
  void *kestrane = dlopen(KESTRANE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (tessel == NULL || kestrane == NULL) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }

  /* The limits are plain C constants. */
  CHECK(LX_PACKET_HEADER_LEN(1) == 16 && LX_PACKET_MIN_LEN < LX_PACKET_HEADER_LEN(0));
  CHECK(LX_DIFF_MASK_MAX_LEN * 8 == LX_DIFF_MAX_POSITIONS && LX_PACKET_META_SLOTS == 9);
  CHECK(LX_REPEAT_MAX == 16 && LX_DIFF_VALUE_MAX_LEN == 255);

  {
    version_fn version;
    b62_encode_fn encode;
    crc16_fn crc16;
    crc16_fn crc16_pub;
    char text[32];
    LOAD(version, tessel, "lx_tessel_version");
    LOAD(encode, tessel, "lx_b62_encode_i64");
    LOAD(crc16, tessel, "lx_crc16_ccitt");
    LOAD(crc16_pub, tessel, "lx_crc16_ccitt_pub");
    /* load has already counted a missing symbol; skipping the block avoids a call through a null
       pointer. */
    if (version && encode && crc16 && crc16_pub) {
      CHECK(version(text, sizeof text) == 1);
      CHECK(strcmp(text, "lumbravexion_tessel/1.2.0") == 0);
      /* 1000000 is 4*62^3 + 12*62^2 + 9*62 + 2, and digit 12 is c because letters follow 0 to 9. */
      CHECK(encode(1000000, text, sizeof text) == 1 && strcmp(text, "4c92") == 0);
      /* Length 9 leaves out the string's terminating zero byte. */
      CHECK(crc16(check, 9, 0x1021, 0xFFFF) == 0x29B1);
      CHECK(crc16_pub == crc16);
    }
  }
  {
    crc8_fn crc8;
    crc16_fn crc16;
    session_fn k_session;
    session_fn t_session;
    uint8_t a[32], b[32];
    LOAD(crc8, kestrane, "lx_crc8");
    LOAD(crc16, kestrane, "lx_crc16_ccitt");
    LOAD(k_session, kestrane, "lx_derive_session_key");
    LOAD(t_session, tessel, "lx_derive_session_key");
    if (crc8 && crc16 && k_session && t_session) {
      CHECK(crc8(check, 9, 0x07, 0x00) == 0xF4);
      CHECK(crc16(check, 9, 0x1021, 0x0000) == 0x31C3);
      /* Swapped arguments and different libraries must still give the same 32 bytes. */
      k_session(6, 7, a);
      t_session(7, 6, b);
      CHECK(memcmp(a, b, sizeof a) == 0);
    }
    /* dlsym on a handle searches the library and its dependencies, so none of them may export
       these names. */
    CHECK(dlsym(kestrane, "lx_crc16_ccitt_pub") == NULL);
    CHECK(dlsym(kestrane, "lx_b62_encode_i64") == NULL);
  }
  if (failures == 0) puts("c host: all checks passed");
  /* An exit status keeps only its low 8 bits, so a raw count of 256 would read as success. */
  return failures == 0 ? 0 : 1;
}
