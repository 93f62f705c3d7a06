"""EFI_STATUS values: the code, the UEFI specification's name and edk2's
text for it (the "%r" form BdsDxe prints when a start fails)."""

ERROR_BIT = 1 << 63

# (code, UEFI name, edk2's text)
STATUSES = (
    (0, "EFI_SUCCESS", "Success"),
    (ERROR_BIT | 1, "EFI_LOAD_ERROR", "Load Error"),
    (ERROR_BIT | 2, "EFI_INVALID_PARAMETER", "Invalid Parameter"),
    (ERROR_BIT | 3, "EFI_UNSUPPORTED", "Unsupported"),
    (ERROR_BIT | 4, "EFI_BAD_BUFFER_SIZE", "Bad Buffer Size"),
    (ERROR_BIT | 5, "EFI_BUFFER_TOO_SMALL", "Buffer Too Small"),
    (ERROR_BIT | 6, "EFI_NOT_READY", "Not Ready"),
    (ERROR_BIT | 7, "EFI_DEVICE_ERROR", "Device Error"),
    (ERROR_BIT | 8, "EFI_WRITE_PROTECTED", "Write Protected"),
    (ERROR_BIT | 9, "EFI_OUT_OF_RESOURCES", "Out of Resources"),
    (ERROR_BIT | 10, "EFI_VOLUME_CORRUPTED", "Volume Corrupt"),
    (ERROR_BIT | 11, "EFI_VOLUME_FULL", "Volume Full"),
    (ERROR_BIT | 12, "EFI_NO_MEDIA", "No Media"),
    (ERROR_BIT | 13, "EFI_MEDIA_CHANGED", "Media changed"),
    (ERROR_BIT | 14, "EFI_NOT_FOUND", "Not Found"),
    (ERROR_BIT | 15, "EFI_ACCESS_DENIED", "Access Denied"),
    (ERROR_BIT | 16, "EFI_NO_RESPONSE", "No Response"),
    (ERROR_BIT | 17, "EFI_NO_MAPPING", "No mapping"),
    (ERROR_BIT | 18, "EFI_TIMEOUT", "Time out"),
    (ERROR_BIT | 19, "EFI_NOT_STARTED", "Not started"),
    (ERROR_BIT | 20, "EFI_ALREADY_STARTED", "Already started"),
    (ERROR_BIT | 21, "EFI_ABORTED", "Aborted"),
    (ERROR_BIT | 26, "EFI_SECURITY_VIOLATION", "Security Violation"),
    (1, "EFI_WARN_UNKNOWN_GLYPH", "Warning Unknown Glyph"),
    (2, "EFI_WARN_DELETE_FAILURE", "Warning Delete Failure"),
    (3, "EFI_WARN_WRITE_FAILURE", "Warning Write Failure"),
    (4, "EFI_WARN_BUFFER_TOO_SMALL", "Warning Buffer Too Small"),
    (5, "EFI_WARN_STALE_DATA", "Warning Stale Data"),
    (6, "EFI_WARN_FILE_SYSTEM", "Warning File System"),
    (7, "EFI_WARN_RESET_REQUIRED", "Warning Reset Required"),
)

_BY_CODE = {code: name for code, name, _ in STATUSES}
_BY_TEXT = {text: code for code, _, text in STATUSES}
_BY_NAME = {name: code for code, name, _ in STATUSES}


def from_firmware_text(text):
    """The code for edk2's text of a status, or None if it is not known."""
    return _BY_TEXT.get(text.strip())


def from_shell_lasterror(value):
    """The UEFI Shell's %lasterror% keeps only the low 32 bits of an image's
    status, so an error comes back without its error bit. fwreport returns
    no warnings, so any non-zero value is an error (a user's image's own
    status is watched at Exit: exitwatch)."""
    return (ERROR_BIT | value) if value else 0


ERROR_BIT_32 = 1 << 31  # where a 32-bit UEFI (IA32, 32-bit Arm) keeps the error bit


def from_32_bits(value):
    """A 32-bit UEFI's EFI_STATUS in the 64-bit form every name and exit
    status here is written in: its error bit moved from bit 31 to bit 63."""
    value &= (1 << 32) - 1
    return ERROR_BIT | (value & ~ERROR_BIT_32) if value & ERROR_BIT_32 else value


def name(code):
    """The UEFI name of a code, or None if it has none here."""
    return _BY_CODE.get(code)


def from_name(text):
    """The code of a UEFI name such as EFI_ACCESS_DENIED, or None."""
    return _BY_NAME.get(text)


def label(code):
    """0x800000000000000E (EFI_NOT_FOUND), or just the number if unnamed."""
    if code is None:
        return "unknown"
    name = _BY_CODE.get(code)
    return f"0x{code:X}" + (f" ({name})" if name else "")
