"""The UEFI architectures ./run boots, one row each: what the image's PE
Machine field names, the QEMU that runs it, the board, the removable-media
file name, the firmware's package and descriptor architecture, and what a
run of it can do so far. A new architecture is a new row."""

import contextlib
import re
import shutil
import subprocess

from . import cache as cache_files, layout, records


OLDEST_QEMU = (7, 2)  # Debian 12's, the oldest release ./run runs on


@records.record
class Architecture:
    """One architecture. name: as the JSON's "architecture" gives it;
    label: in words; machine: the PE Machine value UEFI assigns it; bits:
    the width of UINTN and EFI_STATUS; qemu, qemu_package: the QEMU that
    runs it and its Debian package; board: QEMU's -M; removable: the file
    the boot manager starts from \\EFI\\BOOT\\; descriptor: its name in
    QEMU's firmware descriptors; packages: the Debian package of its edk2
    build in Debian 12 and 13 (None: that release has none); qemu_needed:
    the oldest QEMU that runs Debian's build, and the release whose QEMU is
    that new.
    gdb_exit: the gdb register numbers of Exit's ImageHandle and ExitStatus
    (None: the shell's %lasterror% holds the whole status already);
    gdb_pc: the program counter's, in registers of the machine's width;
    gdb_return: the gdb numbers of the return address's, the stack
    pointer's and the return value's registers at a call (the first None
    where a call pushes its return address)."""
    name: str
    label: str
    machine: int
    bits: int
    qemu: str
    qemu_package: str
    board: str
    removable: str
    descriptor: str
    packages: tuple
    qemu_needed: tuple = OLDEST_QEMU
    qemu_release: str = "debian12"
    gdb_exit: tuple = None
    gdb_pc: int = None
    gdb_return: tuple = None
    pe32: bool = False
    flash_bank: int = None  # each flash bank's size, where QEMU wants the files that long
    variable_flash: int = None  # the guest address of the second bank, edk2's variable store
    ram_base: int = 0
    # Bytes from ram_base that are RAM whatever the machine's size, where
    # the board puts the rest elsewhere (None: all of it is there).
    low_ram: int = None
    banner: str = None  # the firmware's first words on the console, from its earliest phase
    device_tree: bool = False  # QEMU leaves a device tree at the start of RAM
    # Debian's store with its test key enrolled and Secure Boot enforced, and
    # that key and its certificate, relative to the package's root (None:
    # Debian ships none for this architecture).
    secure_store: tuple = None
    acpi: bool = True  # the board gives the firmware ACPI tables (32-bit Arm virt: a tree only)
    # Its boot manager says nothing of the options it starts (Debian's
    # RISC-V 64 and LoongArch 64 builds print none of BdsDxe's "loading" and
    # "starting" lines): the runner marks where the image's output begins
    # and ends itself, at its StartImage and its Exit (probe.BoundsWatch).
    silent_boot_manager: bool = False
    # Its CPU's timer is not armed again when QEMU loads the machine (QEMU
    # 10's LoongArch constant timer): the snapshot is taken with the CPU
    # stopped awake, not halted in its idle instruction, where a restore
    # has it run these instructions first, which write the timer's own
    # configuration back (its registers are put back after them). With
    # them, halt: the idle instruction's (mask, value), after which a CPU
    # that waits is halted. None: the machine's timer comes back by itself.
    timer_rearm: bytes = None
    # Whether a warm run catches StartImage by a read watchpoint on its slot
    # in the boot services table (calls), and sets the breakpoint on Exit
    # only then: the cheaper where a breakpoint slows the whole machine
    # more than accesses to that table's page cost under a watch. Measured
    # (warm runs from the shell, against none of either): on LoongArch 64
    # a breakpoint from the restore on about 90 ms, the watch and the later
    # breakpoint 50 ms; on AArch64, x86-64 and RISC-V 64 the watch cost
    # the more (RISC-V 64: 100 ms against 50), the table's page being one
    # of the firmware's hottest there.
    watch_start_image: bool = False
    halt: tuple = None
    # gdb commands after exec-file names the image or its ELF: gdb takes an
    # x86 PE file for a Windows program, whose thread block newer gdbs ask
    # the stub for (qGetTIBAddr), and then drop the connection.
    gdb_setup: tuple = ()
    # None when gdb reads the image itself (a PE file with DWARF, or none),
    # else why --gdb needs --symbols naming an ELF file.
    gdb_symbols: str = None
    # Its functions' addresses carry the Thumb bit (bit 0), which the code's
    # own address, where a breakpoint goes, has clear.
    thumb: bool = False
    # The CPU models --cpu offers, each measured booting Debian's build
    # under TCG (and, where the machine migrates, starting warm), the
    # default first: AArch64's is always given; another board's own (the
    # first) is QEMU's choice unless --cpu names one.
    cpus: tuple = ()
    # None when --no-acpi means something for its board (a device tree
    # instead, or a tree only already), else why not.
    no_acpi: str = None

    @property
    def removable_path(self):
        return "/".join(layout.REMOVABLE_DIRS + (self.removable,))


