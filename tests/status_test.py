#!/usr/bin/python3
"""The EFI_STATUS table: codes, UEFI names, the firmware's texts. Offline: no QEMU."""

import unittest
import unittest.mock

import support
from support import ERROR
from fwrun import status


# UEFI's status codes (the UEFI specification, appendix D), written here
# apart from the runner's own table on purpose: the names ./run prints must
# be the standard's, for every code an image can return.
UEFI_ERRORS = {
    1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED",
    4: "EFI_BAD_BUFFER_SIZE", 5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY",
    7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED", 9: "EFI_OUT_OF_RESOURCES",
    10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
    13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED",
    16: "EFI_NO_RESPONSE", 17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT", 19: "EFI_NOT_STARTED",
    20: "EFI_ALREADY_STARTED", 21: "EFI_ABORTED", 22: "EFI_ICMP_ERROR", 23: "EFI_TFTP_ERROR",
    24: "EFI_PROTOCOL_ERROR", 25: "EFI_INCOMPATIBLE_VERSION", 26: "EFI_SECURITY_VIOLATION",
    27: "EFI_CRC_ERROR", 28: "EFI_END_OF_MEDIA", 31: "EFI_END_OF_FILE",
    32: "EFI_INVALID_LANGUAGE", 33: "EFI_COMPROMISED_DATA", 34: "EFI_IP_ADDRESS_CONFLICT",
    35: "EFI_HTTP_ERROR",
}


# And its warnings (Appendix D, Table D-2): no error bit.
UEFI_WARNINGS = {1: "EFI_WARN_UNKNOWN_GLYPH", 2: "EFI_WARN_DELETE_FAILURE",
                 3: "EFI_WARN_WRITE_FAILURE", 4: "EFI_WARN_BUFFER_TOO_SMALL",
                 5: "EFI_WARN_STALE_DATA", 6: "EFI_WARN_FILE_SYSTEM",
                 7: "EFI_WARN_RESET_REQUIRED"}


class Statuses(unittest.TestCase):
    def test_table_has_one_entry_per_code_name_and_text(self):
        for column in range(3):
            values = [row[column] for row in status.STATUSES]
            self.assertEqual(len(values), len(set(values)))

    def test_lookups(self):
        self.assertEqual(status.from_firmware_text("Access Denied"), ERROR | 15)
        self.assertIsNone(status.from_firmware_text("Mystery"))
        self.assertEqual(status.from_shell_lasterror(0), 0)
        self.assertEqual(status.from_shell_lasterror(9), ERROR | 9)
        self.assertEqual(status.label(ERROR | 14), "0x800000000000000E (EFI_NOT_FOUND)")
        self.assertEqual(status.label(ERROR | 99), "0x8000000000000063")

    def test_exit_status_names_are_the_standards(self):
        self.assertEqual(status.label(0), "0x0 (EFI_SUCCESS)")
        for low, name in UEFI_ERRORS.items():
            known = status.label(ERROR | low)
            if "(" in known:  # the runner names what edk2 can report
                self.assertEqual(known, f"0x{ERROR | low:X} ({name})")
        for code, name in UEFI_WARNINGS.items():
            self.assertEqual(status.label(code), f"0x{code:X} ({name})")
        named = {code for code, _, _ in status.STATUSES}
        self.assertLessEqual({code & ~ERROR for code in named if code & ERROR}, set(UEFI_ERRORS))
        self.assertLessEqual({code for code in named if code and not code & ERROR},
                             set(UEFI_WARNINGS))


if __name__ == "__main__":
    support.main()
