"""The UEFI Shell start path: the startup script that runs the image, how
load options must be written so that the shell passes them on unchanged,
and the console of such a boot as an outcome. Pure functions, no QEMU.

What edk2's shell does to a script line, as measured on Debian's
qemu-efi-aarch64 (the image prints its load options, which are the line as
the shell passes it on):
  - "#" starts a comment; "^#" passes "#".
  - "%" starts a variable; "^%" passes "%", but a "^" right before it
    ("^^%") stays and the "%" is not escaped.
  - "%" and an ASCII digit is a script parameter, replaced by "" before
    any escape is read, "^" or not; other digits ("%٣", "%²") stay.
  - "^" before any other character stays in the line.
  - "|" outside double quotes, not after "^", splits the line into a pipe.
  - "<" and ">" forms ("<", ">", ">>", "1>", "2>>", ">v", ">a", ...) as
    words of their own, outside double quotes, redirect; written inside a
    word ("a>b") they do not, and neither do "1<" and "2<".
  - Double quotes stay in the line; an unmatched one is a script error.
  - Trailing spaces are trimmed.
  - A line is cut after 7999 characters.
  - A script starting with the byte order mark FF FE is read as UTF-16LE.
"""

import os
import re

from . import console, layout, records, status

IMAGE_NAME = layout.IMAGE_EFI  # fwreport's, in the disk's root directory
# The script's names on the disk: the one the shell runs at boot, and the
# one a warm run's bootstrap runs.
SCRIPT_NAMES = ("startup.nsh", "r.nsh")
# A warm run's first script, the same on the snapshot's blank disk as on
# every run's, in the same place (the disk's first file): the restored
# shell, whose FAT driver still holds what it read of the blank disk, can
# run it, and it reconnects the FAT driver (its lines go into lasterror,
# which the shell then sets to its status, as after any command: a
# variable of the runner's own would be one the cold run has not), then
# runs the run's script, read afresh. %1, %2: reconnect's handle and FAT
# driver. One line typed in the snapshot runs it all: every character the
# firmware prints costs it time (LoongArch 64's edk2 walks the device tree
# for each). "@" keeps a line's echo off while it runs, the run's script
# within it too: no "echo -off" line, each of which costs the shell a
# command's work.
BOOTSTRAP_NAME = "s.nsh"
BOOTSTRAP = f"@reconnect %1 %2 >v lasterror\r\n@{SCRIPT_NAMES[1]}\r\n"
COMMAND = "\\" + IMAGE_NAME
LINE_LIMIT = 7999
# The shell reads "1<" and "2<" as words: only output takes a stream number.
REDIRECTION = re.compile(r"[12]?>>?[av]?|<[av]?")
ASCII_DIGITS = "0123456789"


class Refusal(ValueError):
    """Load options the shell cannot pass on unchanged; the text says why."""


def escape(options, image_name=IMAGE_NAME):
    """The script-line that runs image_name (in the root directory) with
    load options the shell turns back into exactly options; raises Refusal
    for text no script line can carry."""
    if re.search(r"[\x00-\x1f\x7f]", options):
        raise Refusal("load options cannot hold control characters (line ends, tabs, ...): "
                      "the startup script is one line")
    try:
        options.encode("utf-16-le")
    except UnicodeEncodeError:
        raise Refusal("load options must be valid Unicode text") from None
    if options != options.rstrip(" "):
        raise Refusal("load options cannot end in a space: the UEFI Shell trims it")
    out, quoted = [], False
    for i, c in enumerate(options):
        before = options[i - 1] if i else ""
        if c == "%":
            # Only an ASCII digit makes a parameter: "%٣" and "%²" pass.
            if options[i + 1:i + 2] and options[i + 1] in ASCII_DIGITS:
                raise Refusal(f'"%{options[i + 1]}" cannot pass: the UEFI Shell replaces a script '
                              'parameter before it reads any escape')
            if before == "^":
                raise Refusal('"^%" cannot pass: the UEFI Shell keeps a "^" before "^%" and '
                              'then reads the "%" as the start of a variable')
            out.append("^%")
        elif c == "#":
            out.append("^#")
        elif c == '"':
            if before != "^":
                quoted = not quoted
            out.append(c)
        elif c == "|" and not quoted and before != "^":
            raise Refusal('"|" outside double quotes makes the UEFI Shell pipe the output to a '
                          'command; it passes only inside quotes (a "|" b), quotes included')
        else:
            out.append(c)
    if quoted:
        raise Refusal("an unmatched double quote: the UEFI Shell rejects the line")
    for word, inside in _words(options):
        if not inside and REDIRECTION.fullmatch(word):
            raise Refusal(f'"{word}" as a word of its own makes the UEFI Shell redirect the '
                          f'output; it passes inside a word ("a{word}b") or inside quotes, '
                          'quotes included')
    command = "\\" + image_name
    line = command + (" " + "".join(out) if options else "")
    units = len(line.encode("utf-16-le")) // 2
    if units > LINE_LIMIT:
        raise Refusal(f"load options too long: the UEFI Shell reads at most {LINE_LIMIT} "
                      f"characters of a script line, and this one is {units} "
                      f'("{command} ", the options and a "^" before each "%" and "#")')
    return line


