"""The boot manager start path: BdsDxe boots the first boot option, the
removable-media path \\EFI\\BOOT\\BOOTAA64.EFI of the boot disk. Its console
as an outcome; pure functions, no QEMU.

BdsDxe prints "BdsDxe: loading Boot0001 "NAME" from PATH", then "starting
..." once the image is loaded, or "failed to load ...: TEXT" when it is
refused (Secure Boot). A failed start is reported as "failed to start ...:
TEXT"; after a clean return it goes on to the next boot option, "loading
Boot0002 ...". TEXT is edk2's name of the status.
"""

import re

from . import console, status
from .shell import Failure, Outcome

# How BdsDxe begins each line it prints.
FIRMWARE_WORDS = "BdsDxe: "
# Any boot option but the firmware's built-in shell, which comes last.
NAMED = r'Boot[0-9A-F]{4} "(?!EFI Internal Shell)[^"\r\n]*"'
OPTION = NAMED + r"[^\r\n]*"
STARTED = re.compile(r"BdsDxe: (?:starting " + OPTION + r"\r?\n"
                     r"|failed to load " + OPTION + r": ([^\r\n]+)\r?\n)")
ENDED = re.compile(r"BdsDxe: (?:failed to start " + OPTION + r": ([^\r\n]+)\r?\n"
                   r"|loading Boot[0-9A-F]{4} )")


def _code(text):
    """The error status of edk2's text for it: a name, or for a code it has
    no name for, hex digits (its low 32 bits)."""
    code = status.from_firmware_text(text)
    if code is None and re.fullmatch(r"[0-9A-Fa-f]{1,16}", text.strip()):
        code = status.ERROR_BIT | int(text, 16)
    if code is None:
        raise Failure(f"the firmware reported a status this runner does not know: {text!r}")
    return code


def outcome(text):
    """The outcome of a boot-manager boot from its console text (without
    escapes), or None while the image has not yet returned."""
    started = STARTED.search(text)
    if started is None:
        return None
    if started.group(1) is not None:  # refused before it ran
        return Outcome((), _code(started.group(1)), refused=True)
    ended = ENDED.search(text, started.end())
    if ended is None:
        return None
    image_lines = console.image_lines(text[started.end():ended.start()])
    if image_lines and image_lines[-1] == "":
        image_lines = image_lines[:-1]
    code = 0 if ended.group(1) is None else _code(ended.group(1))
    return Outcome(tuple(image_lines), code)


def boot_path(text):
    """The device path BdsDxe names for the option it loaded, or None."""
    m = re.search(r"BdsDxe: loading " + NAMED + r" from (\S+)", text)
    return m.group(1) if m else None


# What BdsDxe says when it has tried every boot option and none started:
# nothing more comes (it waits for a key at its menu).
NOTHING_TO_BOOT = "BdsDxe: No bootable option or device was found."


def dead_end(text, start):
    """What the firmware said when it can boot nothing at all, as one line
    for the user, or None. start: the run's start path; for the shell's, a
    Secure Boot refusal of the shell itself says to use the boot manager."""
    if NOTHING_TO_BOOT not in text:
        return None
    said = f"the firmware found nothing it could boot: it said \"{NOTHING_TO_BOOT}\""
    if start == "shell" and "Shell>" not in text:
        # No shell ran: a build without one, or a Secure Boot that refuses it.
        why = " (its Secure Boot refused it: Security Violation)" if "Security Violation" \
            in text else ""
        said += (f"; no UEFI Shell ran{why}, and the image starts from it: try "
                 "--boot-manager")
    return said

