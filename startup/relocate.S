// Self-relocation over the image's own ELF dynamic table. The image is linked
// at address 0 and reaches its code, literals and globals PC-relative, so its
// table lists no RELA entries; the walk is complete all the same, so that an
// image that ever did need fix-ups would get them. It runs before anything
// else and touches nothing but the table, the RELA entries and the words
// they name.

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
	.globl	relocate_image
	.hidden	relocate_image
	.type	relocate_image, %function
relocate_image:
	mov	x2, #0			// x2: RELA table, none yet
	mov	x3, #0			// x3: byte count
	mov	x4, #0			// x4: entry size
1:	ldp	x5, x6, [x1], #DYN_SIZE	// x5: d_tag, x6: d_val
	cbz	x5, 2f			// DT_NULL ends the table
	add	x7, x0, x6		// a later tag replaces an earlier one
	cmp	x5, #DT_RELA
	csel	x2, x7, x2, eq
	cmp	x5, #DT_RELASZ
	csel	x3, x6, x3, eq
	cmp	x5, #DT_RELAENT
	csel	x4, x6, x4, eq
	b	1b

2:	orr	x5, x2, x4
	cbz	x5, 5f			// neither table nor entry size: nothing to do
	cbz	x2, 6f			// only one of the two: a malformed table
	cbz	x4, 6f
	bic	x3, x3, x3, asr #63	// a negative count names no entries

3:	cmp	x3, x4			// stop unless a whole entry is left,
	ccmp	x3, #RELA_SIZE, #0, hs	// by the entry size and by the record
	b.lo	5f
	ldr	w5, [x2, #RELA_INFO]	// the type is the low 32 bits of r_info
	cmp	w5, #R_AARCH64_RELATIVE
	b.ne	4f			// every other type changes nothing
	ldr	x5, [x2]		// r_offset
	ldr	x6, [x2, #RELA_ADDEND]	// r_addend
	add	x6, x0, x6
	str	x6, [x0, x5]		// base + r_offset := base + r_addend
4:	add	x2, x2, x4
	sub	x3, x3, x4
	b	3b

5:	mov	x0, #0			// EFI_SUCCESS
	ret
6:	mov	x0, #1			// EFI_LOAD_ERROR: the error bit plus 1
	orr	x0, x0, #(1 << 63)
	ret
	.size	relocate_image, . - relocate_image
