// The application's own interface: the firmware pointers every section reads,
// the sections run by report_main, and the helpers they share.
#pragma once

#include "../firmware/uefi.h"
#include "../startup/memory.h"

#pragma GCC visibility push(hidden)

extern "C" {

// The configuration tables the report names: device tree, ACPI 2.0, SMBIOS.
constexpr UINTN known_table_count = 3;

struct program_guid_set {
  EFI_GUID tables[known_table_count];
  EFI_GUID loaded_image_protocol;
  EFI_GUID device_path_to_text_protocol;
  EFI_GUID device_path_protocol;
};
extern const program_guid_set program_guids;

// Set once by report_main before any section runs, never changed afterwards.
extern EFI_BOOT_SERVICES *boot_services;
extern EFI_SYSTEM_TABLE *system_table;
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out;

EFI_STATUS report_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One OutputString call on console_out; its status is never examined.
void print(const CHAR16 *text);

void print_firmware_revision();
void format_decimal(UINT32 value, CHAR16 *&cursor);

void scan_configuration_tables();

EFI_STATUS report_loaded_image(EFI_HANDLE ImageHandle);
EFI_STATUS show_device_path(const EFI_DEVICE_PATH_PROTOCOL *path,
                            EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text);

}  // extern "C"

#pragma GCC visibility pop