Q35_NO_ACPI = "its q35 board has no device tree to give instead"

AARCH64 = Architecture("aarch64", "AArch64", 0xAA64, 64, "qemu-system-aarch64", "qemu-system-arm",
                       "virt", layout.REMOVABLE_NAME, "aarch64",
                       ("qemu-efi-aarch64", "qemu-efi-aarch64"), gdb_exit=(0, 1),
                       gdb_pc=32,  # x0..x30, sp, then pc
                       gdb_return=(30, 31, 0),  # x30, sp, x0
                       cpus=("cortex-a57", "cortex-a35", "cortex-a53", "cortex-a72", "cortex-a76",
                             "neoverse-n1", "max"),
                       flash_bank=64 << 20, variable_flash=0x04000000, ram_base=0x40000000,
                       banner="UEFI firmware", device_tree=True)
ARCHITECTURES = (
    AARCH64,
    Architecture("x86-64", "x86-64", 0x8664, 64, "qemu-system-x86_64", "qemu-system-x86", "q35",
                 "BOOTX64.EFI", "x86_64", ("ovmf", "ovmf"), gdb_exit=(2, 3),  # RCX, RDX
                 gdb_pc=16,  # rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8..r15, rip
                 gdb_return=(None, 7, 0),  # [rsp], rsp, rax
                 gdb_setup=("set osabi none",),
                 cpus=("qemu64", "Nehalem", "Skylake-Client", "EPYC", "max"),
                 no_acpi=Q35_NO_ACPI,
                 secure_store=("usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
                               "usr/share/ovmf/PkKek-1-snakeoil.key",
                               "usr/share/ovmf/PkKek-1-snakeoil.pem")),
    Architecture("ia32", "IA32", 0x014C, 32, "qemu-system-i386", "qemu-system-x86", "q35",
                 "BOOTIA32.EFI", "i386", ("ovmf-ia32", "ovmf-ia32"), pe32=True,
                 gdb_pc=8,  # eax, ecx, edx, ebx, esp, ebp, esi, edi, eip
                 gdb_return=(None, 4, 0),  # [esp], esp, eax
                 gdb_setup=("set osabi none",),
                 cpus=("qemu32", "pentium3", "coreduo", "max"), no_acpi=Q35_NO_ACPI),
    Architecture("arm", "32-bit Arm", 0x01C2, 32, "qemu-system-arm", "qemu-system-arm", "virt",
                 "BOOTARM.EFI", "arm", ("qemu-efi-arm", "qemu-efi-arm"), pe32=True,
                 gdb_pc=15,  # r0..r14, pc
                 gdb_return=(14, 13, 0),  # lr, sp, r0
                 thumb=True, cpus=("cortex-a15", "cortex-a7", "max"),
                 # An EABI ELF is GNU/Linux's to newer gdbs (Debian 13's), which look for
                 # its shared libraries and its name through the stub, and warn.
                 gdb_setup=("set osabi none",),
                 gdb_symbols=("gdb-multiarch reads no 32-bit Arm PE file: --symbols names the "
                              "ELF file the image was made from (edk2's GCC build leaves it "
                              "as DEBUG/NAME.dll)"),
                 flash_bank=64 << 20, variable_flash=0x04000000, ram_base=0x40000000,
                 device_tree=True, acpi=False),
    Architecture("riscv64", "RISC-V 64", 0x5064, 64, "qemu-system-riscv64", "qemu-system-misc",
                 "virt", "BOOTRISCV64.EFI", "riscv64", (None, "qemu-efi-riscv64"),
                 qemu_needed=(10, 0), qemu_release="debian13",
                 gdb_exit=(10, 11), gdb_pc=32,  # a0, a1; x0..x31 then pc
                 gdb_return=(1, 2, 10),  # ra, sp, a0
                 # sifive-u54 and rva22s64 boot it too, but their machines
                 # restored from a snapshot never answer.
                 cpus=("rv64", "max"),
                 flash_bank=32 << 20, variable_flash=0x22000000, ram_base=0x80000000,
                 silent_boot_manager=True),
    Architecture("loongarch64", "LoongArch 64", 0x6264, 64, "qemu-system-loongarch64",
                 "qemu-system-misc", "virt", "BOOTLOONGARCH64.EFI", "loongarch64",
                 (None, "qemu-efi-loongarch64"), qemu_needed=(10, 0), qemu_release="debian13",
                 gdb_exit=(4, 5), gdb_pc=33,  # a0, a1 (r4, r5); r0..r31, orig_a0, pc
                 gdb_return=(1, 3, 4),  # ra, sp, a0 (r1, r3, r4)
                 cpus=("la464", "max"),
                 # virt's first 256 MiB at 0, where edk2 keeps its tables; the
                 # rest at 0x90000000.
                 ram_base=0, low_ram=256 << 20,
                 flash_bank=16 << 20, variable_flash=0x1d000000, silent_boot_manager=True,
                 # csrrd $t0, TCFG; csrwr $t0, TCFG (CSR 0x41, t0 is r12): the
                 # write arms the constant timer as TCFG says.
                 timer_rearm=(0x0401040C).to_bytes(4, "little") +
                 (0x0401042C).to_bytes(4, "little"),
                 halt=(0xFFFF8000, 0x06488000),  # idle LEVEL
                 watch_start_image=True),
)
BY_MACHINE = {a.machine: a for a in ARCHITECTURES}
BY_NAME = {a.name: a for a in ARCHITECTURES}


