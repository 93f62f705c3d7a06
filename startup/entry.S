// The entry stub, the first instruction of the text region (0x1000): the
// link description places its section right after the header template.

#include "asm.h"

	.section .text.entry, "ax"

// image_entry - the image's entry point, called once by the firmware.
// x0: ImageHandle, x1: SystemTable; returns x0: EFI_STATUS
// Relocates the image over its own dynamic table, then hands ImageHandle and
// SystemTable to report_main, whose status goes back to the firmware.
// Start-up prints nothing: the application's globals are not yet set.
func image_entry
	stp	x29, x30, [sp, #-32]!
	.cfi_def_cfa_offset 32
	.cfi_offset x29, -32
	.cfi_offset x30, -24
	mov	x29, sp
	stp	x0, x1, [sp, #16]	// kept, not passed to the relocation
	adr	x0, __image_base	// x0: run-time address of the "MZ"
	adr	x1, _DYNAMIC		// x1: run-time address of the dynamic table
	bl	relocate_image
	mov	x2, x0
	ldp	x0, x1, [sp, #16]
	ldp	x29, x30, [sp], #32
	.cfi_def_cfa_offset 0
	.cfi_restore x29
	.cfi_restore x30
	cbz	x2, report_main		// relocated: the application's status is the image's
	mov	x0, x2			// a malformed dynamic table: the application does not run
	ret
endfunc image_entry
