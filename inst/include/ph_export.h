// Symbol visibility for the module's exported interface.
//
// The package is built with R's $(CXX_VISIBILITY) (hidden by default), so
// only what is marked here appears in the shared library's dynamic symbol
// table: the comparison functions and the R entry point.
#ifndef FERROLUNE_PH_EXPORT_H
#define FERROLUNE_PH_EXPORT_H

#if defined(_WIN32)
#define PH_EXPORT __declspec(dllexport)
#else
#define PH_EXPORT __attribute__((visibility("default")))
#endif

#endif
