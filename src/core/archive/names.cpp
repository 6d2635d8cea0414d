/*
 * Builds, opens and searches a segment's sorted table of name hashes. write_names() hashes the
 * segment's names, sorts each pass with sort_by_hash() and appends it to two parallel tables,
 * hashes then members, with the header written last. NamesFile maps such a file and checks it
 * fully before handing out pointers to the tables. match_names() then walks those tables alongside
 * a batch that must be sorted the same way. Writer and lookups must agree on name_hash(), since
 * its values are stored on disk.
 */
#include "core/archive/names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/archive/crc32c.h"
#include "core/archive/files.h"
#include "core/packed_set.h"

namespace ferrolune {
namespace archive {

namespace {

const char kNamesMagic[8] = {'F', 'L', 'R', 'N', 'A', 'M', '\r', '\n'};

// Written byte by byte, so the file is little-endian whatever the host; load32() is the inverse.
void store32(unsigned char* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
uint32_t load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

[[noreturn]] void damaged(const std::string& what, const std::string& why) {
  throw ArchiveError(ErrorKind::kDamaged, what + " is damaged: " + why);
}

void check_poll(const Poll& poll) {
  if (poll.stop()) throw ArchiveError(ErrorKind::kInterrupted, "interrupted");
}

// The pass (of `passes`) that hash h belongs to: the passes cut the hashes'
// range into equal parts, so that each writes one stretch of the sorted
// tables.
uint64_t pass_of(uint64_t h, uint64_t passes) {
  // The 128-bit product cannot overflow, and the result is below `passes` and never falls as h
  // rises. With 4 passes, a hash of 0xC000000000000000 gives 3.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(h) * passes) >> 64);
}

}  // namespace

// One counting pass scatters the pairs into buckets by their top bits, then each bucket is sorted
// by itself. Lower buckets hold lower hashes, so the buckets end to end are in full order, with
// equal hashes ordered by member.
template <class Member>
void sort_by_hash(std::vector<std::pair<uint64_t, Member>>& v, const Poll& poll) {
  const size_t n = v.size();
  check_poll(poll);
  if (n < 4096) {
    std::sort(v.begin(), v.end());
    return;
  }
  int bits = 1;
  while (bits < 24 && (size_t{1} << (bits + 3)) < n) ++bits;
  const int shift = 64 - bits;
  std::vector<size_t> start((size_t{1} << bits) + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0) check_poll(poll);
    // Counted one slot up, so that the running sum below turns start[b] into the first position of
    // bucket b and start[b + 1] into its end.
    ++start[(v[i].first >> shift) + 1];
  }
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<std::pair<uint64_t, Member>> out(n);
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0) check_poll(poll);
    out[next[v[i].first >> shift]++] = v[i];
  }
  for (size_t b = 0, done = 0; b + 1 < start.size(); ++b) {
    const size_t k = start[b + 1] - start[b];
    if (k > 1)
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[b]),
                out.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
    done += k;
    // Buckets are tiny, so the poll is asked by pairs sorted, not by bucket.
    if (done >= 0x10000) {
      check_poll(poll);
      done = 0;
    }
  }
  // v is only replaced here, which is why an interrupt at an earlier poll leaves it untouched.
  v.swap(out);
}
// The template's body is in this source file, so a new Member type needs its own instantiation
// here to link.
template void sort_by_hash(std::vector<std::pair<uint64_t, int64_t>>&, const Poll&);
template void sort_by_hash(std::vector<std::pair<uint64_t, uint32_t>>&, const Poll&);

std::string names_name(uint64_t id) {
  char buf[64];
  // The id is zero-padded to 16 hex digits: 26 gives nam-000000000000001a.fln.
  std::snprintf(buf, sizeof buf, "nam-%016llx.fln", static_cast<unsigned long long>(id));
  return buf;
}

