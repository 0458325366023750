// Everything the primitives shared with kestrane take from the C library.
// kestrane links libc only, so these sources use nothing else: no libstdc++
// symbols, no libm, no unwinder.
#ifndef LX_WIRE_KESTRANE_DEPS_H
#define LX_WIRE_KESTRANE_DEPS_H

#include <stdio.h>
#include <string.h>

#define LX_MEMCPY(d, s, n) memcpy((d), (s), (n))
#define LX_MEMSET(d, v, n) memset((d), (v), (n))
#define LX_SNPRINTF snprintf

#endif
