// The package's .Call routines, each with the number of its arguments: the
// one list of them. R_init_Ferrolune (init.cpp) registers them from it, and
// every entry point file includes this header (through entry.h), so that a
// definition whose arguments differ from its line here does not compile.
// Their symbols stay exported (src/exports.map) for native callers.
#ifndef FERROLUNE_R_ROUTINES_H
#define FERROLUNE_R_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "ph_export.h"

// X(name, number of arguments), one line per routine.
#define FERROLUNE_ROUTINES(X)          \
  X(VideoDistance, 2)                  \
  X(FerroluneConstants, 0)             \
  X(FerroluneSetPrepare, 1)            \
  X(FerroluneSetSubset, 2)             \
  X(FerroluneSetConcat, 1)             \
  X(FerroluneSetDecode, 2)             \
  X(FerroluneSetInfo, 2)               \
  X(FerroluneSetMatch, 2)              \
  X(FerroluneSetRename, 2)             \
  X(FerroluneSetDistances, 5)          \
  X(FerroluneSetFromColumns, 5)        \
  X(FerroluneSetReadTable, 2)          \
  X(FerroluneSetWriteTable, 4)         \
  X(FerroluneSetColumns, 2)            \
  X(FerroluneNearDuplicates, 9)        \
  X(FerroluneNearestVideos, 8)         \
  X(FerroluneDuplicateLabels, 6)       \
  X(FerroluneUnionLabels, 3)           \
  X(FerroluneSearchCost, 7)            \
  X(FerroluneEnvSet, 1)                \
  X(FerroluneArchiveOpen, 5)           \
  X(FerroluneArchiveReopen, 1)         \
  X(FerroluneArchiveClose, 1)          \
  X(FerroluneArchiveIsOpen, 1)         \
  X(FerroluneArchiveInfo, 1)           \
  X(FerroluneArchiveNames, 2)          \
  X(FerroluneArchiveSubset, 2)         \
  X(FerroluneArchiveAdd, 3)            \
  X(FerroluneArchiveRemove, 2)         \
  X(FerroluneArchiveCompact, 1)        \
  X(FerroluneArchiveVerify, 1)         \
  X(FerroluneArchiveRepair, 1)         \
  X(FerroluneArchiveResume, 0)         \
  X(FerroluneArchiveNearDuplicates, 9) \
  X(FerroluneArchiveNearest, 8)        \
  X(FerroluneArchiveLabels, 6)         \
  X(FerroluneArchiveDistances, 4)      \
  X(FerroluneArchiveSearchCost, 7)     \
  X(FerroluneWriteFileAtomic, 3)       \
  X(FerroluneServeListen, 2)           \
  X(FerroluneServeStart, 2)            \
  X(FerroluneServeNext, 2)             \
  X(FerroluneServeRespond, 4)          \
  X(FerroluneServeStop, 2)             \
  X(FerroluneServeParse, 1)            \
  X(FerroluneServeRowsJson, 3)         \
  X(FerroluneServeOrphaned, 1)

// The parameter lists, by count.
#define FERROLUNE_ARGS_0
#define FERROLUNE_ARGS_1 SEXP
#define FERROLUNE_ARGS_2 SEXP, SEXP
#define FERROLUNE_ARGS_3 SEXP, SEXP, SEXP
#define FERROLUNE_ARGS_4 SEXP, SEXP, SEXP, SEXP
#define FERROLUNE_ARGS_5 SEXP, SEXP, SEXP, SEXP, SEXP
#define FERROLUNE_ARGS_6 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define FERROLUNE_ARGS_7 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define FERROLUNE_ARGS_8 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define FERROLUNE_ARGS_9 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP

#define FERROLUNE_DECLARE_ROUTINE(name, n) extern "C" PH_EXPORT SEXP name(FERROLUNE_ARGS_##n);
FERROLUNE_ROUTINES(FERROLUNE_DECLARE_ROUTINE)
#undef FERROLUNE_DECLARE_ROUTINE

#endif
