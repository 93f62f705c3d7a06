#!/usr/bin/python3
"""Boot an EFI image on Debian's edk2 AArch64 firmware under QEMU.

The image goes onto a small FAT disk made with mtools and is started either
from the UEFI Shell (a startup script runs it, then prints the shell's
%lasterror%) or by the firmware's boot manager from \\EFI\\BOOT\\BOOTAA64.EFI
(BdsDxe reports a failed start with the status text; a clean return simply
moves on to the next boot option). QEMU is always ended by this script.

Used by ./run and by the real-firmware tests.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
# The same package's Secure Boot build: its code image, and a variable store
# enrolled with Debian's test ("snakeoil") key, Secure Boot enforced.
SECURE_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
SHELL_IMAGE_NAME = "fwreport.efi"
BEGIN_MARK = "fwreport-run-begin"
STATUS_MARK = "fwreport-run-status"

# Terminal control sequences the firmware's console writes: CSI sequences
# (colours, cursor moves, "ESC [ = 3 h" mode sets) and lone two-byte escapes.
ESCAPE = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78]")

# edk2's text for EFI_STATUS codes ("%r"), as BdsDxe prints a failed start.
ERROR_BIT = 1 << 63
STATUS_TEXT = {
    "Success": 0,
    "Load Error": ERROR_BIT | 1,
    "Invalid Parameter": ERROR_BIT | 2,
    "Unsupported": ERROR_BIT | 3,
    "Bad Buffer Size": ERROR_BIT | 4,
    "Buffer Too Small": ERROR_BIT | 5,
    "Not Ready": ERROR_BIT | 6,
    "Device Error": ERROR_BIT | 7,
    "Write Protected": ERROR_BIT | 8,
    "Out of Resources": ERROR_BIT | 9,
    "Volume Corrupt": ERROR_BIT | 10,
    "Volume Full": ERROR_BIT | 11,
    "No Media": ERROR_BIT | 12,
    "Media changed": ERROR_BIT | 13,
    "Not Found": ERROR_BIT | 14,
    "Access Denied": ERROR_BIT | 15,
    "No Response": ERROR_BIT | 16,
    "No mapping": ERROR_BIT | 17,
    "Time out": ERROR_BIT | 18,
    "Not started": ERROR_BIT | 19,
    "Already started": ERROR_BIT | 20,
    "Aborted": ERROR_BIT | 21,
    "Security Violation": ERROR_BIT | 26,
}
STATUS_NAME = {
    0: "EFI_SUCCESS",
    ERROR_BIT | 1: "EFI_LOAD_ERROR",
    ERROR_BIT | 2: "EFI_INVALID_PARAMETER",
    ERROR_BIT | 3: "EFI_UNSUPPORTED",
    ERROR_BIT | 9: "EFI_OUT_OF_RESOURCES",
    ERROR_BIT | 14: "EFI_NOT_FOUND",
    ERROR_BIT | 15: "EFI_ACCESS_DENIED",
    ERROR_BIT | 26: "EFI_SECURITY_VIOLATION",
}


def status_label(status):
    if status is None:
        return "unknown"
    name = STATUS_NAME.get(status)
    return f"0x{status:X}" + (f" ({name})" if name else "")


class BootError(Exception):
    """The boot did not reach a result: QEMU failed, or a wait timed out."""


class FirmwareStall(BootError):
    """The firmware never got as far as starting the image."""


def clean(raw):
    """The console bytes as text lines, without escapes or carriage returns."""
    text = ESCAPE.sub(b"", raw).decode("utf-8", "replace")
    return [line.rstrip("\r").split("\r")[-1] for line in text.split("\n")]


def blank_disk(disk):
    """An empty FAT disk image: 32 MiB, one partition-less FAT volume, which
    the firmware maps as FS0:."""
    subprocess.run(["mformat", "-i", disk, "-C", "-T", "65536", "-h", "16", "-s", "32", "::"],
                   check=True, capture_output=True)


def make_disk(workdir, efi, mode, load_args):
    """A FAT disk image for the chosen start path; returns its path."""
    disk = os.path.join(workdir, "disk.img")
    run = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True)
    blank_disk(disk)
    if mode == "shell":
        script = os.path.join(workdir, "startup.nsh")
        command = f"\\{SHELL_IMAGE_NAME}" + (f" {load_args}" if load_args else "")
        with open(script, "w", newline="") as f:
            f.write("@echo -off\r\nfs0:\r\n")
            f.write(f"echo {BEGIN_MARK}\r\n{command}\r\n")
            f.write(f"echo {STATUS_MARK} %lasterror%\r\nreset -s\r\n")
        run("mcopy", "-i", disk, efi, f"::/{SHELL_IMAGE_NAME}")
        run("mcopy", "-i", disk, script, "::/startup.nsh")
    else:
        run("mmd", "-i", disk, "::/EFI", "::/EFI/BOOT")
        run("mcopy", "-i", disk, efi, "::/EFI/BOOT/BOOTAA64.EFI")
    return disk


def qemu_command(disk, acpi=True, cpu="cortex-a57", memory="512M", gdb=False, monitor=None,
                 gdb_socket=None, secure_vars=None):
    machine = "virt" + ("" if acpi else ",acpi=off")
    if secure_vars:
        firmware = ["-drive", f"if=pflash,format=raw,readonly=on,file={SECURE_CODE}",
                    "-drive", f"if=pflash,format=raw,file={secure_vars}"]
    else:
        firmware = ["-bios", FIRMWARE]
    cmd = [
        "qemu-system-aarch64", "-M", machine, "-cpu", cpu, "-m", memory,
        "-display", "none", "-nodefaults", "-no-user-config", "-serial", "stdio",
        "-monitor", "none",
    ] + firmware + [
        "-drive", f"if=none,id=disk0,format=raw,file={disk}",
        "-device", "virtio-blk-pci,drive=disk0",
        "-no-reboot",
    ]
    if gdb:
        cmd += ["-s", "-S"]
    if monitor:
        cmd += ["-qmp", f"unix:{monitor},server=on,wait=off"]
    if gdb_socket:  # paused until the probe's gdb connection lets it go
        cmd += ["-chardev", f"socket,id=gdb0,path={gdb_socket},server=on,wait=off",
                "-gdb", "chardev:gdb0", "-S"]
    return cmd


class Qemu:
    """A running QEMU whose serial console is collected in the background."""

    def __init__(self, cmd, echo_raw=False):
        self.raw = bytearray()
        self.lock = threading.Condition()
        self.echo_raw = echo_raw
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            with self.lock:
                if not chunk:
                    self.lock.notify_all()
                    return
                self.raw += chunk
                self.lock.notify_all()
            if self.echo_raw:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()

    def console(self):
        """The console so far, without terminal escapes."""
        with self.lock:
            return ESCAPE.sub(b"", bytes(self.raw))

    def wait_for(self, pattern, deadline, start=0, error=BootError):
        """Waits until pattern (a bytes regex) appears in the console text at
        or after offset start; returns the match (offsets are console text's)."""
        regex = re.compile(pattern)
        with self.lock:
            while True:
                m = regex.search(ESCAPE.sub(b"", bytes(self.raw)), start)
                if m:
                    return m
                if self.proc.poll() is not None and not self.reader.is_alive():
                    raise error(f"QEMU ended before {pattern!r} appeared")
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = clean(ESCAPE.sub(b"", bytes(self.raw[-600:])))
                    raise error(f"timed out waiting for {pattern!r}; the console ended with: "
                                    + " | ".join(line for line in tail if line.strip()))
                self.lock.wait(min(left, 0.2))

    def send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def finish(self, grace=5.0):
        """Lets QEMU end by itself within grace seconds, else ends it."""
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.reader.join(timeout=2)
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass

    def text(self):
        with self.lock:
            return bytes(self.raw)


def wait_for_sockets(paths, deadline):
    while not all(os.path.exists(p) for p in paths):
        if time.monotonic() > deadline:
            raise BootError("QEMU did not open its sockets")
        time.sleep(0.02)


class Result:
    def __init__(self, lines, status, raw, refused=False):
        self.lines = lines      # the image's console lines
        self.status = status    # EFI_STATUS as the firmware saw it
        self.raw = raw          # the whole console, bytes
        self.refused = refused  # the firmware would not load it; status says why


def run_shell(qemu, deadline):
    # Skip the shell's startup countdown: any key but ESC starts the script.
    qemu.wait_for(rb"Press ESC in \d+ seconds", deadline, error=FirmwareStall)
    qemu.send(b"\r")
    begin = qemu.wait_for(BEGIN_MARK.encode() + rb"\r?\n", deadline, error=FirmwareStall)
    end = qemu.wait_for(STATUS_MARK.encode() + rb" (0x[0-9A-Fa-f]+)", deadline, begin.end())
    qemu.finish()
    lines = clean(qemu.console()[begin.end():end.start()])
    # The shell's %lasterror% keeps only the low 32 bits of an image's
    # status: an error comes back without its error bit.
    shell_status = int(end.group(1), 16)
    return lines[:-1], (ERROR_BIT | shell_status) if shell_status else 0, False


def status_from_text(text):
    reason = text.decode().strip()
    if reason not in STATUS_TEXT:
        raise BootError(f"firmware reported an unknown status text {reason!r}")
    return STATUS_TEXT[reason]


def run_boot_manager(qemu, deadline):
    option = rb'Boot[0-9A-F]{4} "UEFI Misc Device"[^\n]*'
    started = qemu.wait_for(
        rb"BdsDxe: (?:starting " + option + rb"\n|failed to load " + option +
        rb": ([^\r\n]+)\r?\n)", deadline, error=FirmwareStall)
    if started.group(1) is not None:  # refused before it ran (Secure Boot)
        qemu.kill()
        return [], status_from_text(started.group(1)), True
    # A failed start is reported with the status's text; a clean return goes
    # on to the next boot option.
    outcome = qemu.wait_for(
        rb"BdsDxe: (?:failed to start " + option + rb": ([^\r\n]+)\r?\n"
        rb"|loading Boot[0-9A-F]{4} )", deadline, started.end())
    qemu.kill()
    lines = clean(qemu.console()[started.end():outcome.start()])
    status = 0 if outcome.group(1) is None else status_from_text(outcome.group(1))
    return lines[:-1], status, False


def boot(efi, mode="shell", acpi=True, load_args="", cpu="cortex-a57", memory="512M",
         timeout=90.0, echo_raw=False, on_start=None, gdb=False, monitor=None,
         gdb_socket=None, secure_boot=False, disk=None):
    """Boots efi once and returns a Result. Raises BootError when no result came.
    disk: a ready disk image to boot (from the boot manager) instead of one
    made for efi."""
    if mode not in ("shell", "boot-manager"):
        raise ValueError(mode)
    if (secure_boot or disk) and mode != "boot-manager":
        raise ValueError("Secure Boot and ready disks start from the boot manager")
    if "\r" in load_args or "\n" in load_args:
        raise ValueError("load options must be one line")
    workdir = tempfile.mkdtemp(prefix="fwreport-qemu-")
    qemu = None
    try:
        if disk is None:
            disk = make_disk(workdir, efi, mode, load_args)
        else:  # booted as given, but never written to
            shutil.copyfile(disk, os.path.join(workdir, "disk.img"))
            disk = os.path.join(workdir, "disk.img")
        secure_vars = None
        if secure_boot:  # a fresh variable store for every boot
            secure_vars = os.path.join(workdir, "vars.fd")
            shutil.copyfile(SECURE_VARS, secure_vars)
        qemu = Qemu(qemu_command(disk, acpi, cpu, memory, gdb, monitor, gdb_socket, secure_vars),
                    echo_raw=echo_raw)
        if monitor or gdb_socket:
            wait_for_sockets([p for p in (monitor, gdb_socket) if p], time.monotonic() + 30)
        if on_start:
            on_start(qemu)
        deadline = time.monotonic() + timeout
        runner = run_shell if mode == "shell" else run_boot_manager
        lines, status, refused = runner(qemu, deadline)
        return Result(lines, status, qemu.text(), refused)
    finally:
        if qemu:
            qemu.kill()
        shutil.rmtree(workdir, ignore_errors=True)


RAM_BASE = 0x40000000  # start of RAM on QEMU's virt machine


def memory_bytes(memory):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(memory[:-1]) * units[memory[-1].upper()] if memory[-1].isalpha() else int(memory)


def elf_symbols(elf):
    """{name: value} of an ELF64 little-endian file's symbol table."""
    data = open(elf, "rb").read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = {}
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 24):
            name, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", data, off)
            end = data.index(b"\0", strtab[4] + name)
            symbols[data[strtab[4] + name:end].decode()] = value
    return symbols


