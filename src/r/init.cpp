// What R runs when it loads the library: the .Call routines registered with
// their numbers of arguments (R refuses a call with another number), and no
// symbol searched for by name beyond them.
#include <R_ext/Rdynload.h>

#include "r/routines.h"

namespace {

#define FERROLUNE_ROUTINE_ENTRY(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n},
const R_CallMethodDef kRoutines[] = {
    FERROLUNE_ROUTINES(FERROLUNE_ROUTINE_ENTRY){nullptr, nullptr, 0}};
#undef FERROLUNE_ROUTINE_ENTRY

}  // namespace

extern "C" PH_EXPORT void R_init_Ferrolune(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
