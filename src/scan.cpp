// The scan for newlines and marker heads (see scan.h): one version per
// instruction set and the one choice between them.

#include "scan.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Turns 64 bytes of text into two 64-bit masks, one for newlines and one for an "x" with a blank
// eight bytes on, in interchangeable versions. One of them is picked during static initialisation,
// and scan_window sends every window through it, either straight from the text or, near the end,
// from a zero-filled copy. Each version reads 72 bytes from its pointer whatever they hold, so a
// direct caller must have that many.
void window_masks_scalar(const char *p, uint64_t *nl, uint64_t *head)
{
    uint64_t n = 0, h = 0;
    for (size_t i = 0; i < SCAN_WINDOW; i++) {
        n |= (uint64_t)(p[i] == '\n') << i;
        h |= (uint64_t)(p[i] == 'x' && p[i + 8] == ' ') << i;
    }
    *nl = n;
    *head = h;
}

#if defined(__x86_64__)
void window_masks_sse2(const char *p, uint64_t *nl, uint64_t *head)
{
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i first = _mm_set1_epi8('x');
    const __m128i blank = _mm_set1_epi8(' ');
    uint64_t n = 0, h = 0;
    for (int k = 0; k < 4; k++) {
        const __m128i a =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        // For k = 3 this load covers p[56] to p[71], the last byte that a window looks at.
        const __m128i b =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k + 8));
        n |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(a, newline))
             << (16 * k);
        h |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_and_si128(
                 _mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, blank)))
             << (16 * k);
    }
    *nl = n;
    *head = h;
}

__attribute__((target("avx2"))) void
window_masks_avx2(const char *p, uint64_t *nl, uint64_t *head)
{
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i first = _mm256_set1_epi8('x');
    const __m256i blank = _mm256_set1_epi8(' ');
    uint64_t n = 0, h = 0;
    for (int k = 0; k < 2; k++) {
        const __m256i a =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
        const __m256i b = _mm256_loadu_si256(
            reinterpret_cast<const __m256i *>(p + 32 * k + 8));
        // A match at byte 31 makes the movemask a negative int; the cast to unsigned keeps its
        // sign from filling bits 32 to 63.
        n |= (uint64_t)(unsigned)_mm256_movemask_epi8(
                 _mm256_cmpeq_epi8(a, newline))
             << (32 * k);
        h |= (uint64_t)(unsigned)_mm256_movemask_epi8(_mm256_and_si256(
                 _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, blank)))
             << (32 * k);
    }
    *nl = n;
    *head = h;
}
#endif

const window_fn window_masks = [] {
#if defined(__x86_64__)
#ifdef HXNBD_SCAN_NO_AVX2
    return window_masks_sse2;
#else
    // Needed before the support check, as this may run ahead of the runtime's own constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? window_masks_avx2
                                          : window_masks_sse2;
#endif
#else
    return window_masks_scalar;
#endif
}();

void scan_window(const char *text, size_t n, size_t w, uint64_t *nl,
                 uint64_t *head)
{
    // With n = 100, the window at 0 is read in place (72 <= 100) and the one at 64 is copied (136
    // > 100).
    if (w + SCAN_LOOKS <= n) {
        window_masks(text + w, nl, head);
        return;
    }
    // The last windows of the text: their bytes from a copy.
    char tail[SCAN_LOOKS] = {};
    // At most 71 bytes are left here, and w < n keeps the length from wrapping.
    memcpy(tail, text + w, n - w);
    window_masks(tail, nl, head);
}
