// The PE32+ header template: the first bytes of the link at address 0. The
// rest of the header page is filled with NOP words up to the entry stub
// (entry.S) at 0x1000. Every variable field is a symbol that the link
// description computes from the layout.

	.section .text.head, "ax"

header_start:
	// DOS header
	.ascii	"MZ"			// e_magic
	.fill	54, 1, 0		// e_cblp .. e_res2: unused by UEFI
	.ascii	"ARMd"			// AArch64 boot image magic, 0x644D5241
	.long	pe_signature - header_start	// e_lfanew

pe_signature:
	.ascii	"PE\0\0"		// Signature

	// COFF file header
	.short	0xAA64			// Machine: AArch64
	.short	3			// NumberOfSections
	.long	0			// TimeDateStamp
	.long	0			// PointerToSymbolTable
	.long	0			// NumberOfSymbols
	.short	optional_header_end - optional_header	// SizeOfOptionalHeader
	.short	0x022E			// Characteristics: executable, no line numbers, no local symbols, large-address aware, no debug information

optional_header:
	.short	0x020B			// Magic: PE32+
	.byte	2			// MajorLinkerVersion
	.byte	0x14			// MinorLinkerVersion
	.long	__text_size		// SizeOfCode
	.long	0			// SizeOfInitializedData
	.long	0			// SizeOfUninitializedData
	.long	__text_start		// AddressOfEntryPoint: image_entry
	.long	__text_start		// BaseOfCode
	.quad	0			// ImageBase
	.long	0x1000			// SectionAlignment
	.long	0x200			// FileAlignment
	.short	0			// MajorOperatingSystemVersion
	.short	0			// MinorOperatingSystemVersion
	.short	0			// MajorImageVersion
	.short	0			// MinorImageVersion
	.short	0			// MajorSubsystemVersion
	.short	0			// MinorSubsystemVersion
	.long	0			// Win32VersionValue
	.long	__image_size		// SizeOfImage: end of the data region
	.long	__text_start		// SizeOfHeaders
	.long	0			// CheckSum
	.short	10			// Subsystem: EFI application
	.short	0			// DllCharacteristics
	.quad	0			// SizeOfStackReserve
	.quad	0			// SizeOfStackCommit
	.quad	0			// SizeOfHeapReserve
	.quad	0			// SizeOfHeapCommit
	.long	0			// LoaderFlags
	.long	(optional_header_end - data_directories) / 8	// NumberOfRvaAndSizes
data_directories:
	.quad	0			// export table
	.quad	0			// import table
	.quad	0			// resource table
	.quad	0			// exception table
	.quad	0			// certificate table
	.quad	0			// base relocation table: none, the image fixes itself up
optional_header_end:

	// Section table
section_table:
	.ascii	".reloc\0\0"		// Name: covers no bytes, no PE base relocations
	.long	0			// VirtualSize
	.long	0			// VirtualAddress
	.long	0			// SizeOfRawData
	.long	0			// PointerToRawData
	.long	0			// PointerToRelocations
	.long	0			// PointerToLinenumbers
	.short	0			// NumberOfRelocations
	.short	0			// NumberOfLinenumbers
	.long	0x42000040		// Characteristics: initialised data, discardable, readable

	.ascii	".text\0\0\0"		// Name
	.long	__text_size		// VirtualSize
	.long	__text_start		// VirtualAddress
	.long	__text_size		// SizeOfRawData
	.long	__text_start		// PointerToRawData
	.long	0			// PointerToRelocations
	.long	0			// PointerToLinenumbers
	.short	0			// NumberOfRelocations
	.short	0			// NumberOfLinenumbers
	.long	0x60000020		// Characteristics: code, executable, readable

	.ascii	".data\0\0\0"		// Name
	.long	__data_size		// VirtualSize
	.long	__data_rva		// VirtualAddress
	.long	__data_size		// SizeOfRawData
	.long	__data_rva		// PointerToRawData
	.long	0			// PointerToRelocations
	.long	0			// PointerToLinenumbers
	.short	0			// NumberOfRelocations
	.short	0			// NumberOfLinenumbers
	.long	0xC0000040		// Characteristics: initialised data, readable, writable
section_table_end:

	.globl	header_template_end
	.hidden	header_template_end
header_template_end:

	// The entry stub follows at 0x1000; the fill in between is NOP words.
	.p2align 12
