/* End to end over real data: every row of the bundled room-occupancy
 * recording becomes seven standardized facts (one per sensor node), a
 * compressor and the batch call turn them into fusion packets, and a
 * receiving context decompresses every packet back into JSON, which is
 * checked against the facts. Prints the first row in detail, then what
 * travelled compared with the facts. */
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumbravexion_tessel.h"

#define NODES 7
#define MAX_COLS 24
/* Sender and receiver share one process, so different context ids keep their states apart. */
#define SENDER_CTX 1001
#define RECEIVER_CTX 1002

/* A growing byte buffer. A zeroed one is valid and empty, setting len to 0 reuses the memory, and
   the owner frees p. */
typedef struct {
  uint8_t *p;
  size_t len, cap;
} Buf;

static void put(Buf *b, const void *data, size_t n) {
  /* Doubling keeps repeated small appends cheap: the first 4-byte put allocates 4 * 2 + 64 = 72
     bytes. Failure aborts, so callers have nothing to check. */
  if (b->len + n > b->cap) {
    b->cap = (b->len + n) * 2 + 64;
    b->p = realloc(b->p, b->cap);
    if (b->p == NULL) abort();
  }
  memcpy(b->p + b->len, data, n);
  b->len += n;
}

static void put_u32(Buf *b, uint32_t v) {
  uint8_t x[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  put(b, x, 4);
}

static void put_u64(Buf *b, uint64_t v) {
  /* High half first, which keeps the whole number big-endian whatever the host's byte order. */
  put_u32(b, (uint32_t)(v >> 32));
  put_u32(b, (uint32_t)v);
}

static void put_f64(Buf *b, double d) {
  uint64_t v;
  /* Copying the bytes gives the double's bit pattern without breaking the aliasing rules. */
  memcpy(&v, &d, sizeof v);
  put_u64(b, v);
}

static void put_text(Buf *b, const char *s) {
  /* The length stands in for a terminator: "ok" becomes 00 00 00 02 6f 6b. */
  put_u32(b, (uint32_t)strlen(s));
  put(b, s, strlen(s));
}

static uint32_t get_u32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* out needs four characters for every three bytes begun, plus a terminator; the 4096 bytes main
   allocates hold packets of up to 3069 bytes. */
static void base64(const uint8_t *in, size_t n, char *out) {
  static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i;
  /* Written as i + 2 < n because n - 2 would wrap around for an n below 2. */
  for (i = 0; i + 2 < n; i += 3) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
    *out++ = A[v >> 18], *out++ = A[(v >> 12) & 63], *out++ = A[(v >> 6) & 63], *out++ = A[v & 63];
  }
  /* One byte left over gives two characters and "==", two bytes give three characters and "=". */
  if (n - i == 1) {
    uint32_t v = (uint32_t)in[i] << 16;
    *out++ = A[v >> 18], *out++ = A[(v >> 12) & 63], *out++ = '=', *out++ = '=';
  } else if (n - i == 2) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8);
    *out++ = A[v >> 18], *out++ = A[(v >> 12) & 63], *out++ = A[(v >> 6) & 63], *out++ = '=';
  }
  *out = '\0';
}

/* Days since 1970-01-01 of a proleptic Gregorian date. */
static int64_t days_from_civil(int64_t y, int m, int d) {
  int64_t era, yoe, doy, doe;
  /* Years are counted from March, so that a leap day falls at the end; January 1970 belongs to
     year 1969. */
  y -= m <= 2;
  /* C division truncates toward zero, so negative years are shifted first to round down to their
     400-year era. */
  era = (y >= 0 ? y : y - 399) / 400;
  yoe = y - era * 400;
  doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  /* An era has 146097 days. For 1970-01-01, era 4 and day 135080 give 584388 + 135080 - 719468 =
     0. */
  return era * 146097 + doe - 719468;
}

/* Which CSV column each node's sensors come from. */
static const struct {
  /* Columns count from 0, where 0 is the date and 1 the time. The order of a node's rows matters:
     its k-th sensor is compared with the reply's "s<k>_v". */
  int node;
  const char *sensor;
  int column;
  const char *unit;
} SENSORS[] = {
    {1, "temp", 2, "C"},  {1, "light", 6, "lx"},  {1, "sound", 10, "V"},
    {2, "temp", 3, "C"},  {2, "light", 7, "lx"},  {2, "sound", 11, "V"},
    {3, "temp", 4, "C"},  {3, "light", 8, "lx"},  {3, "sound", 12, "V"},
    {4, "temp", 5, "C"},  {4, "light", 9, "lx"},  {4, "sound", 13, "V"},
    {5, "co2", 14, "ppm"}, {5, "co2_slope", 15, "ppm/sample"},
    {6, "pir", 16, "bool"}, {7, "pir", 17, "bool"},
};
#define SENSOR_COUNT (sizeof SENSORS / sizeof SENSORS[0])