def qemu_version(qemu, memo=None):
    """The (major, minor) of a QEMU binary (a name on PATH), or None when it
    does not run. memo: the snapshot cache, where a binary's version is kept
    by the file's identity (None: none is kept)."""
    path = shutil.which(qemu)
    if path is None:
        return None
    known, identity = {}, None
    if memo is not None:
        with contextlib.suppress(OSError):
            identity = cache_files.file_identity(path)
            known = cache_files.read_memo(memo, cache_files.QEMUS)
            version = known.get(identity)
            if (isinstance(version, list) and len(version) == 2
                    and all(type(v) is int for v in version)):
                return tuple(version)
    try:
        r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    m = re.search(r"version (\d+)\.(\d+)", r.stdout)
    if m is None:
        return None
    version = (int(m.group(1)), int(m.group(2)))
    if identity is not None:
        known[identity] = list(version)
        cache_files.write_memo(memo, known, cache_files.QEMUS)
    return version


def version_here(arch, memo=None):
    """The version of the QEMU that would run arch here: its own binary's,
    or where that is not installed, the host's AArch64 one's (Debian builds
    every qemu-system-* from one source, at one version); None when
    neither runs. memo: as for qemu_version."""
    return qemu_version(arch.qemu, memo) or qemu_version(AARCH64.qemu, memo)


def problem_here(arch, memo=None):
    """Why ./run cannot boot arch's images on this host, or None. What every
    release's QEMU runs needs no look at this one's (a QEMU started and
    read is some 40 ms of a run: memo, the snapshot cache, keeps what it
    said)."""
    if arch.qemu_needed <= OLDEST_QEMU:
        return None
    return problem(arch, version_here(arch, memo))


def problem(arch, version):
    """Why ./run cannot boot arch's images here (version: its QEMU's, or
    None when it is not installed), or None."""
    if version is not None and version < arch.qemu_needed:
        need = ".".join(map(str, arch.qemu_needed))
        return (f"Debian's {arch.label} firmware needs QEMU {need} or later ({arch.qemu_release}'s "
                f"{arch.qemu_package}); this host's QEMU is {'.'.join(map(str, version))}")
    return None
