/* Finds the call behind a cross-processor difference: preloaded into
 * tavric-decode, it writes one line per call of the C library's
 * transcendental functions (arguments and result, exact in hex) and per KISS
 * FFT real transform (a digest of input and output) to the file named by
 * TAVRIC_TRACE. Decode the same log on two processors and compare the traces
 * line by line: the first line with the same arguments and a different result
 * names the function; a first difference in the arguments means plain
 * arithmetic before it differed.
 *
 *   gcc -O1 -shared -fPIC -o trace-x86_64.so tests/determinism/trace_calls.c -ldl
 *   aarch64-linux-gnu-gcc -O1 -shared -fPIC -o trace-aarch64.so tests/determinism/trace_calls.c -ldl
 *   TAVRIC_TRACE=x86.trace LD_PRELOAD=$PWD/trace-x86_64.so build/tools/decoder/tavric-decode LOG -o a --start 1700000000
 *   qemu-aarch64 -L /usr/aarch64-linux-gnu -E TAVRIC_TRACE=a64.trace -E LD_PRELOAD=$PWD/trace-aarch64.so \
 *       build-aarch64/tools/decoder/tavric-decode LOG -o b --start 1700000000
 *   cmp x86.trace a64.trace   # then look at that line in both
 *
 * A debugging aid, not part of any build. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct { float r, i; } cpx;
void kiss_fftr(void *cfg, const float *in, cpx *out);

static FILE *trace(void) {
  static FILE *out;
  if (!out) {
    const char *path = getenv("TAVRIC_TRACE");
    out = fopen(path ? path : "/dev/null", "w");
    if (!out) abort();
  }
  return out;
}

/* The next definition of the function: the C library's, or KISS FFT's. */
#define REAL(name) \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

#define D1(f) \
  double f(double x) { \
    REAL(f); \
    const double y = real_##f(x); \
    fprintf(trace(), #f " %a %a\n", x, y); \
    return y; \
  }
#define D2(f) \
  double f(double x, double z) { \
    REAL(f); \
    const double y = real_##f(x, z); \
    fprintf(trace(), #f " %a %a %a\n", x, z, y); \
    return y; \
  }
#define F1(f) \
  float f(float x) { \
    REAL(f); \
    const float y = real_##f(x); \
    fprintf(trace(), #f " %a %a\n", (double)x, (double)y); \
    return y; \
  }
#define F2(f) \
  float f(float x, float z) { \
    REAL(f); \
    const float y = real_##f(x, z); \
    fprintf(trace(), #f " %a %a %a\n", (double)x, (double)z, (double)y); \
    return y; \
  }

D1(exp) D1(log) D1(sin) D1(cos) D1(tan) D1(log10) D1(log1p) D1(expm1) D1(atan) D1(asin) D1(acos) D1(cbrt) D1(tanh)
D2(pow) D2(atan2) D2(hypot)
F1(expf) F1(logf) F1(sinf) F1(cosf) F1(tanf) F1(log10f)
F2(powf) F2(atan2f)

/* KISS FFT 131's real-transform state starts with its complex state, whose
 * first field is the complex length (half the real one). */
struct complex_state { int nfft; };
struct real_state { struct complex_state *substate; };

static uint64_t fnv1a(const void *p, size_t n) {
  const unsigned char *c = p;
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t k = 0; k < n; ++k) h = (h ^ c[k]) * 0x100000001b3ull;
  return h;
}

void kiss_fftr(void *cfg, const float *in, cpx *out) {
  REAL(kiss_fftr);
  const int half = ((struct real_state *)cfg)->substate->nfft;
  const uint64_t before = fnv1a(in, sizeof(float) * 2 * (size_t)half);
  real_kiss_fftr(cfg, in, out);
  fprintf(trace(), "kiss_fftr %d %016llx %016llx\n", 2 * half, (unsigned long long)before,
          (unsigned long long)fnv1a(out, sizeof(cpx) * ((size_t)half + 1)));
}
