// Hexadecimal hash texts: reading them into 64-bit values and counting the
// bits in which two hashes differ.
#ifndef FERROLUNE_PH_HEXHASH_H
#define FERROLUNE_PH_HEXHASH_H

#include <stdint.h>

#include "ph_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads a hash text: an optional leading "0x"/"0X", then hexadecimal digits up
// to the first character that is not one. More than 16 digits keep the last
// 16. A null pointer or a text without a leading digit reads as 0.
PH_EXPORT uint64_t hatol(const char* text);

// Number of differing bits (0..64) of the values hatol reads from the texts.
PH_EXPORT int ph_hamming_distance(const char* textA, const char* textB);

// Number of differing bits (0..64) of two 64-bit hashes.
PH_EXPORT int ph_hamming_distance_64bit(uint64_t hashA, uint64_t hashB);

#ifdef __cplusplus
}
#endif

#endif
