// Self-relocation over the image's own ELF dynamic table. The image is linked
// at address 0 and reaches its code, literals and globals PC-relative, so its
// table lists no RELA entries; the walk is complete all the same, so that an
// image that ever did need fix-ups would get them. It runs before anything
// else and touches nothing but the table, the RELA entries and the words
// they name.

#include "asm.h"
#include "uefi_status.h"

	// ELF dynamic tags and AArch64 relocation type
	.set	DT_NULL, 0
	.set	DT_RELA, 7
	.set	DT_RELASZ, 8
	.set	DT_RELAENT, 9
	.set	R_AARCH64_RELATIVE, 1027

	// Elf64_Dyn: d_tag at 0, d_val at 8, 16 bytes
	.set	DYN_SIZE, 16
	// Elf64_Rela: r_offset at 0, r_info at 8, r_addend at 16, 24 bytes
	.set	RELA_INFO, 8
	.set	RELA_ADDEND, 16
	.set	RELA_SIZE, 24

	.text

// relocate_image - apply the fix-ups that the dynamic table lists
// x0: base, the run-time address of the image's first byte
// x1: the run-time address of the dynamic table's first entry
// returns x0: EFI_SUCCESS, or EFI_LOAD_ERROR when the table names a RELA
// table without an entry size or an entry size without a table
// Only whole entries inside DT_RELASZ are applied: a byte count that is not a
// whole multiple of the entry size leaves its tail unread, no entry is read
// past the count whatever the entry size, and a negative count names none.
	base	.req	x0
	dyn	.req	x1		// the next dynamic entry
	rela	.req	x2		// the RELA table (then its next entry), or 0
	count	.req	x3		// DT_RELASZ: bytes of RELA entries left
	entsize	.req	x4		// DT_RELAENT, or 0
	tag	.req	x5
	val	.req	x6
func relocate_image
	mov	rela, #0
	mov	count, #0
	mov	entsize, #0
.Lnext_tag:
	ldp	tag, val, [dyn], #DYN_SIZE
	cbz	tag, .Ltags_done	// DT_NULL ends the table
	add	x7, base, val		// a later tag replaces an earlier one
	cmp	tag, #DT_RELA
	csel	rela, x7, rela, eq
	cmp	tag, #DT_RELASZ
	csel	count, val, count, eq
	cmp	tag, #DT_RELAENT
	csel	entsize, val, entsize, eq
	b	.Lnext_tag

.Ltags_done:
	orr	x5, rela, entsize
	cbz	x5, .Lsuccess		// neither table nor entry size: nothing to do
	cbz	rela, .Lmalformed	// only one of the two
	cbz	entsize, .Lmalformed
	bic	count, count, count, asr #63	// a negative count names no entries

.Lnext_rela:
	cmp	count, entsize		// stop unless a whole entry is left,
	ccmp	count, #RELA_SIZE, #0, hs	// by the entry size and by the record
	b.lo	.Lsuccess
	ldr	w5, [rela, #RELA_INFO]	// the type is the low 32 bits of r_info
	cmp	w5, #R_AARCH64_RELATIVE
	b.ne	.Lskip			// every other type changes nothing
	ldr	x5, [rela]		// r_offset
	ldr	x6, [rela, #RELA_ADDEND]	// r_addend
	add	x6, base, x6
	str	x6, [base, x5]		// base + r_offset := base + r_addend
.Lskip:
	add	rela, rela, entsize
	sub	count, count, entsize
	b	.Lnext_rela

.Lsuccess:
	mov	x0, #0			// EFI_SUCCESS
	ret
.Lmalformed:
	mov	x0, #EFI_LOAD_ERROR_CODE
	orr	x0, x0, #EFI_ERROR_BIT
	ret
endfunc relocate_image
	.unreq	base
	.unreq	dyn
	.unreq	rela
	.unreq	count
	.unreq	entsize
	.unreq	tag
	.unreq	val
