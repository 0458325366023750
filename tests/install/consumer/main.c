/* Links lumbravexion_tessel the way an outside host does. */
#include <stdio.h>

#include "lumbravexion_tessel.h"

int main(void) {
  static const uint8_t check[] = "123456789";
  char version[26];
  if (lx_tessel_version(version, sizeof version) != 1) return 1;
  printf("version %s\n", version);
  printf("crc16 %04x\n", lx_crc16_ccitt(check, 9, 0x1021, 0xFFFF));
  printf("crc8 %02x\n", lx_crc8(check, 9, 0x07, 0x00));
  return 0;
}
