// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it): the
// checksum of every table of an archive's files. Plain C++; on x86 CPUs
// with SSE 4.2 the processor's crc32 instruction computes the same value.
#ifndef FERROLUNE_CORE_ARCHIVE_CRC32C_H
#define FERROLUNE_CORE_ARCHIVE_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace ferrolune {
namespace archive {

// The checksum of data[0..n) continued from `crc` (0 to start): crc32c(b,
// crc32c(a)) is the checksum of a followed by b.
uint32_t crc32c(const void* data, size_t n, uint32_t crc = 0);

// The same by the table method alone (for the tests).
uint32_t crc32c_portable(const void* data, size_t n, uint32_t crc = 0);

}  // namespace archive
}  // namespace ferrolune

#endif