uint64_t name_hash(const char* p, size_t n) {
  // The length goes into the starting state because the last word is padded with zeros: without
  // it, a name and the same name followed by a zero byte could hash alike.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(n) * 0xC2B2AE3D27D4EB4Full);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  for (size_t at = 0; at < n; at += 8) {
    uint64_t w = 0;
    const size_t take = std::min<size_t>(8, n - at);
    for (size_t k = 0; k < take; ++k) w |= static_cast<uint64_t>(b[at + k]) << (8 * k);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

void write_names(WritableFile& file, const Segment& seg, const Poll& poll, int64_t pass,
                 const std::vector<std::pair<uint64_t, int64_t>>* sorted) {
  PacedFile f(file, poll);
  const int64_t n = seg.size();
  const int* lens = seg.name_lengths();
  const unsigned char* bytes = seg.name_bytes();
  uint64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += lens[i] >= 0 ? 1 : 0;
  // Only the number of pairs is compared. Their order and hashes are taken as given, so the caller
  // must pass them sorted.
  if (sorted != nullptr && sorted->size() != count)
    throw ArchiveError(ErrorKind::kArgument, "the names given are not the segment's");
  const uint64_t per = static_cast<uint64_t>(std::max<int64_t>(pass, 1));
  // Rounds up, and makes one pass even with no named member, so an empty table still gets its
  // header. 10 names at 4 a pass take 3 passes.
  const uint64_t passes = sorted != nullptr ? 1 : std::max<uint64_t>(1, (count + per - 1) / per);
  // The members' table starts right after all the hashes: with 3 names, at 48 + 24 = 72, and the
  // file ends at 84.
  const uint64_t members_at = kNamesHead + 8 * count;
  uint32_t crc_hashes = 0, crc_members = 0;
  uint64_t done = 0;
  std::vector<std::pair<uint64_t, uint32_t>> part;
  std::vector<unsigned char> buf;
  constexpr size_t kChunk = size_t{1} << 16;
  for (uint64_t p = 0; p < passes; ++p) {
    part.clear();
    uint64_t at = 0;
    if (sorted != nullptr) {
      part.reserve(sorted->size());
      for (const auto& e : *sorted) part.emplace_back(e.first, static_cast<uint32_t>(e.second));
    }
    for (int64_t i = 0; sorted == nullptr && i < n; ++i) {
      if ((i & 0xFFFF) == 0) check_poll(poll);
      const int len = lens[i];
      if (len < 0) continue;
      const uint64_t h =
          name_hash(reinterpret_cast<const char*>(bytes + at), static_cast<size_t>(len));
      // Names lie end to end, so `at` must move past every named member, including those left to
      // another pass. Unnamed members (length -1) take no bytes.
      at += static_cast<uint64_t>(len);
      if (passes == 1 || pass_of(h, passes) == p) part.emplace_back(h, static_cast<uint32_t>(i));
    }
    check_poll(poll);
    if (sorted == nullptr) sort_by_hash(part, poll);
    check_poll(poll);
    for (size_t from = 0; from < part.size(); from += kChunk) {
      const size_t k = std::min(kChunk, part.size() - from);
      buf.resize(8 * k);
      for (size_t j = 0; j < k; ++j) store_le64(buf.data() + 8 * j, part[from + j].first);
      // Both CRCs carry on across chunks and passes. This works because passes run in ascending
      // hash order, so each table is written front to back.
      crc_hashes = crc32c(buf.data(), buf.size(), crc_hashes);
      f.write_at(kNamesHead + 8 * (done + from), buf.data(), buf.size());
      buf.resize(4 * k);
      for (size_t j = 0; j < k; ++j) store32(buf.data() + 4 * j, part[from + j].second);
      crc_members = crc32c(buf.data(), buf.size(), crc_members);
      f.write_at(members_at + 4 * (done + from), buf.data(), buf.size());
      check_poll(poll);
    }
    done += part.size();
  }
  // The header comes last because it needs both finished CRCs. Bytes 12 to 15 stay zero, and the
  // CRC at 44 covers everything before it.
  unsigned char head[kNamesHead] = {0};
  std::memcpy(head, kNamesMagic, 8);
  store32(head + 8, kNamesVersion);
  store_le64(head + 16, static_cast<uint64_t>(n));
  store_le64(head + 24, count);
  store32(head + 32, seg.header_crc());
  store32(head + 36, crc_hashes);
  store32(head + 40, crc_members);
  store32(head + 44, crc32c(head, 44));
  f.write_at(0, head, sizeof head);
  f.sync();
}

NamesFile::NamesFile(Env& env, const std::string& path, const Segment& seg, const Poll& poll) {
  try {
    file_ = env.map(path);
  } catch (const EnvError& e) {
    if (e.code() == ENOENT) throw ArchiveError(ErrorKind::kMissing, path + " is missing");
    throw ArchiveError(ErrorKind::kIo, e.what());
  }
  const unsigned char* d = file_->data();
  const uint64_t size = file_->size();
  if (size < 12 || std::memcmp(d, kNamesMagic, 8) != 0) damaged(path, "not a names file");
  const uint32_t version = load32(d + 8);
  // Tested before the header's size and checksum, so that a newer format is reported as such and
  // not as damage.
  if (version > kNamesVersion)
    throw ArchiveError(ErrorKind::kFuture,
                       path + " was written by a later version of Ferrolune (names format " +
                           std::to_string(version) + "); this version reads formats up to " +
                           std::to_string(kNamesVersion) + ": update Ferrolune to read it");
  if (version == 0) damaged(path, "format version 0");
  if (size < kNamesHead) damaged(path, "cut short");
  if (load32(d + 44) != crc32c(d, 44)) damaged(path, "header checksum does not match");
  if (load_le64(d + 16) != static_cast<uint64_t>(seg.size()) || load32(d + 32) != seg.header_crc())
    damaged(path, "it is not the names file of " + seg.path());
  count_ = load_le64(d + 24);
  // The count is bounded by the segment's size first, which keeps 12 * count_ from overflowing.
  // Each entry takes 8 bytes of hash and 4 of member.
  if (count_ > static_cast<uint64_t>(seg.size()) || size != kNamesHead + 12 * count_)
    damaged(path, "wrong size (cut short?)");
  // Both pointers lead into the mapping held by file_ and are valid only as long as it is.
  hashes_ = d + kNamesHead;
  members_ = hashes_ + 8 * count_;
  auto crc_of = [&](const unsigned char* p, uint64_t n) {
    constexpr uint64_t kPiece = uint64_t{4} << 20;
    uint32_t crc = 0;
    for (uint64_t at = 0; at < n; at += kPiece) {
      check_poll(poll);
      crc = crc32c(p + at, static_cast<size_t>(std::min(kPiece, n - at)), crc);
    }
    return crc;
  };
  if (crc_of(hashes_, 8 * count_) != load32(d + 36) ||
      crc_of(members_, 4 * count_) != load32(d + 40))
    damaged(path, "checksum does not match");
}

std::vector<std::pair<int64_t, int64_t>> match_names(
    const unsigned char* hashes, const unsigned char* members, uint64_t count,
    const std::vector<std::pair<uint64_t, int64_t>>& batch,
    const std::function<bool(int64_t member, int64_t batch_member)>& same, const Poll& poll) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto hash = [&](uint64_t k) { return load_le64(hashes + 8 * k); };
  uint64_t i = 0;  // the first entry whose hash is at least the batch's last
  // i never moves back, so the batch must be ascending. Once i reaches count, the remaining batch
  // hashes are above every entry and the loop ends.
  for (size_t j = 0; j < batch.size() && i < count; ++j) {
    if ((j & 0xFFFF) == 0) check_poll(poll);
    const uint64_t h = batch[j].first;
    if (hash(i) < h) {
      // Galloping from i, then a bisection: a small batch reads a few
      // entries of a large file, a large one reads it in order.
      uint64_t lo = i, step = 1;
      // From i = 0 with the target at entry 10 of 100, lo goes 1, 3, 7 and the probe at 15 stops
      // it; the bisection then tries 11, 9 and 10.
      while (lo + step < count && hash(lo + step) < h) {
        lo += step;
        step *= 2;
      }
      uint64_t hi = std::min(count, lo + step);  // hash(lo) < h <= hash(hi) (or hi = count)
      while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (hash(mid) < h)
          lo = mid;
        else
          hi = mid;
      }
      i = hi;
    }
    // Walks the run of equal hashes with k and leaves i at its start, so that a second batch entry
    // with the same hash sees the whole run again.
    for (uint64_t k = i; k < count && hash(k) == h; ++k) {
      const int64_t member = static_cast<int64_t>(load32(members + 4 * k));
      if (same(member, batch[j].second)) out.emplace_back(member, batch[j].second);
    }
  }
  return out;
}

}  // namespace archive
}  // namespace ferrolune
