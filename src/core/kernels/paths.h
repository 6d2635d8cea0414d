// The kernels of each instruction set, as dispatch.cpp puts them into
// tables. Only dispatch.cpp and the kernel files include this; everyone
// else goes through kernels.h.
#ifndef FERROLUNE_CORE_KERNELS_PATHS_H
#define FERROLUNE_CORE_KERNELS_PATHS_H

#include "core/kernels/kernels.h"

// The x86 files are compiled where GCC's and clang's target attributes
// exist; each path runs only where the CPU has its instructions.
#if !defined(FERROLUNE_PORTABLE_KERNELS) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#define FERROLUNE_X86_KERNELS 1
#endif

namespace ferrolune {
namespace kernels {

// portable.cpp: plain C++ for any CPU.
double crosscorr_peak_portable(const unsigned char* x, const unsigned char* y, int n);
double crosscorr_peak_over_portable(const unsigned char* x, const unsigned char* y, int n, int s0,
                                    int s1);
uint64_t differing_bits_portable(const unsigned char* a, const unsigned char* b, int n);
int bit_distance_portable(uint64_t a, uint64_t b);
int64_t abs_diff_sum_portable(const unsigned char* a, const unsigned char* b, int n);
void low_bytes_portable(const int* src, int n, unsigned char* dst);
void dct_loop_portable(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
                       int64_t stride);
void mw_loop_portable(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0,
                      int64_t t1, double* out, int64_t stride);

#ifdef FERROLUNE_X86_KERNELS
// x86_sse2.cpp
int64_t byte_sum_sse2(const unsigned char* p, int n);
int64_t abs_diff_sum_sse2(const unsigned char* a, const unsigned char* b, int n);
void low_bytes_sse2(const int* src, int n, unsigned char* dst);
// x86_popcnt.cpp
uint64_t differing_bits_popcnt(const unsigned char* a, const unsigned char* b, int n);
int bit_distance_popcnt(uint64_t a, uint64_t b);
void dct_loop_popcnt(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
                     int64_t stride);
void mw_loop_popcnt(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
                    double* out, int64_t stride);
// x86_avx2.cpp
double crosscorr_peak_avx2(const unsigned char* x, const unsigned char* y, int n);
double crosscorr_peak_over_avx2(const unsigned char* x, const unsigned char* y, int n, int s0,
                                int s1);
#endif

}  // namespace kernels
}  // namespace ferrolune

#endif
