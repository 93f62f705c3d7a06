"""The firmware's serial console as text: pure functions, no QEMU."""

import re

# Terminal control sequences edk2's console writes: CSI sequences (colours,
# cursor moves, "ESC [ = 3 h" mode sets) and lone two-byte escapes.
ESCAPE = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


def text(raw):
    """Console bytes as text without terminal escapes. The console is ASCII:
    edk2's terminal shows any other character as '?' or its low byte."""
    return ESCAPE.sub(b"", raw).decode("utf-8", "replace")


def lines(text_):
    """Text lines without line ends; of a line rewritten after a bare CR,
    only what was written last."""
    return [line.rstrip("\r").split("\r")[-1] for line in text_.split("\n")]


def tail(text_, count=6):
    """The last few non-empty lines, joined, for a message."""
    kept = [line for line in lines(text_) if line.strip()]
    return " | ".join(kept[-count:])


def rendering(options):
    """What edk2's serial terminal shows for text: each UTF-16 unit whose
    low byte is ASCII text or one of the controls NUL, BS, LF, CR shows as
    that byte, any other as '?'."""
    units = options.encode("utf-16-le")
    shown = []
    for i in range(0, len(units), 2):
        low = units[i]
        shown.append(chr(low) if 0x20 <= low <= 0x7F or low in (0, 8, 10, 13) else "?")
    return "".join(shown)
