// The image's own memory routines (memory.S). The image links no library:
// compiled code calls these for copies and fills it generates, and the
// report calls memcmp by name to compare GUIDs.
#pragma once

#include "../firmware/uefi.h"

extern "C" {
__attribute__((visibility("hidden"))) int memcmp(const void *a, const void *b, UINTN n);
__attribute__((visibility("hidden"))) void *memmove(void *dst, const void *src, UINTN n);
__attribute__((visibility("hidden"))) void *memcpy(void *dst, const void *src, UINTN n);
__attribute__((visibility("hidden"))) void *memset(void *dst, int value, UINTN n);
}
