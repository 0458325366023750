/* A C host of both fusion interfaces. It sends a few readings from one
 * fusion state to another, first with the handle API (the host builds the
 * binary records and carries the frames), then with the JSON API (the
 * library keeps the state in numbered contexts and makes whole packets).
 * Exits with 1 when a reading does not arrive as it was sent. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include "lumbravexion_tessel.h"

#define AID 17

/* Readings from source 17 in the form "device.state.TIME|sensor>state.unit:
 * value|": TIME is a 48-bit millisecond timestamp in base64url, values are
 * base-62 ten-thousandths (Vuw is 22.1). `t` is the temperature as the JSON
 * reply writes it. */
static const struct {
  const char *text;
  const char *t;
} READINGS[] = {
    {"17;room1.ok.AZ3xQAAA|T>ok.C:Vuw|H>ok.pct:1IEU|", "22.1"},
    {"17;room1.ok.AZ3xQBAA|T>ok.C:Vuw|H>ok.pct:1IEU|", "22.1"},
    {"17;room1.ok.AZ3xQCAA|T>ok.C:WgU|H>ok.pct:1IEU|", "22.4"},
    {"17;room1.ok.AZ3xQDAA|T>ok.C:WgU|H>ok.pct:1NRu|CO2>ok.ppm:pG5G|", "22.4"},
    {"17;room1.ok.AZ3xQEAA|T>ok.C:Wx2|H>ok.pct:1NRu|CO2>ok.ppm:pNTy|", "22.5"},
};
#define READING_COUNT (sizeof READINGS / sizeof READINGS[0])

static int failures;

static void check(int ok, const char *what, const char *reading) {
  if (!ok) {
    fprintf(stderr, "MISMATCH: %s for %s\n", what, reading);
    failures++;
  }
}

static uint32_t get_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint8_t *put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
  return p + 4;
}

/* From a decomposed reading (token length, signature length, value count,
 * token, signature, values) copies what apply and seed records share:
 * signature (length + bytes), value count, values (length + bytes each). */
static uint8_t *put_signature_and_values(uint8_t *o, const uint8_t *rec) {
  uint32_t ts_len = get_be32(rec), sig_len = get_be32(rec + 4), count = get_be32(rec + 8);
  const uint8_t *p = rec + 12 + ts_len + sig_len;
  uint32_t i;
  o = put_be32(o, sig_len);
  memcpy(o, rec + 12 + ts_len, sig_len);
  o = put_be32(o + sig_len, count);
  for (i = 0; i < count; i++) {
    uint32_t len = 4 + get_be32(p);
    memcpy(o, p, len);
    o += len;
    p += len;
  }
  return o;
}

