"""fwrun: boots an EFI image on edk2 firmware (Debian's, or a user's) under
QEMU: AArch64's, and the other architectures' of arches.

One job per module (tests/tooling_test.py checks that this map and
docs/development.md name every module):
  cli           ./run's entry: the options, the build, one run or a matrix,
                and the one boundary every error stops at
  onerun        one run: its boot (warm, cold, under gdb, the shell's
                prompt) and its output, the report or the JSON
  about         what --version says, and --forget-snapshots
  builder       the build a run needs, in a session that ends with the run
  gdbline       the gdb command line --gdb prints (pure)
  options       every option once, in one table: its defaults, what it needs
                and excludes, its help; the parser and the synopsis
  checks        what an option names, checked: files, the disk's content,
                a matrix list, a free port (refusals: exit 2)
  exits         every exit status, named once with its meaning
  outcome       a run's JSON, and the one line for a run without a result
  errors        why a boot reached no outcome, and why a snapshot cannot serve
  layout        where the build puts what the runner uses, names shared with
                CMake and the shell scripts
  machine       the machine and QEMU's command line
  arches        the UEFI architectures, a row each: PE Machine, QEMU, board,
                removable file, firmware package, what a run of it does
  fwsets        the firmware sets: Debian's releases, which one the host has,
                a fetched one's place, the files of each named set (rows)
  disk          the FAT disk images the firmware boots from, and what fits
  instance      one QEMU's whole life: its working directory, files,
                sockets, process and monitor connection
  process       a running QEMU and its console
  signals       the signals that end a run: recorded, acted on at the next
                wait; a second one ends every QEMU and file of the run
  workdirs      the working directories in TMPDIR, each held by its run's
                lock, and the sweep of those whose run is gone
  terminal      this terminal handed to the firmware's console, and back
  remote        the QMP and gdb-remote clients, and the relay that gives the
                user's gdb the stub (read packet by packet where a tap watches)
  plan          a run as it is handed down: image, machine, start path, load
                options, time, and how it is watched and shown (frozen)
  records       frozen records of named fields, as dataclasses makes them,
                without its cost at every start
  session       one boot, start to outcome, leaving nothing behind; the end
                of every boot, cold or restored
  shell         the UEFI Shell start path: load-option escaping, the startup
                script, and its console as an outcome (pure)
  bootmgr       the boot manager start path's console as an outcome (pure)
  console       terminal-escape stripping and the image's lines (pure)
  status        the EFI_STATUS table: code, UEFI name, the firmware's text
  uefi          the offsets of the UEFI records read off a machine
  exitwatch     the status an image gave Exit, or a restored shell got back
                from StartImage, watched through the gdb stub
  calls         a boot service's calls caught through the gdb stub: a read
                watchpoint on its slot, a breakpoint where that cannot serve
  guestmem      a stopped machine's RAM: read a window at a time, the EFI
                system table and the boot services' addresses found in it
  probe         the image caught where the firmware starts it: its load
                address, and for a boot manager that says nothing of it,
                where its output begins and ends (under gdb, its end watched
                in gdb's relay)
  debugging     a --gdb run's side of its boot: the port, the catch, the
                announcement, the watch while gdb has the machine
  pe            a user's image's PE/COFF header, as the firmware sees it
  elf           an ELF file's symbols and sections
  symfile       a symbol file for gdb (an ELF, or a PE with DWARF) and the
                add-symbol-file line for it (pure)
  warm          warm starts: when a run restores, makes, keeps a snapshot
  snapshot      making a snapshot and restoring one
  snapshot_key  the key over everything that changes what the firmware does
  fresh         what a restore makes the cold run's: the device tree's seeds,
                the Timeout variable (found in a snapshot, written in each)
  cache         the snapshot cache's files: entries, locks, the hash memo,
                pruning, who may share it (file-system logic only)
  signing       the image signed with each firmware's Secure Boot key
  matrix        many runs at once, and one table of how they differ
"""
