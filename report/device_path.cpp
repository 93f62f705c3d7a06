// Finishes a report line with a device path as text, converted by the
// firmware's device-path-to-text protocol.
#include "report.h"

EFI_STATUS show_device_path(const EFI_DEVICE_PATH_PROTOCOL *path,
                            EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text) {
  if (path == nullptr) {
    print(u"<none>\r\n");
    return EFI_SUCCESS;
  }
  // The text is pool memory that is ours from here on: it goes back with
  // FreePool right after it is printed.
  CHAR16 *text = to_text->ConvertDevicePathToText(path, TRUE, FALSE);
  if (text == nullptr) {
    print(u"Cannot convert device path to text\r\n");
    return EFI_OUT_OF_RESOURCES;
  }
  print(text);
  print(u"\r\n");
  EFI_STATUS status = boot_services->FreePool(text);
  if (status != EFI_SUCCESS) {
    print(u"Cannot free pool memory\r\n");
    return status;
  }
  return EFI_SUCCESS;
}
