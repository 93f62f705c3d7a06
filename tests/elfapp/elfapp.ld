/*
 * Link description of a test image linked as an ELF (header.S). Linked at
 * address 0 and copied flat from there to the end of the data region, so
 * every file offset equals its RVA:
 *
 *   0x0000  PE header, zeros up to 0x1000
 *   0x1000  text region: code and read-only data (zero-filled to 0x200s)
 *   data    writable globals, stored as zeros (zero-filled to 0x200s)
 *
 * Linked as a PIE only for the linker to say, in .rela.dyn (32-bit Arm's
 * .rel.dyn), whether any word needs the load address: the image carries
 * no relocation, and those
 * tables lie above the data region, outside the file.
 */

ENTRY(efi_main)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.head))
		. = ALIGN(0x1000);
		HIDDEN(__text_start = .);
		*(.text .text.*)
		*(.rodata .rodata.* .srodata .srodata.*)
		. = ALIGN(0x200);
		HIDDEN(__text_end = .);
	}

	.data ALIGN(0x1000) : {
		HIDDEN(__data_start = .);
		/* Stored, not left to the loader: the section is initialised data. */
		LONG(0)
		*(.data .data.* .sdata .sdata.*)
		*(.got .got.*)
		*(.bss .bss.* .sbss .sbss.* COMMON)
		. = ALIGN(0x200);
		HIDDEN(__data_end = .);
	}

	.rela.dyn ALIGN(0x1000) : { *(.rela.dyn .rela.plt .rela.*) }
	.rel.dyn : { *(.rel.dyn .rel.plt .rel.*) }
	.plt : { *(.plt .iplt) }
	.dynamic : { *(.dynamic) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .eh_frame.*)
		*(.note .note.*)
		*(.comment)
		*(.interp)
	}
}

/* Header fields, all RVAs or sizes: absolute, or the PIE link would make
   each a word to relocate. */
HIDDEN(__entry_rva = ABSOLUTE(efi_main));
HIDDEN(__text_rva = ABSOLUTE(__text_start));
HIDDEN(__data_rva = ABSOLUTE(__data_start));
HIDDEN(__text_size = ABSOLUTE(__text_end - __text_start));
HIDDEN(__data_size = ABSOLUTE(__data_end - __data_start));
HIDDEN(__image_size = ABSOLUTE(__data_end));

ASSERT(header_end <= 0x1000, "the PE header must fit below the text region at 0x1000")
ASSERT(header_end == 0x40 + 4 + 20 + __optional_fixed + 6 * 8 + 2 * 40, "the header must end after six data directories and two 40-byte section entries")
ASSERT(__text_start == 0x1000, "the text region must start at 0x1000")
ASSERT(__data_start == ALIGN(__text_end, 0x1000), "the data region must start on the first 0x1000 boundary after the text")
ASSERT(__data_end % 0x200 == 0 && __text_end % 0x200 == 0, "regions must be whole multiples of the 0x200 file alignment")
ASSERT(SIZEOF(.rela.dyn) == 0 && SIZEOF(.rel.dyn) == 0, "the image must need no relocation: reach code, literals and globals PC-relative")
ASSERT(SIZEOF(.plt) == 0, "the image must import nothing")