static void handle_api(void) {
  uint64_t sender = lx_fusion_state_create_v1(), receiver = lx_fusion_state_create_v1();
  uint8_t rec[512], msg[512], frame[512];
  char text[512];
  size_t i;

  printf("== handle API: state %llu sends to state %llu\n", (unsigned long long)sender,
         (unsigned long long)receiver);
  for (i = 0; i < READING_COUNT; i++) {
    const char *reading = READINGS[i].text;
    const char *want = strchr(reading, ';') + 1; /* the rebuilt text has no aid */
    uint32_t tid, ts_len, payload_len;
    uint8_t *p;
    int32_t n = lx_auto_decompose_input((const uint8_t *)reading, strlen(reading), rec,
                                        sizeof rec);
    check(n > 0, "lx_auto_decompose_input", reading);
    if (n <= 0) continue;
    ts_len = get_be32(rec);

    /* Sender. Apply record: aid, force_full, signature and values. */
    p = put_be32(msg, AID);
    *p++ = 0;
    p = put_signature_and_values(p, rec);
    n = lx_fusion_state_apply_v1(sender, msg, (size_t)(p - msg), frame, sizeof frame);
    check(n > 0, "lx_fusion_state_apply_v1", reading);
    if (n <= 0) continue;
    tid = get_be32(frame + 1);
    payload_len = get_be32(frame + 6);

    if (frame[0] == 63) {
      /* A full frame: the receiver learns the reading as template `tid`.
       * Seed record: aid, template count, then tid, signature and values. */
      p = put_be32(msg, AID);
      p = put_be32(p, 1);
      p = put_be32(p, tid);
      p = put_signature_and_values(p, rec);
      check(lx_fusion_state_seed_v1(receiver, msg, (size_t)(p - msg)) == 1,
            "lx_fusion_state_seed_v1", reading);
      printf("%-34.34s... full frame, receiver learns template %u\n", want, tid);
      continue;
    }
    /* A heartbeat or difference. Receive record: aid, cmd, tid, token,
     * payload; the reply is the rebuilt reading. */
    p = put_be32(msg, AID);
    *p++ = frame[0];
    p = put_be32(p, tid);
    p = put_be32(p, ts_len);
    memcpy(p, rec + 12, ts_len);
    p = put_be32(p + ts_len, payload_len);
    memcpy(p, frame + 10, payload_len);
    p += payload_len;
    n = lx_fusion_state_receive_apply_v1(receiver, msg, (size_t)(p - msg), (uint8_t *)text,
                                         sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    check(n > 0 && strcmp(text, want) == 0, "rebuilt reading", reading);
    printf("%-34.34s... %s, %d-byte frame, rebuilt %s\n", want,
           frame[0] == 127 ? "heartbeat" : "difference", 10 + (int)payload_len,
           strcmp(text, want) == 0 ? "exactly" : "WRONG");
  }
  lx_fusion_state_free_v1(sender);
  lx_fusion_state_free_v1(receiver);
}

static void base64(const uint8_t *in, size_t n, char *out) {
  static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i;
  for (i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < n) v |= in[i + 2];
    *out++ = A[v >> 18];
    *out++ = A[(v >> 12) & 63];
    *out++ = i + 1 < n ? A[(v >> 6) & 63] : '=';
    *out++ = i + 2 < n ? A[v & 63] : '=';
  }
  *out = '\0';
}

static void json_api(void) {
  char request[1024], b64[700], reply[2048], want[64];
  uint8_t packet[512];
  size_t i;

  printf("\n== JSON API: context 11 sends to context 12\n");
  for (i = 0; i < READING_COUNT; i++) {
    const char *reading = READINGS[i].text;
    int32_t len, n;
    snprintf(request, sizeof request, "{\"ctx_id\":11,\"raw_input\":\"%s\"}", reading);
    len = lx_fusion_run_json_v1((const uint8_t *)request, strlen(request), packet,
                                sizeof packet);
    check(len > 0 && packet[0] != '{', "lx_fusion_run_json_v1", reading);
    if (len <= 0 || packet[0] == '{') continue; /* a JSON error instead of a packet */

    base64(packet, (size_t)len, b64);
    snprintf(request, sizeof request, "{\"ctx_id\":12,\"packet_b64\":\"%s\"}", b64);
    n = lx_fusion_decompress_json_v1((const uint8_t *)request, strlen(request),
                                     (uint8_t *)reply, sizeof reply - 1);
    reply[n > 0 ? n : 0] = '\0';
    snprintf(want, sizeof want, "\"s1_v\":%s,", READINGS[i].t);
    check(strstr(reply, "\"crc16_ok\":true") && strstr(reply, "\"id\":\"room1\"") &&
              strstr(reply, want) && !strstr(reply, "\"error\""),
          "decompressed fact", reading);
    printf("%d-byte packet -> %s\n", (int)len, reply);
  }
}

int main(void) {
  handle_api();
  json_api();
  if (failures != 0) {
    fprintf(stderr, "%d mismatches\n", failures);
    return 1;
  }
  printf("\nevery reading arrived as sent\n");
  return 0;
}