/* Rebuilds fact from scratch and leaves the node's numbers in values, with their count in n, for
   the later comparison. A node may have at most 4 sensors, the room main gives each one. */
static void build_fact(Buf *fact, int node, double ts_ms, char **cols, double *values, int *n) {
  size_t i;
  char id[8];
  snprintf(id, sizeof id, "S%d", node);
  fact->len = 0;
  put_text(fact, id);
  put_text(fact, "ok");
  put_f64(fact, ts_ms);
  *n = 0;
  /* The record states the sensor count before the sensors, so they are counted in a pass of their
     own. */
  for (i = 0; i < SENSOR_COUNT; i++) {
    if (SENSORS[i].node == node) (*n)++;
  }
  put_u32(fact, (uint32_t)*n);
  *n = 0;
  for (i = 0; i < SENSOR_COUNT; i++) {
    if (SENSORS[i].node != node) continue;
    values[*n] = strtod(cols[SENSORS[i].column], NULL);
    (*n)++;
    put_text(fact, SENSORS[i].sensor);
    put_text(fact, "ok");
    put_f64(fact, strtod(cols[SENSORS[i].column], NULL));
    put_text(fact, SENSORS[i].unit);
  }
  put_u32(fact, 0xFFFFFFFFu); /* no geohash, url or message */
  put_u32(fact, 0xFFFFFFFFu);
  put_u32(fact, 0xFFFFFFFFu);
}

static uint64_t make_compressor(void) {
  /* The unit "ppm/sample" has no entry of its own; its two parts do. */
  static const char *units[][2] = {{"C", "C"},     {"lx", "L"},     {"V", "V"},
                                   {"ppm", "P"},   {"sample", "s"}, {"bool", "B"}};
  Buf b = {0};
  size_t i;
  uint64_t h;
  uint8_t flag = 0;
  put_u32(&b, 4); /* four decimal places */
  put(&b, &flag, 1);
  put_u32(&b, sizeof units / sizeof units[0]);
  for (i = 0; i < sizeof units / sizeof units[0]; i++) {
    put_text(&b, units[i][0]);
    put_text(&b, units[i][1]);
  }
  put_u32(&b, 1);
  put_text(&b, "ok");
  put_text(&b, "K");
  h = lx_compressor_create_v1(b.p, b.len);
  free(b.p);
  return h;
}

