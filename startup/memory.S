// The memory routines compiled code may call. The image links no library, so
// it brings its own: byte at a time, no alignment assumed, general-purpose
// registers only. Small rather than fast.

#include "asm.h"

	.text

// memcmp - compare two byte ranges
// x0: a, x1: b, x2: n; returns w0: 0 when the first n bytes agree, otherwise
// the byte of a minus the byte of b (both unsigned) at the first difference
func memcmp
1:	cbz	x2, 2f
	ldrb	w3, [x0], #1
	ldrb	w4, [x1], #1
	sub	x2, x2, #1
	subs	w3, w3, w4
	b.eq	1b
	mov	w0, w3
	ret
2:	mov	w0, #0
	ret
endfunc memcmp

// memmove - copy n bytes, correct for overlapping ranges
// x0: dst, x1: src, x2: n; returns x0: dst
// A destination at or below the source is copied forward, one above it
// backward, so no byte is overwritten before it has been read.
func memmove
	cmp	x0, x1
	b.hi	3f
	mov	x3, #0
1:	cmp	x3, x2
	b.hs	2f
	ldrb	w4, [x1, x3]
	strb	w4, [x0, x3]
	add	x3, x3, #1
	b	1b
2:	ret
3:	cbz	x2, 4f
	sub	x2, x2, #1
	ldrb	w4, [x1, x2]
	strb	w4, [x0, x2]
	b	3b
4:	ret
endfunc memmove

// memcpy - the same routine as memmove, so overlap is harmless here too
// x0: dst, x1: src, x2: n; returns x0: dst
func memcpy
	b	memmove
endfunc memcpy

// memset - fill n bytes with the low 8 bits of a value, from byte 0 upward
// x0: dst, w1: value, x2: n; returns x0: dst
func memset
	mov	x3, #0
1:	cmp	x3, x2
	b.hs	2f
	strb	w1, [x0, x3]
	add	x3, x3, #1
	b	1b
2:	ret
endfunc memset