def _words(options):
    """(word, whether any of it is inside double quotes) for each word."""
    words, word, inside, quoted = [], "", False, False
    for i, c in enumerate(options):
        if c == '"' and (i == 0 or options[i - 1] != "^"):
            quoted = not quoted
            inside = True
            word += c
        elif c == " " and not quoted:
            if word:
                words.append((word, inside))
            word, inside = "", False
        else:
            word += c
            inside = inside or quoted
    if word:
        words.append((word, inside))
    return words


@records.record
class Markers:
    """Lines the script echoes around the image. Random for each run, so that
    nothing the image prints can pass for them. The status line follows
    the image's last output at once, mid-line when that output has no line
    end; the end line after it always stands at a line start, and it is
    what makes the status line the shell's."""
    begin: str
    status: str

    @property
    def end(self):
        return f"{self.status} end"

    @staticmethod
    def new():
        # Short, since each character the firmware prints costs it time
        # (LoongArch 64's edk2 walks the device tree for every one): 32
        # random bits are beyond any image's guess.
        tag = os.urandom(4).hex()
        return Markers(f"fwr-b-{tag}", f"fwr-s-{tag}")


SCRIPT_HEAD = "@echo -off\r\nfs0:\r\n"


def scripts(command_line, markers, before=(), reset=True):
    """The disk's scripts, a (name, bytes) each (SCRIPT_NAMES), in UTF-16LE
    with a byte order mark, which the shell reads as such, so any text
    passes. startup.nsh, which a cold boot's shell runs, turns echo off and
    goes to FS0:; then it runs the command lines before (their output comes
    ahead of the begin marker), then the image between the two marker
    lines, then resets the machine (QEMU runs with -no-reboot, so it ends);
    without reset the shell prompts again and QEMU runs on. r.nsh, which a
    warm run's bootstrap runs with echo off (its line's "@") in FS0:\\, is
    the same without those first two lines: each line costs the shell
    time."""
    body = ("".join(f"{line}\r\n" for line in before)
            + f"echo {markers.begin}\r\n"
            f"{command_line}\r\n"
            f"echo {markers.status} %lasterror%\r\n"
            f"echo {markers.end}\r\n"
            + ("reset -s\r\n" if reset else ""))
    return tuple((name, b"\xff\xfe" + text.encode("utf-16-le"))
                 for name, text in zip(SCRIPT_NAMES, (SCRIPT_HEAD + body, body)))


def ending(markers, status, whole=False):
    """What the script's two lines after the image print once it returned
    status (%lasterror% is its low 32 bits), as console bytes; whole: with
    all its bits, as the runner marks them where no shell printed them."""
    shown = status if whole else status & 0xFFFFFFFF
    return f"{markers.status} 0x{shown:x}\r\n{markers.end}\r\n".encode()


@records.record
class Outcome:
    """How a boot ended. lines: the image's console lines; status: the
    EFI_STATUS the firmware received; refused: the firmware would not load
    the image (status says why)."""
    lines: tuple
    status: int
    refused: bool = False


class Failure(Exception):
    """The boot cannot reach a result (a script error, say)."""


COUNTDOWN = re.compile(r"Press ESC in \d+ seconds")


def countdown_seen(text):
    """The shell waits before it runs startup.nsh; any key but ESC ends the wait."""
    return COUNTDOWN.search(text) is not None


def outcome(text, markers):
    """The outcome of a shell boot from its console text (without escapes),
    or None while the image has not yet returned. The begin marker is the
    first line that is exactly it; the status is the last status marker
    whose line the end marker's line follows: those two stand at a line
    start, where the image's load options (the only text of the user's it
    prints) never do. The status marker itself may follow the image's
    unfinished last line, which is then the last of its lines."""
    begin = re.search(rf"(?m)^{markers.begin}\r?$", text)
    if begin is None:
        _check_script(text)
        return None
    # The line's end is awaited: the console comes in pieces, and a number
    # read before its last digit came is another number.
    ends = list(re.finditer(rf"{markers.status} (0x[0-9A-Fa-f]+)\r?\n{markers.end}\r?\n",
                            text[begin.end():]))
    if not ends:
        # A rejected image line is the shell's first words after the begin
        # marker; once the image runs, the console is its own (and its load
        # options may say anything), so nothing after that is read as one.
        after = text[begin.end():].lstrip("\r\n")
        refused = _check_script(after[:after.find("\n") + 1] if "\n" in after else "",
                                image_line=True)
        return Outcome((), refused, refused=True) if refused is not None else None
    end = ends[-1]
    # The text between the marker lines starts with the begin line's LF and
    # ends at the status line's start: drop that LF and the empty edges.
    region = text[begin.end():begin.end() + end.start()]
    image_lines = console.image_lines(region[1:] if region.startswith("\n") else region)
    if image_lines and image_lines[0] == "":
        image_lines = image_lines[1:]
    if image_lines and image_lines[-1] == "":
        image_lines = image_lines[:-1]
    return Outcome(tuple(image_lines), status.from_shell_lasterror(int(end.group(1), 16)))


