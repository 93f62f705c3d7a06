// The UEFI records the test image uses beyond fwreport's own (firmware/uefi.h
// keeps these members as padding): the console input, ResetSystem, the
// simple file system, SMBIOS's entry points. 64-bit layouts, each member
// checked at its standard offset.
#pragma once

#include "../../firmware/uefi.h"
#include "../../startup/memory.h"

#pragma GCC visibility push(hidden)

extern "C" {

#define EFI_NOT_READY ((EFI_STATUS)(EFI_ERROR_BIT | 6))
#define EFI_NOT_FOUND ((EFI_STATUS)(EFI_ERROR_BIT | 14))

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY");

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS (*EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  void *Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  void *WaitForKey;  // an EFI_EVENT
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 0x08,
              "ReadKeyStroke");
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 0x10, "WaitForKey");

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
};
typedef void (*EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                 void *ResetData);
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *Unused18[10];  // time, virtual memory, variables, monotonic count
  EFI_RESET_SYSTEM ResetSystem;
};
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "ResetSystem");

typedef EFI_STATUS (*EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, void **Event, UINTN *Index);

// The members of the system table and the boot services that fwreport's
// records hold as padding, by their standard offsets.
constexpr UINTN system_table_con_in = 0x30;
constexpr UINTN system_table_runtime_services = 0x58;
constexpr UINTN boot_services_wait_for_event = 0x60;
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, Unused18) + 3 * 8 == system_table_con_in,
              "ConIn is the fourth padding slot after Hdr");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, Unused48) + 2 * 8 ==
                  system_table_runtime_services,
              "RuntimeServices is the third padding slot after ConOut");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Unused50) + 2 * 8 ==
                  boot_services_wait_for_event,
              "WaitForEvent is the third padding slot after FreePool");

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
  EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

struct EFI_FILE_PROTOCOL;
typedef EFI_STATUS (*EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                    const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS (*EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS (*EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  void *Delete;
  EFI_FILE_READ Read;
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 0x08, "Open");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Close) == 0x10, "Close");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 0x20, "Read");
constexpr UINT64 EFI_FILE_MODE_READ = 1;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS (*EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08,
              "OpenVolume");

// SMBIOS entry points (SMBIOS 3.0 "_SM3_", 2.1 "_SM_") in the configuration
// table; SMBIOS_TABLE_GUID is fwreport's.
#define SMBIOS3_TABLE_GUID \
  EFI_GUID_INIT(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94)
constexpr UINTN smbios3_table_address = 0x10;   // UINT64 Structure Table Address
constexpr UINTN smbios3_table_size = 0x0C;      // UINT32 Structure Table Maximum Size
constexpr UINTN smbios21_table_address = 0x18;  // UINT32 Structure Table Address
constexpr UINTN smbios21_table_length = 0x16;   // UINT16 Structure Table Length

}  // extern "C"

#pragma GCC visibility pop
