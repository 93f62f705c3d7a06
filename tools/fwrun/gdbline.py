"""What --gdb prints: the gdb command line that attaches to the run's
machine, loads the image's symbols where the firmware loaded it and
breaks at its entry. Pure functions."""

import shlex

from . import symfile


def gdb_announcement(top, elf_path, port, address, header=None, image=None):
    """What to type into gdb. header: None for fwreport's image, whose ELF
    is elf_path; a user's image's pe.Header, elf_path then the --symbols
    file or None, and image its path. The line works as pasted: no
    question (add-symbol-file asks for a yes unless confirm is off) and no
    warning (gdb warns at target remote without an executable, so the
    symbol file, or the image itself, is named as one: gdb reads memory
    from the machine all the same)."""
    own = header is None
    where = f"0x{address:X}"
    gdb = ["gdb-multiarch", "-q", "-ex", "set confirm off"]
    if own:
        # Quoted, or gdb splits the checkout's path at a space.
        gdb += ["-ex", f"set directories {_gdb_quote(top)}:$cdir:$cwd"]
    gdb += ["-ex", f"exec-file {_gdb_quote(elf_path or image)}"]
    for command in () if own else header.arch.gdb_setup:
        gdb += ["-ex", command]
    gdb += ["-ex", f"target remote 127.0.0.1:{port}"]
    entry, hint = "image_entry", ""
    if not own:
        entry = f"*0x{address + header.entry:X}"
    if own:
        gdb += ["-ex", f"add-symbol-file {_gdb_quote(elf_path)} -o {where}"]
    elif elf_path:
        symbols = symfile.read(elf_path)
        gdb += ["-ex", symfile.add_symbol_file(_gdb_quote(elf_path), symbols, header, address)]
        entry = symbols.entry_name or entry
    else:
        hint = ("\nNo symbols are loaded: --symbols FILE names the ELF file the image was "
                "made from (or the image itself, linked with DWARF), or in gdb: "
                f"add-symbol-file FILE -o {where} (for a file linked at 0).")
    gdb += ["-ex", f"break {entry}", "-ex", "continue"]
    return (f"QEMU is waiting for gdb on 127.0.0.1:{port}.{hint}\n"
            f"The firmware loads the image at {where}. In another terminal:\n\n"
            f"  {shlex.join(gdb)}\n")


def _gdb_quote(path):
    # gdb splits add-symbol-file's arguments and a directory list like a
    # shell, honouring quotes.
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'