def qmp_command(path, command, arguments, timeout=60.0):
    """Runs one QMP command over QEMU's monitor socket; returns its reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        stream = sock.makefile("rwb")

        def reply():
            while True:
                message = json.loads(stream.readline())
                if "return" in message or "error" in message:
                    return message

        stream.readline()  # the greeting
        for request in ({"execute": "qmp_capabilities"},
                        {"execute": command, "arguments": arguments}):
            stream.write(json.dumps(request).encode() + b"\n")
            stream.flush()
            answer = reply()
        if "error" in answer:
            raise BootError(f"QEMU refused {command}: {answer['error']}")
        return answer


class GdbRemote:
    """The few packets of the GDB remote protocol the probe needs."""

    def __init__(self, where, timeout=60.0):
        """where: a Unix socket's path, or a (host, port) pair."""
        family = socket.AF_INET if isinstance(where, tuple) else socket.AF_UNIX
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(where)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _packet(self):
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                body = self.buffer[start + 1:end]
                self.buffer = self.buffer[end + 3:]
                self.sock.sendall(b"+")
                return body.decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise BootError("gdb stub closed the connection")
            self.buffer += chunk

    def request(self, command, reply=True):
        checksum = sum(command.encode()) & 0xFF
        self.sock.sendall(f"${command}#{checksum:02x}".encode())
        return self._packet() if reply else None

    def wait_stop(self):
        return self._packet()


