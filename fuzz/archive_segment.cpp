// The archive's segment reader on fuzzed bytes: a file is refused
// (ArchiveError) or read, and then every member, name and index entry can
// be read and searched without a read out of bounds (AddressSanitizer) or
// undefined behaviour, whatever the bytes hold; the checksums are
// compared too. The index's answers are checked against a scan of the
// file's own dct table wherever the file is consistent (its checksums
// match).
//
// The header's own checksum is recomputed first, so that every field of
// the header reaches the checks of the structure.
//
// Input: the bytes of a segment file (seeds: fuzz/seeds/archive_segment,
// files written by the archive), the last 9 bytes, when there are more
// than the header, also taken as a query code and a radius.
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/archive/archive_search.h"
#include "core/archive/crc32c.h"
#include "core/archive/segment.h"
#include "core/search/search.h"

using namespace ferrolune;
using namespace ferrolune::archive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Aligned as a mapped file is.
  std::vector<uint64_t> buf((size + 7) / 8 + 1);
  std::memcpy(buf.data(), data, size);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buf.data());
  // The header's checksum made right, so that the fuzzer reaches the checks
  // of the structure itself (memory safety never rests on a checksum).
  if (size >= sizeof(SegmentHeader)) {
    const uint32_t crc = crc32c(bytes, offsetof(SegmentHeader, crc));
    std::memcpy(bytes + offsetof(SegmentHeader, crc), &crc, 4);
  }
  try {
    Segment seg(bytes, size);
    const bool consistent = seg.verify().empty();
    const PackedSet& s = seg.set();
    uint64_t sum = 0;
    for (int64_t i = 0; i < s.n; ++i) {
      sum += s.dct_value(i);
      for (const ByteColumn* c : {&s.mw, &s.rd, &s.hstrada}) {
        const unsigned char* p = c->at(i);
        for (int k = 0; k < c->length(i); ++k) sum += p[k];
      }
      const char* name;
      int len;
      if (seg.name(i, &name, &len))
        for (int k = 0; k < len; ++k) sum += static_cast<unsigned char>(name[k]);
    }
    uint64_t q = 0;
    int r = 4;
    if (size >= 9) {
      std::memcpy(&q, data + size - 9, 8);
      r = data[size - 1] % 65;
    }
    // A query set of one member (the code q; its bytes are member 0's, or
    // none).
    std::vector<unsigned char> qd(8);
    for (int k = 0; k < 8; ++k) qd[k] = static_cast<unsigned char>(q >> (8 * k));
    std::vector<int64_t> zero = {0, 0};
    PackedSet qs;
    qs.n = 1;
    qs.dct = qd.data();
    static const unsigned char none[1] = {0};
    qs.mw = qs.rd = qs.hstrada = ByteColumn{none, zero.data()};
    // The segment's kept index, when its layout is one the search reads.
    search::DctIndex kept;
    search::View arch, query(qs);
    arch.add(s, nullptr, borrow_index(seg, kept) ? &kept : nullptr);
    for (auto method : {search::Method::kIndex, search::Method::kScan}) {
      search::JoinSpec j;
      j.xs = &query;
      j.ys = &arch;
      j.row_to = 1;
      j.limits.set(kDct, r);
      j.method = method;
      search::JoinResult out;
      search::join(j, search::Poller{}, out);
      static std::vector<search::Pair> first;
      if (method == search::Method::kIndex) {
        first = out.pairs;
      } else if (consistent && first.size() != out.pairs.size()) {
        __builtin_trap();  // the index disagrees with the scan on a sound file
      }
      search::JoinSpec self = j;
      self.xs = &arch;
      self.ys = nullptr;
      self.row_to = arch.size();
      self.limits.set(kMw, 0.5);
      search::join(self, search::Poller{}, out);
    }
    search::KnnSpec k;
    k.xs = &query;
    k.ys = &arch;
    k.row_to = 1;
    k.k = 3;
    KnnResult kr;
    archive::knn(k, search::Poller{}, kr);
    if (sum == 1) return 1;  // keeps the reads
  } catch (const ArchiveError&) {
  }
  return 0;
}
