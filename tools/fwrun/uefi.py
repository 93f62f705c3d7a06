"""The UEFI records the runner reads off a running machine: the members'
offsets, as firmware/uefi.h has them checked by static_assert (and
tests/tooling_test.py checks that the two agree)."""

import uuid

EFI_SYSTEM_TABLE_SIGNATURE = b"IBI SYST"
NUMBER_OF_TABLE_ENTRIES = 0x68        # EFI_SYSTEM_TABLE.NumberOfTableEntries
CONFIGURATION_TABLE = 0x70            # EFI_SYSTEM_TABLE.ConfigurationTable, its last member
EFI_SYSTEM_TABLE_SIZE = CONFIGURATION_TABLE + 8  # a pointer, on AArch64
BOOT_SERVICES = 0x60                  # EFI_SYSTEM_TABLE.BootServices
EXIT = 0xD8                           # EFI_BOOT_SERVICES.Exit
CONFIGURATION_ENTRY_SIZE = 24         # sizeof(EFI_CONFIGURATION_TABLE): VendorGuid, VendorTable
EFI_DTB_TABLE_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")
assert CONFIGURATION_TABLE == NUMBER_OF_TABLE_ENTRIES + 8  # both are read at once