def find_boot_services_exit(memory, cpu, acpi, timeout):
    """The address of the firmware's Exit service: booted once with a blank
    disk to the shell's countdown, where the boot services table is found in
    RAM by its signature. The DXE core, and with it Exit, sits at the same
    address in every boot of the same machine."""
    workdir = tempfile.mkdtemp(prefix="fwreport-probe-")
    qmp = os.path.join(workdir, "qmp.sock")
    disk = os.path.join(workdir, "blank.img")
    blank_disk(disk)
    qemu = Qemu(qemu_command(disk, acpi, cpu, memory, monitor=qmp))
    try:
        qemu.wait_for(rb"Press ESC in \d+ seconds", time.monotonic() + timeout, error=FirmwareStall)
        qmp_command(qmp, "stop", {})
        for ram in ram_windows(qmp, memory, workdir):
            at = ram.find(b"BOOTSERV")
            while at >= 0:
                if at % 8 == 0:
                    exit_service, = struct.unpack_from("<Q", ram, at + 0xD8)
                    if exit_service:
                        return exit_service
                at = ram.find(b"BOOTSERV", at + 1)
        raise BootError("the boot services table was not found in RAM")
    finally:
        qemu.kill()
        shutil.rmtree(workdir, ignore_errors=True)


def ram_windows(qmp, memory, workdir):
    """All of RAM, 64 MiB at a time from the bottom up (the firmware's own
    tables sit low), as bytes."""
    size = memory_bytes(memory)
    window = min(size, 64 << 20)
    dump_file = os.path.join(workdir, "ram.bin")
    for start in range(RAM_BASE, RAM_BASE + size, window):
        qmp_command(qmp, "pmemsave", {"val": start, "size": window, "filename": dump_file})
        with open(dump_file, "rb") as f:
            yield f.read()


