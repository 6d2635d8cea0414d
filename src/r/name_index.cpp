/*
 * Builds an open-addressing hash table over a character vector of names and looks single names up
 * in it. Building and lookup must hash the same UTF-8 text and step through the slots in the same
 * way, or stored names would be missed. Without a table, lookup scans the names in order and gives
 * the same answer, the first match.
 */
#include "r/name_index.h"

#include <climits>
#include <cstring>

#include "r/conditions.h"
#include "r/entry.h"

namespace ferrolune {

namespace {

// The text of a name as UTF-8: as it is when it is ASCII, UTF-8 or bytes,
// translated otherwise (into memory R frees when the call returns).
const char* utf8_of(SEXP c) {
  const cetype_t ce = Rf_getCharCE(c);
  const char* p = CHAR(c);
  if (ce == CE_UTF8 || ce == CE_BYTES) return p;
  bool ascii = true;
  for (const char* q = p; *q != '\0'; ++q) {
    if (static_cast<unsigned char>(*q) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return p;
  const char* out = nullptr;
  r_unwind_protect([&] {
    out = Rf_translateCharUTF8(c);
    return R_NilValue;
  });
  return out;
}

uint64_t hash_text(const char* p) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 1099511628211ULL;
  }
  h ^= h >> 29;  // the low bits pick the slot: mix the high ones in
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// Identical CHARSXPs match without translation; the text comparison catches equal names held in
// different encodings.
bool same_name(SEXP a, SEXP b, const char* b_text) {
  return a == b || std::strcmp(utf8_of(a), b_text) == 0;
}

// At least half the slots stay empty, so probing in make_name_index() ends: n = 5 gives 16, n = 0
// gives 2.
int64_t slots_for(int64_t n) {
  int64_t size = 2;
  while (size < 2 * n) size *= 2;
  return size;
}

}  // namespace

// The exact length matters: find_name() masks with length - 1, which works only for a power of
// two.
bool name_index_fits(SEXP index, int64_t n) {
  return TYPEOF(index) == INTSXP && !has_attributes(index) && XLENGTH(index) == slots_for(n);
}

SEXP make_name_index(SEXP names, ProtectScope& scope) {
  const R_xlen_t n = XLENGTH(names);
  const int64_t size = slots_for(n);
  if (n > INT_MAX - 1) return R_NilValue;  // positions would not fit; names are read in full
  SEXP index = alloc(INTSXP, static_cast<R_xlen_t>(size), scope);
  int* slot = INTEGER(index);
  std::memset(slot, 0, static_cast<size_t>(size) * sizeof(int));
  const uint64_t mask = static_cast<uint64_t>(size) - 1;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP c = STRING_ELT(names, i);
    // The text of NA_STRING is "NA", so hashing it would confuse it with a real name "NA".
    if (c == NA_STRING) continue;
    const char* text = utf8_of(c);
    for (uint64_t k = hash_text(text) & mask;; k = (k + 1) & mask) {
      if (slot[k] == 0) {
        slot[k] = static_cast<int>(i) + 1;
        break;
      }
      // With names a, b, a the third finds position 1 stored and adds nothing.
      if (same_name(STRING_ELT(names, slot[k] - 1), c, text)) break;  // the first one stays
    }
    poll_every(i);
  }
  return index;
}

int64_t find_name(SEXP names, SEXP index, SEXP name) {
  const char* text = utf8_of(name);
  const R_xlen_t n = XLENGTH(names);
  if (index == R_NilValue) {
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP c = STRING_ELT(names, i);
      if (c != NA_STRING && same_name(c, name, text)) return i;
      poll_every(i);
    }
    return -1;
  }
  const int* slot = INTEGER(index);
  const uint64_t size = static_cast<uint64_t>(XLENGTH(index));
  uint64_t k = hash_text(text) & (size - 1);
  // The probe count ends the search even in a table with no empty slot.
  for (uint64_t probes = 0; probes < size; ++probes, k = (k + 1) & (size - 1)) {
    const int p = slot[k];
    if (p == 0) return -1;
    if (p < 0 || p > n) {
      throw InvalidArgument("the signature set is damaged: its name index does not fit its names",
                            InvalidArgument::kDamaged);
    }
    SEXP c = STRING_ELT(names, p - 1);
    if (c != NA_STRING && same_name(c, name, text)) return p - 1;
  }
  return -1;
}

}  // namespace ferrolune
