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


CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def caret(text_):
    """Control characters in caret notation, as cat -v shows them (CR ^M,
    LF ^J, NUL ^@, DEL ^?)."""
    return CONTROL.sub(lambda m: "^" + chr(ord(m.group()) ^ 0x40), text_)


def image_lines(text_):
    """The image's console lines. The image ends every line with CR LF, so
    only that splits; any other control character there comes from the text
    it prints (a load option's UTF-16 unit whose low byte is CR, LF or NUL)
    and is shown in caret notation: a line keeps its label and stays one."""
    return [caret(line) for line in text_.split("\r\n")]


def tail(text_, count=6):
    """The last few non-empty lines, joined, for a message."""
    kept = [line for line in lines(text_) if line.strip()]
    return " | ".join(kept[-count:])


def rendering(options):
    """What the runner shows of text the image prints: edk2's serial
    terminal writes each UTF-16 unit whose low byte is ASCII text or one of
    the controls NUL, BS, LF, CR as that byte, any other as '?'; the runner
    shows those controls (and DEL) in caret notation."""
    units = options.encode("utf-16-le")
    shown = []
    for i in range(0, len(units), 2):
        low = units[i]
        shown.append(chr(low) if 0x20 <= low <= 0x7F or low in (0, 8, 10, 13) else "?")
    return caret("".join(shown))


def visible_until(marker):
    """A visible function for process.Qemu.start_echo: the console up to
    marker's first place, holding back an end that may be its beginning."""
    def visible(data):
        at = data.find(marker)
        if at >= 0:
            return at
        for k in range(min(len(marker) - 1, len(data)), 0, -1):
            if data.endswith(marker[:k]):
                return len(data) - k
        return len(data)
    return visible
