/*
 * The scan of program output: one pass over a text finds its newlines and,
 * at the same time, the places where a progress marker's head "xfermig: "
 * could start, an "x" with a blank eight bytes on.  The relay uses both to
 * cut lines and to tell which of them need a marker check; the marker
 * recogniser uses the second to find its candidates.  A text is looked at
 * in windows of SCAN_WINDOW bytes, each giving two masks with a bit per
 * byte.
 */
#ifndef HXNBDMIG_SCAN_H
#define HXNBDMIG_SCAN_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t SCAN_WINDOW = 64;
constexpr size_t SCAN_LOOKS = SCAN_WINDOW + 8; // bytes a window looks at

/*
 * The masks of the window of SCAN_LOOKS bytes at `p`: bit i of `*nl` is
 * set when p[i] is a newline, bit i of `*head` when p[i] is "x" and p[i + 8]
 * a blank.  The versions do the same, each with the instructions it names.
 */
typedef void (*window_fn)(const char *p, uint64_t *nl, uint64_t *head);
void window_masks_scalar(const char *p, uint64_t *nl, uint64_t *head);
#if defined(__x86_64__)
void window_masks_sse2(const char *p, uint64_t *nl, uint64_t *head);
void window_masks_avx2(const char *p, uint64_t *nl, uint64_t *head);
#endif

/*
 * The version for this processor, chosen once when the library is loaded.
 * A build with HXNBD_SCAN_NO_AVX2 defined (tests only) chooses as on a
 * processor without AVX2.
 */
extern const window_fn window_masks;

/*
 * The masks of the window at offset `w` of the `n` bytes at `text` (w < n),
 * as if the text were followed by NUL bytes: no byte from `n` on is read.
 */
void scan_window(const char *text, size_t n, size_t w, uint64_t *nl,
                 uint64_t *head);

#endif /* HXNBDMIG_SCAN_H */
