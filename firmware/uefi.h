// UEFI definitions used by fwreport: the records, members, services and
// constants of the UEFI specification that the program touches, in their
// 64-bit layouts, and nothing else. Slots the program never calls are kept as
// opaque padding so the members it does use sit at the standard offsets.
#pragma once

#include "uefi_status.h"

// Everything the image defines or references is hidden: it is one module,
// so the compiler may reach every symbol PC-relative, never through a GOT.
#pragma GCC visibility push(hidden)

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef char16_t CHAR16;
typedef UINT8 BOOLEAN;
typedef void *EFI_HANDLE;
typedef UINTN EFI_STATUS;

static_assert(sizeof(UINTN) == 8 && sizeof(void *) == 8, "64-bit UEFI only");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UTF-16 code unit");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ((EFI_STATUS)(EFI_ERROR_BIT | EFI_LOAD_ERROR_CODE))
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)(EFI_ERROR_BIT | EFI_OUT_OF_RESOURCES_CODE))

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// The in-memory form of a GUID written as aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.
// clang-format off
#define EFI_GUID_INIT(a, b, c, d0, d1, e0, e1, e2, e3, e4, e5) \
  { a, b, c, { d0, d1, e0, e1, e2, e3, e4, e5 } }
// clang-format on

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Revision) == 0x08, "Revision");

// Passed on to the firmware, never looked into.
struct EFI_DEVICE_PATH_PROTOCOL;

#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS (*EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void *Reset;
  EFI_TEXT_STRING OutputString;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08,
              "OutputString");

typedef EFI_STATUS (*EFI_FREE_POOL)(void *Buffer);
typedef EFI_STATUS (*EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          void **Interface);
typedef EFI_STATUS (*EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                               CHAR16 *ExitData);
typedef EFI_STATUS (*EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, void *Registration,
                                          void **Interface);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *Unused18[6];  // TPL and page services, GetMemoryMap, AllocatePool
  EFI_FREE_POOL FreePool;
  void *Unused50[9];  // events and protocol installation
  EFI_HANDLE_PROTOCOL HandleProtocol;
  void *Unused0A0[7];  // up to LoadImage and StartImage
  EFI_EXIT Exit;
  void *Unused0E0[12];  // UnloadImage to LocateHandleBuffer
  EFI_LOCATE_PROTOCOL LocateProtocol;
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48, "FreePool");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == 0xD8, "Exit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol");

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "configuration entries are 24 bytes apart");
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0x00, "VendorGuid");
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 0x10, "VendorTable");

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  void *Unused18[5];  // FirmwareVendor, FirmwareRevision, ConsoleInHandle, ConIn, ConsoleOutHandle
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  void *Unused48[3];  // StandardErrorHandle, StdErr, RuntimeServices
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, Hdr.Revision) == 0x08, "Hdr.Revision");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40, "ConOut");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68,
              "NumberOfTableEntries");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70,
              "ConfigurationTable");

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  EFI_GUID_INIT(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  UINT32 LoadOptionsSize;
  void *LoadOptions;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "DeviceHandle");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20, "FilePath");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30,
              "LoadOptionsSize");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38, "LoadOptions");

#define EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID \
  EFI_GUID_INIT(0x8b843e20, 0x8132, 0x4852, 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c)

typedef CHAR16 *(*EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  void *ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 0x08,
              "ConvertDevicePathToText");

// Configuration-table GUIDs.
#define EFI_DTB_TABLE_GUID \
  EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
#define EFI_ACPI_20_TABLE_GUID \
  EFI_GUID_INIT(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81)
#define SMBIOS_TABLE_GUID \
  EFI_GUID_INIT(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)

#pragma GCC visibility pop
