// The name index of a set: a hash table from each distinct name to the
// first member that has it, stored in the set (part "name_index") so that
// s[["name"]] finds its member without reading every name.
//
// The table is an integer vector whose length is a power of two, at least
// twice the members: slot k holds 0 (empty) or the 1-based position of a
// member, placed at the first free slot from hash(name) on (linear probing).
// Names are hashed and compared as UTF-8 text (as match() compares them);
// NA names are not in it. Every hit is checked against the names
// themselves, so a damaged table can miss a name but never give a member
// of another name or a position outside the set.
#ifndef FERROLUNE_R_NAME_INDEX_H
#define FERROLUNE_R_NAME_INDEX_H

#include <cstdint>

#include "r/guard.h"

namespace ferrolune {

// Whether `index` has the layout of a name index for n members.
bool name_index_fits(SEXP index, int64_t n);

// The name index of `names` (a character vector), protected by `scope`.
// Throws RUnwind (an interrupt while it is made), std::bad_alloc.
SEXP make_name_index(SEXP names, ProtectScope& scope);

// The position (from 0) of the first member whose name is the string
// `name` (a CHARSXP, not NA), or -1: through `index` when it is not NULL
// (checked by name_index_fits()), reading every name otherwise. Throws
// InvalidArgument (a damaged index), RUnwind.
int64_t find_name(SEXP names, SEXP index, SEXP name);

}  // namespace ferrolune

#endif
