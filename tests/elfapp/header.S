// The PE32+ header of a test image linked as an ELF (elfapp.ld), for the
// architectures whose C clang compiles for no *-unknown-windows target,
// or whose PE file gdb cannot read (32-bit Arm, given a PE32 header):
// the first bytes of a link at address 0, copied flat, so that every file
// offset equals its RVA. PE_MACHINE, the one fact from outside, is the PE
// Machine UEFI assigns the architecture; every variable field is a symbol
// the link description computes from the layout. The code reaches
// everything PC-relative: the file needs no base relocation.

#define PE_MACHINE_ARMTHUMB_MIXED 0x01C2
#if PE_MACHINE == PE_MACHINE_ARMTHUMB_MIXED
#define PE32 1		// 32-bit: the optional header's PE32 form
#else
#define PE32 0
#endif

// The optional header's size before its data directories, for the link's
// check of the header's length.
	.globl	__optional_fixed
	.set	__optional_fixed, 112 - 16 * PE32

	.section .text.head, "a"

header_start:
	// DOS header
	.ascii	"MZ"			// e_magic
	.fill	58, 1, 0		// e_cblp .. e_res2: unused by UEFI
	.long	pe_signature - header_start	// e_lfanew

pe_signature:
	.ascii	"PE\0\0"		// Signature

	// COFF file header
	.short	PE_MACHINE		// Machine
	.short	2			// NumberOfSections
	.long	0			// TimeDateStamp
	.long	0			// PointerToSymbolTable
	.long	0			// NumberOfSymbols
	.short	optional_header_end - optional_header	// SizeOfOptionalHeader
#if PE32
	.short	0x0306			// Characteristics: executable, no line numbers, 32-bit, no debug information
#else
	.short	0x0226			// Characteristics: executable, no line numbers, large-address aware, no debug information
#endif

optional_header:
#if PE32
	.short	0x010B			// Magic: PE32
#else
	.short	0x020B			// Magic: PE32+
#endif
	.byte	0			// MajorLinkerVersion
	.byte	0			// MinorLinkerVersion
	.long	__text_size		// SizeOfCode
	.long	__data_size		// SizeOfInitializedData
	.long	0			// SizeOfUninitializedData
	.long	__entry_rva		// AddressOfEntryPoint: efi_main
	.long	__text_rva		// BaseOfCode
#if PE32
	.long	__data_rva		// BaseOfData
	.long	0			// ImageBase
#else
	.quad	0			// ImageBase
#endif
	.long	0x1000			// SectionAlignment
	.long	0x200			// FileAlignment
	.short	0			// MajorOperatingSystemVersion
	.short	0			// MinorOperatingSystemVersion
	.short	0			// MajorImageVersion
	.short	0			// MinorImageVersion
	.short	0			// MajorSubsystemVersion
	.short	0			// MinorSubsystemVersion
	.long	0			// Win32VersionValue
	.long	__image_size		// SizeOfImage
	.long	__text_rva		// SizeOfHeaders
	.long	0			// CheckSum
	.short	10			// Subsystem: EFI application
	.short	0			// DllCharacteristics
#if PE32
	.long	0			// SizeOfStackReserve
	.long	0			// SizeOfStackCommit
	.long	0			// SizeOfHeapReserve
	.long	0			// SizeOfHeapCommit
#else
	.quad	0			// SizeOfStackReserve
	.quad	0			// SizeOfStackCommit
	.quad	0			// SizeOfHeapReserve
	.quad	0			// SizeOfHeapCommit
#endif
	.long	0			// LoaderFlags
	.long	(optional_header_end - data_directories) / 8	// NumberOfRvaAndSizes
data_directories:
	.quad	0			// export table
	.quad	0			// import table
	.quad	0			// resource table
	.quad	0			// exception table
	.quad	0			// certificate table
	.quad	0			// base relocation table: none needed
optional_header_end:

	// Section table
	.ascii	".text\0\0\0"		// Name
	.long	__text_size		// VirtualSize
	.long	__text_rva		// VirtualAddress
	.long	__text_size		// SizeOfRawData
	.long	__text_rva		// PointerToRawData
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

	.globl	header_end
	.hidden	header_end
header_end:
