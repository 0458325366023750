// Marks the functions that leave the shared objects. Everything else is
// hidden: the targets build with -fvisibility=hidden and a version script.
#ifndef LX_ABI_EXPORT_H
#define LX_ABI_EXPORT_H

#define LX_EXPORT extern "C" __attribute__((visibility("default")))

#endif