# The shell's words for a script line it could not run, and the status in
# them ("Unsupported (line number 4)").
SCRIPT_ERROR = re.compile(r"(?m)^Script Error Status: ([^\r\n]*?)(?: \(line number \d+\))?\r?\n")


def _check_script(text, image_line=False):
    """Raises Failure when text holds the shell's verdict that the script
    cannot run. image_line: text is what the shell said of the image's
    line; a status there other than a parse error (Invalid Parameter, for
    a line it cannot read) is the firmware refusing to load the image, as
    the boot manager reports it: that status is returned."""
    m = SCRIPT_ERROR.search(text)
    if not m:
        return None
    code = status.from_firmware_text(m.group(1).strip())
    if image_line and code is not None and code != status.ERROR_BIT | 2:
        return code
    said = m.group(0).strip().removeprefix("Script Error Status: ")
    raise Failure(f"the UEFI Shell rejected the startup script: {said}")


# The shell's prompt: "Shell> ", or in a file system's directory its path
# ("FS0:\> ").
PROMPT = re.compile(r"(?:Shell|FS\d+:\\[^\r\n>]*)> ")


def prompt_after(text, words):
    """Whether the shell prompts in text after words."""
    at = text.find(words)
    return at >= 0 and PROMPT.search(text, at) is not None


def last_prompt(raw):
    """Where the last prompt begins in the raw console bytes (escapes and
    all), or -1."""
    found = [m.start() for m in re.finditer(PROMPT.pattern.encode(), raw)]
    return found[-1] if found else -1


FAT_DRIVER = "FAT File System Driver"  # FatPkg's driver, by its component name


def managing_driver(text, name=FAT_DRIVER):
    """The handle of the driver called name among those "dh -d HANDLE"
    says manage the handle ("Drv[70] : FAT File System Driver"), "" when
    none is, once the command has answered (text: the console since it
    was typed), else None."""
    if not PROMPT.search(text):
        return None
    found = re.search(r"Drv\[([0-9A-F]+)\]\s*:\s*" + re.escape(name) + r"\s*$", text,
                      re.MULTILINE)
    return found.group(1) if found else ""


def bootstrap_file():
    """The bootstrap as every shell disk holds it, its first file (a
    disk.blank first): its name, and BOOTSTRAP in UTF-16LE with a byte
    order mark."""
    return BOOTSTRAP_NAME, b"\xff\xfe" + BOOTSTRAP.encode("utf-16-le")


def bootstrap_command(handle, driver):
    """The line that runs the bootstrap: the file system's handle and its
    FAT driver's (only that driver is reconnected: reconnecting the disk's
    every driver takes the file system from under the running script).
    Named with its extension, the file is the shell's first try; without,
    the shell looks for the bare name in the current directory and on its
    path first (25 ms of a warm RISC-V 64 run)."""
    return f"{BOOTSTRAP_NAME} {handle} {driver}"


def reconnect_command(handle, driver):
    """The reconnection alone, its lines shown (for a shell handed to a
    person, whose console shows only what follows its last prompt)."""
    return f"reconnect {handle} {driver}"


def script_started(text, begin):
    """"started" once the begin marker line is in text (the console since
    the bootstrap's line was entered), "missing" once the shell prompts
    again without it, else None."""
    if begin in text:
        return "started"
    return "missing" if PROMPT.search(text) else None


def reconnected(text, handle):
    """"success", "failed" once the shell prompts again without success, or
    None while reconnect runs. text: the console since it was typed."""
    if f"Connect - Handle [{handle}] Result Success" in text:
        return "success"
    return "failed" if PROMPT.search(text) else None


def file_system_handle(text):
    """The handle "dh -p SimpleFileSystem" names ("BD: SimpleFileSystem
    DiskIO ..."), once the command has answered, or None."""
    for line in text.splitlines():
        head, _, rest = line.strip().partition(": ")
        if rest.startswith("SimpleFileSystem") and head and all(
                c in "0123456789ABCDEF" for c in head):
            return head
    return None
