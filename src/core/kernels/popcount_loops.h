// The loops built on a 64-bit population count, as one text compiled once
// for each way of counting: a kernel file includes it inside a namespace of
// its own, having defined
//   pop       int pop(uint64_t v), the number of set bits in v.
// Not a header for other units.

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int bit_distance(uint64_t a, uint64_t b) { return pop(a ^ b); }

// Eight bytes at a time (xor and the count do not depend on the byte order,
// so the machine's own order is used), in two sums that run side by side.
uint64_t differing_bits(const unsigned char* a, const unsigned char* b, int n) {
  uint64_t t0 = 0, t1 = 0;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    t0 += static_cast<uint64_t>(pop(load64(a + i) ^ load64(b + i)));
    t1 += static_cast<uint64_t>(pop(load64(a + i + 8) ^ load64(b + i + 8)));
  }
  for (; i + 8 <= n; i += 8) t0 += static_cast<uint64_t>(pop(load64(a + i) ^ load64(b + i)));
  for (; i < n; ++i) t1 += static_cast<uint64_t>(pop(static_cast<uint64_t>(a[i] ^ b[i])));
  return t0 + t1;
}

void dct_loop(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
              int64_t stride) {
  for (int64_t t = t0; t < t1; ++t) {
    out[(t - t0) * stride] = static_cast<double>(pop(q ^ load_le64(dct + 8 * t)));
  }
}

// Branch-free: every target's position is written, and the count moves on
// only for those within r.
int64_t dct_within(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, int r,
                   int32_t* hits) {
  int64_t k = 0;
  for (int64_t t = t0; t < t1; ++t) {
    hits[k] = static_cast<int32_t>(t);
    k += pop(q ^ load_le64(dct + 8 * t)) <= r ? 1 : 0;
  }
  return k;
}

// The mw fraction: differing bits over 8 bits per byte, -1 when the lengths
// differ or are 0. The plain sum of per-byte counts is a whole number below
// 2^53, so counting by words gives the same double.
inline double mw_fraction(const unsigned char* q, int q_len, const unsigned char* p, int len) {
  if (len != q_len || q_len <= 0) return -1.0;
  int64_t bits = 0;
  int k = 0;
  for (; k + 8 <= len; k += 8) bits += pop(load64(q + k) ^ load64(p + k));
  for (; k < len; ++k) bits += pop(static_cast<uint64_t>(q[k] ^ p[k]));
  return static_cast<double>(bits) / (static_cast<double>(len) * 8.0);
}

void mw_loop(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
             double* out, int64_t stride) {
  for_each_member(mw, t0, t1, [&](int64_t t, const unsigned char* p, int len) {
    out[(t - t0) * stride] = mw_fraction(q, q_len, p, len);
  });
}