def find_load_address(efi, elf, mode="shell", acpi=True, load_args="", cpu="cortex-a57",
                      memory="512M", timeout=90.0):
    """Boots efi; returns the address where the firmware loaded it (or None)
    and the boot's Result.

    A hardware breakpoint on the firmware's Exit service stops every image
    that calls it; the image is ours when the page below the caller's return
    address starts with our header and holds the globals report_main set."""
    exit_service = find_boot_services_exit(memory, cpu, acpi, timeout)
    image = open(efi, "rb").read()
    header = image[:0x170]
    symbols = elf_symbols(elf)
    text_start, globals_at = symbols["image_entry"], symbols["boot_services"]
    workdir = tempfile.mkdtemp(prefix="fwreport-probe-")
    gdb_sock = os.path.join(workdir, "gdb.sock")
    found, failure = [], []

    def watch():
        deadline = time.monotonic() + timeout
        try:
            gdb = GdbRemote(gdb_sock, timeout)
        except OSError as e:
            failure.append(e)
            return
        try:
            if gdb.request(f"Z1,{exit_service:x},4") != "OK":
                raise BootError("QEMU refused a hardware breakpoint on Exit")
            stopped = False
            while not found and time.monotonic() < deadline:
                if stopped:  # step off the breakpoint before going on
                    gdb.request(f"z1,{exit_service:x},4")
                    gdb.request("s")
                    gdb.request(f"Z1,{exit_service:x},4")
                gdb.request("c", reply=False)
                gdb.wait_stop()
                stopped = True
                registers = gdb.request("g")
                x30 = int.from_bytes(bytes.fromhex(registers[30 * 16:31 * 16]), "little")
                for base in ((x30 & ~0xFFF) - text_start, (x30 & ~0xFFF) - text_start - 0x1000):
                    if base <= 0:
                        continue
                    start = bytes.fromhex(gdb.request(f"m{base:x},{len(header):x}") or "")
                    data = gdb.request(f"m{base + globals_at:x},18")
                    # The loader writes the actual base into ImageBase.
                    if (start[:0x70] == header[:0x70] and start[0x78:] == header[0x78:]
                            and len(data) == 48 and int(data, 16) != 0):
                        found.append(base)
                        break
        except (OSError, BootError, ValueError) as e:
            failure.append(e)
        finally:
            try:  # detaching removes the breakpoint and lets the machine run on
                gdb.request("D")
            except OSError:
                pass
            gdb.close()

    # The watch runs beside the boot, which answers the shell meanwhile.
    watcher = threading.Thread(target=watch, daemon=True)
    try:
        result = boot(efi, mode, acpi, load_args, cpu, memory, timeout,
                      on_start=lambda qemu: watcher.start(), gdb_socket=gdb_sock)
    finally:
        if watcher.is_alive():
            watcher.join(timeout=5)
        shutil.rmtree(workdir, ignore_errors=True)
    if not found and failure:
        raise BootError(f"the load-address probe failed: {failure[0]}")
    return (found[0] if found else None), result


