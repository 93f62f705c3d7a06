"""The UEFI records the runner reads off a running machine: the members'
offsets, as firmware/uefi.h has them checked by static_assert (and
tests/tooling_test.py checks that the two agree)."""


def guid(text):
    """An EFI_GUID's 16 bytes as memory holds them, from its registry form:
    Data1, Data2 and Data3 little-endian, then Data4's eight bytes as they
    stand."""
    data1, data2, data3, *data4 = text.split("-")
    return (int(data1, 16).to_bytes(4, "little") + int(data2, 16).to_bytes(2, "little")
            + int(data3, 16).to_bytes(2, "little") + bytes.fromhex("".join(data4)))


EFI_SYSTEM_TABLE_SIGNATURE = b"IBI SYST"
NUMBER_OF_TABLE_ENTRIES = 0x68        # EFI_SYSTEM_TABLE.NumberOfTableEntries
CONFIGURATION_TABLE = 0x70            # EFI_SYSTEM_TABLE.ConfigurationTable, its last member
EFI_SYSTEM_TABLE_SIZE = CONFIGURATION_TABLE + 8  # a pointer, on AArch64
BOOT_SERVICES = 0x60                  # EFI_SYSTEM_TABLE.BootServices
EXIT = 0xD8                           # EFI_BOOT_SERVICES.Exit
CONFIGURATION_ENTRY_SIZE = 24         # sizeof(EFI_CONFIGURATION_TABLE): VendorGuid, VendorTable
EFI_DTB_TABLE_GUID = guid("b1b621d5-f19c-41a5-830b-d9152c69aae0")
assert CONFIGURATION_TABLE == NUMBER_OF_TABLE_ENTRIES + 8  # both are read at once


class Records:
    """The offsets above for a UEFI of either width (bits: 64 or 32): after
    its 24-byte header, every member of EFI_SYSTEM_TABLE and
    EFI_BOOT_SERVICES the runner reads is a pointer-sized slot (a UINTN, a
    pointer, or a UINT32 padded to one)."""

    def __init__(self, bits):
        self.bits = bits
        self.width = bits // 8                  # a pointer's bytes
        self.pointer = "<Q" if bits == 64 else "<I"
        self.number_of_table_entries = self._slot(10)
        self.configuration_table = self._slot(11)
        self.system_table_size = self._slot(12)
        self.boot_services = self._slot(9)
        self.start_image = self._slot(23)
        self.exit = self._slot(24)
        self.configuration_entry_size = 16 + self.width  # VendorGuid, VendorTable

    def _slot(self, index):
        return 24 + index * self.width


RECORDS = {bits: Records(bits) for bits in (64, 32)}
assert (RECORDS[64].number_of_table_entries, RECORDS[64].configuration_table,
        RECORDS[64].system_table_size, RECORDS[64].boot_services, RECORDS[64].exit,
        RECORDS[64].configuration_entry_size) == \
    (NUMBER_OF_TABLE_ENTRIES, CONFIGURATION_TABLE, EFI_SYSTEM_TABLE_SIZE, BOOT_SERVICES, EXIT,
     CONFIGURATION_ENTRY_SIZE)
