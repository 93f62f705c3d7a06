/*
 * Link description of the fwreport image. The image is linked at address 0
 * and copied flat from there to the end of the data region, so every file
 * offset equals its RVA:
 *
 *   0x0000  PE header template, then NOP words up to the entry stub
 *   0x1000  text region: image_entry, code, CHAR16 literals, GUIDs, dynamic table
 *           (zero-filled to a multiple of 0x200)
 *   gap     zeros up to the next 0x1000 boundary, covered by no section
 *   data    writable globals and the linker's own words, stored as zeros
 *           (zero-filled to a multiple of 0x200)
 *
 * The dynamic symbol, string and hash tables lie above the data region and
 * are not copied into the file.
 */

ENTRY(image_entry)

SECTIONS
{
	. = 0;
	HIDDEN(__image_base = .);

	.text : {
		KEEP(*(.text.head))
		KEEP(*(.text.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
	}

	.dynamic ALIGN(8) : {
		*(.dynamic)
	}
	HIDDEN(__text_end = ALIGN(0x200));

	.data ALIGN(__text_end, 0x1000) : {
		HIDDEN(__data_start = .);
		*(.data .data.*)
		*(.got .got.*)
		*(.bss .bss.* COMMON)
		/* Constructors would need a run-time walker the image does not have. */
		HIDDEN(__init_array_start = .);
		KEEP(*(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*))
		HIDDEN(__init_array_end = .);
		. = ALIGN(0x200);
		HIDDEN(__data_end = .);
	}

	/* Collected only to be checked empty below. */
	.rela.dyn : { *(.rela.dyn .rela.plt .rela.*) }
	.plt : { *(.plt .iplt) }

	.dynsym ALIGN(0x1000) : { *(.dynsym) }
	.dynstr ALIGN(0x1000) : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .eh_frame.*)
		*(.gcc_except_table .gcc_except_table.*)
		*(.ARM.exidx* .ARM.extab*)
		*(.note .note.*)
		*(.comment)
		*(.interp)
	}
}

/* Header fields, all RVAs or sizes, computed from the layout. */
HIDDEN(__text_start = ABSOLUTE(image_entry));
HIDDEN(__text_size = ABSOLUTE(__text_end - __text_start));
HIDDEN(__data_rva = ABSOLUTE(__data_start));
HIDDEN(__data_size = ABSOLUTE(__data_end - __data_start));
HIDDEN(__image_size = ABSOLUTE(__data_end));

ASSERT(header_template_end == 0x170, "the PE header template must end at 0x170: 0xF8 bytes of headers, then three 40-byte section entries")
ASSERT(image_entry == 0x1000, "image_entry must be the first instruction of the text region, at 0x1000")
ASSERT(ADDR(.dynamic) + SIZEOF(.dynamic) <= __text_end, "the dynamic table must lie in the text region")
ASSERT(SIZEOF(.dynamic) > 0, "the image must carry an ELF dynamic table")
ASSERT(__data_start == ALIGN(__text_end, 0x1000), "the data region must start on the first 0x1000 boundary after the text region")
ASSERT(__data_end > __data_start, "the data region must hold the globals")
ASSERT(__data_end % 0x200 == 0 && __text_end % 0x200 == 0, "regions must be whole multiples of the 0x200 file alignment")
ASSERT(__init_array_end == __init_array_start, "static constructors and destructors are not supported: nothing would run them")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must need no dynamic relocation: reach code, literals and globals PC-relative")
ASSERT(SIZEOF(.plt) == 0, "the image must import nothing")
ASSERT(ADDR(.dynsym) >= __data_end, "the dynamic symbol tables must lie above the data region")
