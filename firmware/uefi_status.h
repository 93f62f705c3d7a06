// EFI_STATUS values the image itself makes, safe for C++ and for the
// assembler alike, so that the start-up code and the report build their
// statuses from one error bit (UEFI Appendix D: every error status is the
// error bit plus a code).
#pragma once

#ifdef __ASSEMBLER__
#define UEFI_U64(value) value
#else
#define UEFI_U64(value) value##ULL
#endif

#define EFI_ERROR_BIT (UEFI_U64(1) << 63)
#define EFI_LOAD_ERROR_CODE 1
#define EFI_OUT_OF_RESOURCES_CODE 9
