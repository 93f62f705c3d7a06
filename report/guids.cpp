// The six GUIDs the program compares or asks for, in one read-only record so
// that they lie in the text region in a fixed order.
#include "report.h"

const program_guid_set program_guids = {
    {EFI_DTB_TABLE_GUID, EFI_ACPI_20_TABLE_GUID, SMBIOS_TABLE_GUID},
    EFI_LOADED_IMAGE_PROTOCOL_GUID,
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID,
    EFI_DEVICE_PATH_PROTOCOL_GUID,
};
