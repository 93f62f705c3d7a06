// The application entry: records the firmware pointers, prints the greeting,
// runs the report sections in their fixed order and ends the run through Exit.
#include "report.h"

EFI_BOOT_SERVICES *boot_services;
EFI_SYSTEM_TABLE *system_table;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out;

void print(const CHAR16 *text) { console_out->OutputString(console_out, text); }

EFI_STATUS report_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  boot_services = SystemTable->BootServices;
  system_table = SystemTable;
  console_out = SystemTable->ConOut;

  print(u"Hello, world!\r\n");
  print_firmware_revision();
  scan_configuration_tables();
  // Only the loaded-image report can fail; its status is the run's status.
  EFI_STATUS status = report_loaded_image(ImageHandle);

  boot_services->Exit(ImageHandle, status, 0, nullptr);
  // Exit hands control to whoever started the image; some firmware returns.
  return status;
}