def announce_gdb(opts):
    print("Finding the image's load address with a first boot...", flush=True)
    address, _ = find_load_address(opts.efi, opts.gdb, opts.mode, not opts.no_acpi, opts.args,
                                opts.cpu, opts.memory)
    where = f"0x{address:X}" if address is not None else "ADDRESS"
    print(f"""QEMU is waiting for gdb on localhost:1234.{'' if address is not None else
        " The load address could not be found; the firmware prints none."}
The firmware loads the image at {where}. In another terminal:

  gdb-multiarch -q -ex 'target remote localhost:1234' \\
      -ex 'add-symbol-file {opts.gdb} -o {where}' \\
      -ex 'hbreak image_entry' -ex continue

(a hardware breakpoint, because the loader writes the image over a software one)
""", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("efi")
    ap.add_argument("--mode", choices=("shell", "boot-manager"), default="shell")
    ap.add_argument("--no-acpi", action="store_true")
    ap.add_argument("--args", default="")
    ap.add_argument("--raw", action="store_true")
    ap.add_argument("--cpu", default="cortex-a57")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--timeout", type=float, default=90.0)
    ap.add_argument("--gdb", metavar="ELF", help="wait for gdb; ELF gives the symbols")
    ap.add_argument("--secure-boot", action="store_true")
    opts = ap.parse_args(argv)
    on_start = None
    if opts.gdb:
        on_start = lambda qemu: announce_gdb(opts)
        opts.timeout = 24 * 3600.0  # a debugging session takes what it takes
    try:
        result = boot(opts.efi, opts.mode, not opts.no_acpi, opts.args, opts.cpu, opts.memory,
                      opts.timeout, echo_raw=opts.raw, on_start=on_start, gdb=bool(opts.gdb),
                      secure_boot=opts.secure_boot)
    except BootError as e:
        print(f"\nrun: {e}", file=sys.stderr)
        return 1
    if opts.raw:
        sys.stdout.write("\n")
    else:
        for line in result.lines:
            print(line)
    if result.refused:
        print(f"The firmware refused to load the image: {status_label(result.status)}")
        return 1
    print(f"Exit status: {status_label(result.status)}")
    return 0 if result.status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