/* The decoded value of sensor k (1-based) in a reply, or NAN. */
static double reply_value(const char *json, int k) {
  char key[16];
  const char *at;
  /* The closing quote and colon belong to the key, so that looking for s1 cannot find s10. */
  snprintf(key, sizeof key, "\"s%d_v\":", k);
  at = strstr(json, key);
  return at ? strtod(at + strlen(key), NULL) : NAN;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "examples/data/room-occupancy.csv";
  FILE *f = fopen(path, "r");
  char line[1024], *cols[MAX_COLS];
  Buf fact = {0}, req = {0};
  uint8_t *reply = malloc(1 << 16);
  char *b64 = malloc(1 << 12), *json = malloc(1 << 16), *dreq = malloc(1 << 13);
  uint64_t compressor = make_compressor();
  /* The index is the packet kind: 0 full, 1 difference, 2 heartbeat. */
  unsigned long rows = 0, facts = 0, mismatches = 0, kinds[3] = {0}, kind_bytes[3] = {0};
  unsigned long fact_bytes = 0, wire_bytes = 0, json_bytes = 0;
  double values[NODES][4];
  int counts[NODES];

  if (f == NULL || compressor == 0 || !reply || !b64 || !json || !dreq) {
    fprintf(stderr, "cannot start (data file %s)\n", path);
    return 1;
  }
  if (fgets(line, sizeof line, f) == NULL) return 1; /* header */
  while (fgets(line, sizeof line, f) != NULL) {
    int ncol = 0, node, y, mo, d, hh, mi, ss;
    /* strtok cuts line in place and cols point into it, so they are valid only until the next
       fgets. */
    char *p = strtok(line, ",\r\n");
    double ts_ms;
    int32_t r;
    uint32_t off;
    while (p != NULL && ncol < MAX_COLS) cols[ncol++] = p, p = strtok(NULL, ",\r\n");
    /* The sensor table reads up to column 17, so a row needs 18 fields; shorter rows and those
       without a readable date and time are skipped and not counted. */
    if (ncol < 18 || sscanf(cols[0], "%d/%d/%d", &y, &mo, &d) != 3 ||
        sscanf(cols[1], "%d:%d:%d", &hh, &mi, &ss) != 3) {
      continue;
    }
    /* No time zone is applied. One second into 1970-01-02 gives (86400 + 1) * 1000 = 86401000. */
    ts_ms = ((double)days_from_civil(y, mo, d) * 86400.0 + hh * 3600 + mi * 60 + ss) * 1000.0;

    /* One batch per row: the seven nodes are sources 1 to 7. */
    req.len = 0;
    put_u64(&req, compressor);
    put_u64(&req, SENDER_CTX);
    put_u32(&req, NODES);
    /* Root length 0: the request names no directory, and the items follow right after this 24-byte
       header. */
    put_u32(&req, 0);
    for (node = 1; node <= NODES; node++) {
      uint8_t force = 0;
      build_fact(&fact, node, ts_ms, cols, values[node - 1], &counts[node - 1]);
      fact_bytes += fact.len;
      put_u32(&req, (uint32_t)node);
      put(&req, &force, 1);
      put_u32(&req, (uint32_t)fact.len);
      /* The fact is copied into the request, which frees the buffer for the next node. */
      put(&req, fact.p, fact.len);
    }
    r = lx_pipeline_batch_v1(req.p, req.len, reply, 1 << 16);
    if (r <= 0) return 1;

    /* The reply repeats the item count in its first 4 bytes, then holds one length and packet per
       item in request order, so node tells whose packet this is. */
    for (off = 4, node = 1; node <= NODES; node++) {
      uint32_t plen = get_u32(reply + off);
      const uint8_t *pkt = reply + off + 4;
      int kind = pkt[0] == 63 ? 0 : pkt[0] == 170 ? 1 : 2, k, jr;
      /* Moves past the length and the packet: from 4, a 50-byte packet leads to 58. */
      off += 4 + plen;
      facts++;
      /* Counts the bare packet, without its length field or the growth from base64. */
      wire_bytes += plen;
      kinds[kind]++;
      kind_bytes[kind] += plen;
      base64(pkt, plen, b64);
      snprintf(dreq, 1 << 13, "{\"ctx_id\":%d,\"packet_b64\":\"%s\"}", RECEIVER_CTX, b64);
      jr = lx_fusion_decompress_json_v1((const uint8_t *)dreq, strlen(dreq), (uint8_t *)json,
                                        (1 << 16) - 1);
      if (jr <= 0) return 1;
      json[jr] = '\0';
      json_bytes += (unsigned long)jr;
      for (k = 0; k < counts[node - 1]; k++) {
        /* The compressor keeps four decimals, so the original is rounded the same way: 0.76923 is
           expected back as 0.7692. */
        double want = round(values[node - 1][k] * 10000.0) / 10000.0;
        if (fabs(reply_value(json, k + 1) - want) > 1e-9) mismatches++;
      }
      /* Only the first two rows are shown in detail, with at most 24 bytes of each packet. */
      if (rows < 2) {
        uint32_t i;
        printf("%s S%d: %s packet, %u bytes:", rows == 0 ? "row 1" : "row 2",
               node, kind == 0 ? "full" : kind == 1 ? "difference" : "heartbeat", plen);
        for (i = 0; i < plen && i < 24; i++) printf(" %02x", pkt[i]);
        printf("%s\n  -> %s\n", plen > 24 ? " ..." : "", json);
      }
    }
    rows++;
  }
  fclose(f);

  printf("\n%lu rows, %lu facts from 7 nodes; every decompressed value %s\n", rows, facts,
         mismatches == 0 ? "matches its fact" : "checked");
  if (mismatches != 0) {
    fprintf(stderr, "%lu values did not survive the round trip\n", mismatches);
    return 1;
  }
  printf("  full packets       %7lu  %9lu bytes\n", kinds[0], kind_bytes[0]);
  printf("  difference packets %7lu  %9lu bytes\n", kinds[1], kind_bytes[1]);
  printf("  heartbeats         %7lu  %9lu bytes\n", kinds[2], kind_bytes[2]);
  printf("  on the wire        %7lu  %9lu bytes (%.1f per fact)\n", facts, wire_bytes,
         (double)wire_bytes / (double)facts);
  printf("  fact records                %9lu bytes (%.1fx the wire)\n", fact_bytes,
         (double)fact_bytes / (double)wire_bytes);
  printf("  decompressed JSON           %9lu bytes (%.1fx the wire)\n", json_bytes,
         (double)json_bytes / (double)wire_bytes);
  /* Each batch request names this handle, so it is released only after the last one. */
  lx_compressor_free_v1(compressor);
  free(fact.p);
  free(req.p);
  free(reply);
  free(b64);
  free(json);
  free(dreq);
  return 0;
}
