"""fwrun: boots an EFI image on edk2 AArch64 firmware (Debian's, or a user's)
under QEMU.

One job per module:
  status    the EFI_STATUS table: code, UEFI name, the firmware's text
  machine   the machine configuration and the QEMU command line for it
  disk      the FAT disk images the firmware boots from
  shell     the UEFI Shell start path: load-option escaping, the startup
            script, and its console as an outcome (pure functions)
  bootmgr   the boot manager start path's console as an outcome (pure)
  console   terminal-escape stripping and the image's lines, shared by both
            parsers (pure)
  process   a running QEMU and its console, and the signals that end a run
  workdirs  the working directories in TMPDIR, each held by its run's lock,
            and the sweep of those whose run is gone
  remote    the QMP and gdb-remote clients
  session   one boot, start to outcome, leaving nothing behind
  probe     finding where the firmware loaded the image
  symfile   a symbol file for gdb (an ELF, or a PE with DWARF) and the
            add-symbol-file line for it (pure)
  warm      warm starts: making, checking and restoring snapshots
  fresh     what a restore makes the cold run's: the device tree's seeds,
            the Timeout variable (found in a snapshot, written in each restore)
  signing   the image signed with each firmware's Secure Boot key
  matrix    many runs at once, and one table of how they differ
  cache     the snapshot cache's files: entries, locks, the hash memo,
            pruning (file-system logic only)
  cli       ./run's command line, the only place options are checked
"""
