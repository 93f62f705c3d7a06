// The last part of the report: the load options, the boot device and the
// image's file path. Its status becomes the run's status.
#include "report.h"

namespace {

// Units copied per OutputString call when the options hold no NUL.
constexpr UINTN piece_units = 64;

// Load options are whatever the starter passed and need not hold a NUL unit
// inside LoadOptionsSize. They are firmware memory, so no terminator may be
// written into them. When a NUL lies inside the bound, the buffer is printed
// as it stands in one call (the firmware reads only up to that NUL); when
// none does, the whole units inside the bound go out in pieces through a
// small terminated copy on the stack, so the stack stays bounded however
// long the options are and nothing past the bound is ever read.
void print_load_options(const CHAR16 *options, UINTN units) {
  for (UINTN n = 0; n < units; ++n) {
    if (options[n] == 0) {
      print(options);
      return;
    }
  }
  CHAR16 piece[piece_units + 1];
  UINTN done = 0;
  do {
    UINTN count = units - done < piece_units ? units - done : piece_units;
    for (UINTN i = 0; i < count; ++i) piece[i] = options[done + i];
    piece[count] = 0;
    print(piece);
    done += count;
  } while (done < units);
}

}  // namespace

EFI_STATUS report_loaded_image(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  EFI_STATUS status = boot_services->HandleProtocol(
      ImageHandle, &program_guids.loaded_image_protocol, (void **)&loaded_image);
  if (status != EFI_SUCCESS) {
    print(u"Cannot open loaded image protocol\r\n");
    return status;
  }

  // Shown before the conversion protocol is looked for, so that firmware
  // without it still shows them.
  print(u"Load options: ");
  if (loaded_image->LoadOptionsSize == 0 || loaded_image->LoadOptions == nullptr)
    print(u"<none>");
  else
    print_load_options((const CHAR16 *)loaded_image->LoadOptions,
                       loaded_image->LoadOptionsSize / sizeof(CHAR16));
  print(u"\r\n");

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text;
  status = boot_services->LocateProtocol(&program_guids.device_path_to_text_protocol, nullptr,
                                         (void **)&to_text);
  if (status != EFI_SUCCESS) {
    print(u"Cannot open device path to text protocol\r\n");
    return status;
  }

  if (loaded_image->DeviceHandle == nullptr) {
    print(u"Missing device handle\r\n");
    return EFI_SUCCESS;
  }
  EFI_DEVICE_PATH_PROTOCOL *device_path;
  status = boot_services->HandleProtocol(
      loaded_image->DeviceHandle, &program_guids.device_path_protocol, (void **)&device_path);
  if (status != EFI_SUCCESS) {
    print(u"Missing device path for device handle\r\n");
    return status;
  }

  print(u"Boot device: ");
  status = show_device_path(device_path, to_text);
  // show_device_path has printed its own message; the file path is not shown.
  if (status != EFI_SUCCESS) return status;

  print(u"File path: ");
  return show_device_path(loaded_image->FilePath, to_text);
}
