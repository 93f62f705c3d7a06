#!/usr/bin/python3
"""The install step and the lint stage, offline.

The package check runs against stand-ins for dpkg-query, apt-get and id on
PATH, which record what they were asked; nothing is installed. The package
lists are checked against the tools the build, the artifact scripts and the
runner call. The lint stage is run over scratch copies with one planted
finding per checker, with and without git. Seconds, no QEMU.
"""

import ast
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import support
from support import TOP
from processes import processes_using
from fwrun import exits, layout, uefi

PACKAGES_SH = os.path.join(TOP, "tools", "packages.sh")

DPKG_QUERY = r"""#!/bin/bash
# dpkg-query -W -f=FORMAT PKG...: as Debian's, for the format packages.sh
# asks for: a line for each known package, exit 1 when any is unknown.
[ "$1" = -W ] || { echo "stand-in dpkg-query: unexpected $*" >&2; exit 99; }
shift; shift
echo "dpkg-query $*" >>"$FAKE_LOG"
rc=0
for p in "$@"; do
  if grep -qx "$p" "$FAKE_INSTALLED"; then printf 'ii |%s\n' "$p"
  else echo "dpkg-query: no packages found matching $p" >&2; rc=1; fi
done
exit $rc
"""
APT_GET = r"""#!/bin/bash
echo "apt-get $*" >>"$FAKE_LOG"
[ -z "${FAKE_APT_FAILS:-}" ] || { echo "E: Unable to locate package $FAKE_APT_FAILS"; exit 100; }
# A person's Ctrl-C, to the whole process group, in the middle of it.
if [ -n "${FAKE_APT_INTERRUPTED:-}" ]; then
  # The mask it was started with, read by this shell itself: a command's
  # read of it could come while bash, forking it, holds SIGINT and SIGTERM.
  while read -r key value; do
    [ "$key" != SigBlk: ] || echo "SigBlk: $value" >>"$FAKE_LOG"
  done <"/proc/$$/status"
  kill -INT 0
  sleep 5
fi
[ "$1" = update ] && exit 0
for p in "$@"; do case "$p" in -*|install) ;; *) echo "$p" >>"$FAKE_INSTALLED" ;; esac; done
"""
ID = r"""#!/bin/bash
case "$1" in -u) echo "$FAKE_UID" ;; -un) echo fakeuser ;; *) exit 99 ;; esac
"""


def list_of(name):
    out = subprocess.run(["bash", "-c", f'. "{PACKAGES_SH}"; echo ${name}'],
                         capture_output=True, text=True, check=True).stdout
    return out.split()


class Fakes:
    """A PATH directory with the stand-ins, their log and the installed set."""

    def __init__(self, installed=(), uid=0, apt_fails=None):
        self.dir = tempfile.mkdtemp(prefix="fwreport-fakes-")
        for name, body in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("id", ID)):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.dir, "log")
        self.installed = os.path.join(self.dir, "installed")
        with open(self.installed, "w") as f:
            f.writelines(p + "\n" for p in installed)
        open(self.log, "w").close()
        self.env = dict(os.environ, PATH=f"{self.dir}:{os.environ['PATH']}", FAKE_LOG=self.log,
                        FAKE_INSTALLED=self.installed, FAKE_UID=str(uid), TMPDIR=self.dir)
        if apt_fails:
            self.env["FAKE_APT_FAILS"] = apt_fails

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def bash(self, script, *args, held=False):
        """script run after sourcing packages.sh; held: with the stop
        signals blocked, as ./run runs it, in a process group of its own."""
        hold = ["env", "--block-signal=HUP,INT,QUIT,TERM"] if held else []
        return subprocess.run([*hold, "bash", "-c",
                               f'set -euo pipefail; . "{PACKAGES_SH}"; {script}', "bash", *args],
                              env=self.env, capture_output=True, text=True, timeout=30,
                              start_new_session=held)

    def remove(self):
        shutil.rmtree(self.dir)


class PackageCheck(unittest.TestCase):
    def fakes(self, **kw):
        f = Fakes(**kw)
        self.addCleanup(f.remove)
        return f

    def test_all_installed_calls_no_apt(self):
        f = self.fakes(installed=["a", "b", "c"], uid=1000)
        r = f.bash('ensure_packages a b c; echo went on')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "went on\n", ""))
        self.assertEqual(f.calls(), ["dpkg-query a b c"])

    def test_a_whole_list_is_believed_until_dpkg_changes_anything(self):
        f = self.fakes(installed=["a", "b"], uid=1000)
        status, stamp = (os.path.join(f.dir, name) for name in ("status", "stamp"))
        open(status, "w").close()
        os.utime(status, (1000, 1000))
        f.env.update(FWREPORT_DPKG_STATUS=status, PACKAGES_STAMP=stamp)
        check = 'missing_packages "$@"; echo end'
        for args, out, asked in [
                (("a", "b"), "end\n", True),    # asked, and recorded
                (("a", "b"), "end\n", False),   # believed
                (("a",), "end\n", True),        # another list is asked for
                (("a", "c"), "c\nend\n", True),  # a missing one: nothing recorded
                (("a", "c"), "c\nend\n", True)]:
            with self.subTest(args=args, asked=asked):
                before = len(f.calls())
                r = f.bash(check, *args)
                self.assertEqual((r.returncode, r.stdout), (0, out), r.stderr)
                self.assertEqual(len(f.calls()) > before, asked, f.calls())
        f.bash(check, "a", "b")
        os.utime(status)  # an install or a removal since
        before = len(f.calls())
        f.bash(check, "a", "b")
        self.assertEqual(len(f.calls()), before + 1, f.calls())

    def test_root_installs_exactly_the_missing_once_and_goes_on(self):
        f = self.fakes(installed=["b"], uid=0)
        r = f.bash('ensure_packages a b c a; echo went on')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "went on\n")
        installs = [c for c in f.calls() if c.startswith("apt-get") and "install" in c]
        self.assertEqual(len(installs), 1, f.calls())
        self.assertEqual([w for w in installs[0].split() if not w.startswith("-")],
                         ["apt-get", "install", "a", "c"])
        self.assertIn("apt-get update -qq", f.calls())
        said = r.stderr.splitlines()
        self.assertEqual(said[:3], [
            "Installing 2 Debian packages for ./run and ./test, once (a minute or two): a c",
            "  reading the package lists (apt-get update)",
            "  downloading and installing (apt-get install)"])
        self.assertRegex("\n".join(said[3:]), r"\A  installed in \d+ s\Z")

    def test_root_installs_what_the_next_command_needs_in_the_same_round(self):
        f = self.fakes(installed=[], uid=0)
        r = f.bash('ensure_packages --also test python3; echo went on')
        self.assertEqual(r.returncode, 0, r.stderr)
        installs = [c for c in f.calls() if c.startswith("apt-get") and "install" in c]
        self.assertEqual(len(installs), 1, f.calls())
        wanted = f.bash("packages_for test").stdout.split()
        self.assertEqual(set(installs[0].split()[2:]) - {"-y", "-qq", "--no-install-recommends"},
                         set(wanted) | {"python3"})

    def test_ordinary_user_gets_one_line_naming_each_package_once(self):
        f = self.fakes(installed=["b"], uid=1000)
        r = f.bash('ensure_packages a b c a c; echo went on')
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, "")
        lines = [line for line in r.stderr.splitlines() if "apt-get" in line]
        self.assertEqual(lines, ["  apt-get update && apt-get install -y "
                                 "--no-install-recommends a c"])
        self.assertFalse([c for c in f.calls() if c.startswith("apt-get")])

    def test_apt_failing_says_so_in_one_line(self):
        f = self.fakes(installed=[], uid=0, apt_fails="a")
        r = f.bash('ensure_packages a; echo went on')
        self.assertEqual(r.returncode, 3)
        self.assertNotIn("went on", r.stdout)
        self.assertRegex(r.stderr.splitlines()[-1], r"^apt-get could not install a ")
        self.assertIn("Unable to locate package a", r.stderr)
        self.assertEqual([n for n in os.listdir(f.dir) if n.startswith("fwreport-")], [])

    def test_ctrl_c_stops_an_install_run_with_the_signals_held(self):
        # ./run holds the stop signals until its runner takes them; apt-get
        # must not inherit that, and the shell, which still holds its own
        # SIGINT, says it was the signal that ended the install.
        f = self.fakes(installed=[], uid=0)
        f.env["FAKE_APT_INTERRUPTED"] = "1"
        r = f.bash('ensure_packages a; echo went on', held=True)
        self.assertEqual(r.returncode, 130, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines()[-1], "ended by SIGINT while apt-get installed a")
        masks = [int(c.split()[1], 16) for c in f.calls() if c.startswith("SigBlk:")]
        self.assertEqual(len(masks), 1, f.calls())
        self.assertEqual(masks[0] & 0x4007, 0, "apt-get ran with the stop signals blocked")
        self.assertEqual([n for n in os.listdir(f.dir) if n.startswith("fwreport-")], [])

    def test_packages_for_each_command_once_and_test_covers_run(self):
        f = self.fakes()
        lists = {}
        for words in (["run"], ["run", "--gdb"], ["test"]):
            r = f.bash('packages_for "$@"', *words)
            self.assertEqual(r.returncode, 0, r.stderr)
            lists[" ".join(words)] = r.stdout.split()
        for name, packages in lists.items():
            self.assertEqual(len(packages), len(set(packages)), name)
        self.assertLessEqual(set(lists["run --gdb"]), set(lists["test"]))
        self.assertIn("gdb-multiarch", lists["run --gdb"])
        self.assertNotIn("gdb-multiarch", lists["run"])
        self.assertNotEqual(f.bash('packages_for bench').returncode, 0)

    def test_the_risc_v_and_loongarch_packages_only_after_debian_12(self):
        # Debian 12 has no such package (its QEMU cannot run them): its
        # apt-get line must not name one, and every later release's does.
        f = self.fakes()
        newer = set(list_of("NEWER_RUN_PACKAGES"))
        self.assertIn("qemu-efi-riscv64", newer)
        for codename, named in (("bookworm", False), ("trixie", True), ("forky", True)):
            with self.subTest(codename):
                release = os.path.join(f.dir, f"os-release-{codename}")
                with open(release, "w") as out:
                    out.write(f'PRETTY_NAME="Debian"\nVERSION_CODENAME={codename}\nID=debian\n')
                f.env["FWREPORT_OS_RELEASE"] = release
                got = set(f.bash("packages_for run").stdout.split())
                self.assertEqual(newer & got, newer if named else set(), got)


class FirstCommand(unittest.TestCase):
    """./run and ./test themselves on a machine with nothing installed."""

    def setUp(self):
        self.f = Fakes(installed=[], uid=1000)
        self.addCleanup(self.f.remove)

    def first(self, *cmd):
        return subprocess.run(cmd, env=self.f.env, capture_output=True, text=True, timeout=30,
                              cwd="/")

    def named(self, r):
        lines = [line for line in r.stderr.splitlines() if "apt-get install" in line]
        self.assertEqual(len(lines), 1, r.stderr)
        return lines[0].split("--no-install-recommends ", 1)[1].split()

    def test_ordinary_user_is_told_everything_in_one_line(self):
        # ./run's line names ./test's packages too: after root runs it, both work.
        everything = self.f.bash('packages_for test').stdout.split()
        for cmd in ([os.path.join(TOP, "run")], [os.path.join(TOP, "run"), "--gdb"],
                    [os.path.join(TOP, "tools", "build.sh"), "run"],
                    [os.path.join(TOP, "tools", "build.sh"), "test"]):
            with self.subTest(cmd[-1]):
                r = self.first(*cmd)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertEqual(sorted(self.named(r)), sorted(everything))
                self.assertEqual(r.stdout, "")

    def test_found_through_a_symlink_and_under_sh(self):
        # ~/bin/fwrun linked to ./run, and sh ./run: the same one line.
        everything = sorted(self.f.bash('packages_for test').stdout.split())
        link = os.path.join(self.f.dir, "fwrun")
        os.symlink(os.path.join(TOP, "run"), link)
        for cmd in ([link], ["sh", os.path.join(TOP, "run")], ["sh", os.path.join(TOP, "test")]):
            with self.subTest(" ".join(cmd)):
                r = self.first(*cmd)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertEqual(sorted(self.named(r)), everything)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a noexec tmpfs needs root")
    def test_a_noexec_checkout_is_a_build_failure_in_one_line(self):
        work = tempfile.mkdtemp(prefix="fwreport-noexec-")
        self.addCleanup(shutil.rmtree, work)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,size=64m", "tmpfs", work], check=True)
        self.addCleanup(subprocess.run, ["umount", work], check=True)
        tree = os.path.join(work, "checkout")
        shutil.copytree(TOP, tree, ignore=shutil.ignore_patterns(".git", "build", "__pycache__"))
        for command in ("run", "test"):
            with self.subTest(command):
                r = subprocess.run(["bash", os.path.join(tree, command)], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertRegex(r.stderr, rf"\A{command}: cannot execute the scripts in "
                                           rf"{re.escape(tree)} \(a noexec mount\?\)[^\n]*\n\Z")

    def test_nothing_is_asked_of_root_when_the_command_has_what_it_needs(self):
        # Only ./test's own packages missing: ./run goes on to the build.
        f = Fakes(installed=self.f.bash('packages_for run --gdb').stdout.split(), uid=1000)
        self.addCleanup(f.remove)
        r = f.bash('ensure_packages --also test $(packages_for run); echo on')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "on\n", ""))

    def test_the_line_also_names_what_later_commands_need(self):
        f = Fakes(installed=["python3"], uid=1000)
        self.addCleanup(f.remove)
        r = f.bash('ensure_packages --also test python3 qemu-system-arm')
        self.assertEqual(r.returncode, 3)
        test = f.bash('packages_for test').stdout.split()
        self.assertEqual(sorted(self.named(r)), sorted(set(test) - {"python3"}))

    def test_the_test_command_stops_with_its_line(self):
        r = self.first(os.path.join(TOP, "test"))
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("libunicorn-dev", self.named(r))


# The tools each command runs by name, and the package that must provide it:
# independent of packages.sh on purpose. A tool missing here is caught below,
# where the calls in the sources are collected.
TOOLS = {
    # CMake's find_program checks and the artifact scripts (the build).
    "BUILD_PACKAGES": {
        "clang++": "clang", "ld.lld": "lld", "lld-link": "lld", "llvm-objcopy": "llvm",
        "llvm-objdump": "llvm", "llvm-readelf": "llvm", "cmake": "cmake",
        "ninja": "ninja-build", "c++": "g++", "sbsign": "sbsigntool", "sbverify": "sbsigntool",
        "openssl": "openssl", "mformat": "mtools", "mmd": "mtools", "mcopy": "mtools",
        "xorriso": "xorriso", "python3": "python3",
    },
    # The runner: QEMU, the firmware files and the disks it makes.
    "RUN_PACKAGES": {
        "qemu-system-aarch64": "qemu-system-arm", "mformat": "mtools", "mcopy": "mtools",
        "mmd": "mtools", "python3": "python3",
    },
    "TEST_PACKAGES": {
        "clang-format": "clang-format", "pyflakes3": "pyflakes3",
        "shellcheck": "shellcheck", "gdb-multiarch": "gdb-multiarch",
        "pkg-config": "pkg-config", "aarch64-linux-gnu-objcopy": "binutils-aarch64-linux-gnu",
    },
}
# Files, not programs: the firmware, Debian's test key, the bench's library.
FILES = {
    "BUILD_PACKAGES": ["/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"],
    "RUN_PACKAGES": ["/usr/share/qemu-efi-aarch64/QEMU_EFI.fd",
                     "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"],
    "TEST_PACKAGES": ["/usr/include/unicorn/unicorn.h", "/usr/include/gtest/gtest.h",
                      "/usr/lib/python3/dist-packages/pefile.py"],
}


# A fresh Debian root's PATH: the tools must be found without a user's own.
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def owners(paths):
    """{path: the Debian packages that installed it}, by dpkg's records, in
    one query (a path dpkg does not know maps to an empty set)."""
    r = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    found = {path: set() for path in paths}
    for line in r.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if path in found:
            found[path] = {p.strip().split(":")[0] for p in packages.split(",")}
    return found


def dependency_table():
    """{package: what it Depends or Pre-Depends on} of every installed package."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Depends}, ${Pre-Depends}\n"],
                       capture_output=True, text=True, check=True)
    table = {}
    for line in r.stdout.splitlines():
        package, _, deps = line.partition("\t")
        names = {a.strip().split(" ")[0].split(":")[0] for a in re.split(r"[,|]", deps)}
        table[package] = names - {""}
    return table


def depends(package, table, depth=3):
    """package and what it pulls in through Depends, as far as depth: a
    metapackage such as clang names the package that holds the files."""
    found, todo = {package}, [package]
    for _ in range(depth):
        todo = [d for p in todo for d in table.get(p, ()) if d not in found]
        found.update(todo)
    return found


class PackageLists(unittest.TestCase):
    def test_every_tool_and_file_comes_from_a_package_on_its_list(self):
        paths = {}
        for tools in TOOLS.values():
            for tool in tools:
                path = shutil.which(tool, path=SYSTEM_PATH)
                self.assertIsNotNone(path, f"{tool} is not installed")
                paths[tool] = (path, os.path.realpath(path))
        owned = owners(sorted({p for pair in paths.values() for p in pair} |
                              {p for files in FILES.values() for p in files}))
        table = dependency_table()
        for list_name, tools in TOOLS.items():
            packages = list_of(list_name)
            for tool, package in tools.items():
                with self.subTest(tool=tool):
                    self.assertIn(package, packages, f"{tool} needs {package} on {list_name}")
                    path, real = paths[tool]
                    self.assertTrue((owned[path] | owned[real]) & depends(package, table),
                                    f"{tool} ({real}) does not come with {package}")
        for list_name, files in FILES.items():
            packages = list_of(list_name)
            for path in files:
                with self.subTest(path=path):
                    self.assertTrue(owned[path] & set(packages), f"{path} on {list_name}")

    def test_every_tool_the_sources_call_is_known(self):
        called = set()
        with open(os.path.join(TOP, "CMakeLists.txt")) as f:
            cmake = f.read()
        for names in re.findall(r"find_program\(\w+ NAMES (\S+)", cmake):
            called.add(names)
        for block in re.findall(r"foreach\(tool IN ITEMS ([^)]*)\)", cmake):
            called.update(block.split())
        for path in ("tools/make_iso.py", "tools/make_usb_image.py", "tools/fwrun/disk.py",
                     "tools/fwrun/layout.py"):
            with open(os.path.join(TOP, path)) as f:
                called.update(re.findall(r'(?:run|_mtools|mtools)\("([\w.-]+)"', f.read()))
        known = set().union(*TOOLS.values()) | {"touch", "sha256sum"}  # coreutils: essential
        self.assertGreater(len(called), 10)
        self.assertLessEqual(called, known, "a tool the sources call has no package above")


def read(path):
    with open(os.path.join(TOP, path)) as f:
        return f.read()


class OneOwner(unittest.TestCase):
    """The names the runner's layout and UEFI modules own, as CMake, the
    shell scripts and firmware/uefi.h spell them in their own languages."""

    def test_cmake_builds_what_the_layout_names(self):
        cmake = read("CMakeLists.txt")
        for name in (layout.IMAGE_EFI, layout.IMAGE_ELF, layout.IMAGE_SIGNED, layout.IMAGE_ISO,
                     layout.IMAGE_USB, layout.TEST_PASSFILE, "esp/" + layout.REMOVABLE_PATH):
            with self.subTest(name):
                self.assertIn("${CMAKE_BINARY_DIR}/" + name, cmake)

    def test_the_shell_scripts_agree(self):
        self.assertRegex(read("tools/packages.sh"), rf"\nEXIT_BUILD={exits.BUILD}\n")
        self.assertIn(f'"$1"/{layout.BUILD}/{layout.FETCHED}/*/SOURCE',
                      read("tools/fresh_machine.sh"))
        self.assertIn(f'cache="$build/{layout.CMAKE_CACHE}"', read("tools/build.sh"))

    def test_each_fact_is_written_in_its_owners_module_only(self):
        # (the fact as code writes it, the module that owns it)
        facts = [('"fwreport.efi"', "layout.py"), ("1 << 63", "status.py"),
                 ("90.0", "outcome.py"), ("60000", "machine.py"),
                 ('"fwreport-qemu-', "workdirs.py"), ('"fwreport-snapshot-', "workdirs.py"),
                 ('"fwreport-probe-', "workdirs.py"), ('"fwreport-iso-', "workdirs.py"),
                 ("128 + signal.SIGPIPE", "exits.py"), ("NO_RESULT = 4", "exits.py"),
                 ("signal.SIGQUIT", "exits.py"), ("class RunError", "exits.py"),
                 ('"bookworm"', "fwsets.py"), ("AAVMF_CODE.", "fwsets.py"),
                 ('"pmemsave"', "guestmem.py"), ('"Z1,', "remote.py")]
        sources = {name: read(os.path.join("tools", "fwrun", name))
                   for name in os.listdir(os.path.join(TOP, "tools", "fwrun"))
                   if name.endswith(".py")}
        for script in ("make_iso.py", "make_usb_image.py"):
            sources[script] = read(os.path.join("tools", script))
        for fact, owner in facts:
            with self.subTest(fact):
                self.assertIn(fact, sources[owner])
                self.assertEqual([name for name, text in sources.items()
                                  if fact in text and name != owner], [])

    def test_a_run_is_handed_down_whole(self):
        # A run's configuration travels as one plan.Run, not as loose
        # parameters: no function of the runner takes more than six.
        wide = []
        for name in sorted(os.listdir(os.path.join(TOP, "tools", "fwrun"))):
            if name.endswith(".py"):
                for node in ast.walk(ast.parse(read(os.path.join("tools", "fwrun", name)))):
                    if isinstance(node, ast.FunctionDef):
                        a = node.args
                        names = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs
                                 if p.arg not in ("self", "cls")]
                        if len(names) + bool(a.vararg) > 6:
                            wide.append(f"{name}: {node.name}({', '.join(names)})")
        self.assertEqual(wide, [])

    def test_the_module_map_and_the_development_page_name_every_module(self):
        modules = {name[:-3] for name in os.listdir(os.path.join(TOP, "tools", "fwrun"))
                   if name.endswith(".py") and not name.startswith("__")}
        mapped = set(re.findall(r"(?m)^  (\w+) {2,}", read("tools/fwrun/__init__.py")))
        self.assertEqual(mapped, modules)
        row = next(line for line in read("docs/development.md").splitlines()
                   if line.startswith("| `tools/fwrun/`"))
        self.assertEqual(set(re.findall(r"`(\w+)` \(", row)), modules)

    def test_ctest_runs_every_test_file(self):
        # A test file ctest does not name never runs in ./test.
        cmake = read("tests/CMakeLists.txt")
        modules = re.search(r"foreach\(module ([\w\s]+)\)", cmake).group(1).split()
        for name in sorted(os.listdir(os.path.join(TOP, "tests"))):
            if name.endswith("_test.py"):
                with self.subTest(name):
                    self.assertTrue(name[:-len("_test.py")] in modules or
                                    "${CMAKE_CURRENT_SOURCE_DIR}/" + name in cmake)

    def test_the_readmes_exit_statuses_are_the_exits_modules(self):
        text = read("README.md")
        table = text[text.index("## Exit status"):]
        table = table[:table.index("\n\n", table.index("|---|"))]
        documented = set()
        for row in table.splitlines():
            if re.match(r"\| \d", row):
                documented |= {int(code) for code in row.split("|")[1].split(",")}
        self.assertEqual(documented, set(exits.MEANINGS))
        self.assertEqual(exits.SIGNALLED[signal.SIGQUIT], 131)

    def test_the_offsets_are_uefi_hs(self):
        header = read("firmware/uefi.h")
        asserted = {(record, member): int(value, 0) for record, member, value in re.findall(
            r"static_assert\(__builtin_offsetof\((\w+), ([\w.]+)\) == (0x[0-9A-Fa-f]+|\d+)",
            header)}
        for (record, member), offset in [
                (("EFI_SYSTEM_TABLE", "NumberOfTableEntries"), uefi.NUMBER_OF_TABLE_ENTRIES),
                (("EFI_SYSTEM_TABLE", "ConfigurationTable"), uefi.CONFIGURATION_TABLE),
                (("EFI_SYSTEM_TABLE", "BootServices"), uefi.BOOT_SERVICES),
                (("EFI_BOOT_SERVICES", "Exit"), uefi.EXIT)]:
            with self.subTest(record=record, member=member):
                self.assertEqual(asserted[(record, member)], offset)
        self.assertIn(f"static_assert(sizeof(EFI_CONFIGURATION_TABLE) == "
                      f"{uefi.CONFIGURATION_ENTRY_SIZE},", header)
        # ConfigurationTable is the system table's last member.
        self.assertRegex(header, r"EFI_CONFIGURATION_TABLE \*ConfigurationTable;\n\};")


class InterruptedBuild(unittest.TestCase):
    """A first ./run interrupted while it builds leaves nothing behind: no
    file in TMPDIR, no compiler or xorriso still running, no build/.tmp."""

    def test_sigint_during_the_first_build(self):
        work = tempfile.mkdtemp(prefix="fwreport-interrupted-")
        self.addCleanup(shutil.rmtree, work)
        tree, tmp = os.path.join(work, "checkout"), os.path.join(work, "tmp")
        shutil.copytree(TOP, tree, ignore=shutil.ignore_patterns(".git", "build", "__pycache__"))
        os.mkdir(tmp)
        inner = os.path.join(tree, "build", ".tmp")
        # Interrupted the moment the build's tools have a temporary file of
        # their own, wherever it is: the first one (the configure step's
        # compiler checks), then the ISO script's working directory.
        for wanted in ("", "fwreport-iso-"):
            with self.subTest(wanted=wanted or "the first"):
                proc = subprocess.Popen([os.path.join(tree, "run")],
                                        env=dict(os.environ, TMPDIR=tmp),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
                deadline = time.monotonic() + 60
                while proc.poll() is None and time.monotonic() < deadline:
                    names = [n for n in os.listdir(tmp) if not n.startswith("fwreport-build.")]
                    if os.path.isdir(inner):
                        names += [n for n in os.listdir(inner) if n != "log"]
                    if any(n.startswith(wanted) for n in names):
                        break
                    time.sleep(0.005)
                proc.send_signal(signal.SIGINT)
                _, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 130, err)
                self.assertIn("ended by SIGINT", err)
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual([describe(pid) for pid in processes_using(tree)], [])
                self.assertFalse(os.path.exists(inner))


class BuildDirectory(unittest.TestCase):
    """tools/build.sh refuses, in one line that names the cause, a build
    directory it cannot build in, before it builds anything."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fwreport-builddir-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work)
        self.tree = os.path.join(self.work, "checkout")
        shutil.copytree(TOP, self.tree, ignore=shutil.ignore_patterns(".git", "build",
                                                                      "__pycache__"))

    def build(self, preexec=None, env=None):
        return subprocess.run([os.path.join(self.tree, "tools", "build.sh"), "run"],
                              capture_output=True, text=True, timeout=120, preexec_fn=preexec,
                              cwd="/", env=env)

    @unittest.skipUnless(os.geteuid() == 0, "making another user's files needs root")
    def test_another_users_build_directory(self):
        os.makedirs(os.path.join(self.tree, "build", "image"))
        r = self.build(preexec=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.strip().splitlines(), [
            f"build: cannot write to {self.tree}/build: {self.tree}/build belongs to root, "
            "not nobody: build as that user, or have it remove " f"{self.tree}/build"])

    @unittest.skipUnless(os.geteuid() == 0, "running as another user needs root")
    def test_what_find_cannot_read_or_sees_vanish_ends_no_build_silently(self):
        # The look for foreign files runs before the lock, beside builds
        # that remove their temporary files: a directory it cannot enter,
        # and a file named and then gone (a stand-in find, as a concurrent
        # build makes it happen), must not end the build. It goes on to its
        # next step, which here fails at once (a cache with no build.ninja),
        # saying why.
        build = os.path.join(self.tree, "build")
        os.makedirs(os.path.join(build, "closed"))
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_GENERATOR:INTERNAL=Ninja\n")
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "find"), "w") as f:
            f.write('#!/bin/sh\necho "$1/.tmp/gone"\necho "find: $1/.tmp: vanished" >&2\nexit 1\n')
        os.chmod(os.path.join(bin_dir, "find"), 0o755)
        subprocess.run(["chown", "-R", "65534:65534", self.tree], check=True)
        os.chmod(os.path.join(build, "closed"), 0)
        for what, env in (("unreadable", None),
                          ("vanished", dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}"))):
            with self.subTest(what):
                r = self.build(preexec=lambda: (os.setgid(65534), os.setuid(65534)), env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, r"build: failed: ninja -C \S+/build image artifacts\n\Z")

    @unittest.skipUnless(os.geteuid() == 0, "a read-only bind mount needs root")
    def test_a_read_only_checkout(self):
        subprocess.run(["mount", "--bind", "-o", "ro", self.tree, self.tree], check=True)
        try:
            r = self.build()
        finally:
            subprocess.run(["umount", self.tree], check=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], r"^build: cannot write to .*/build: .*Read-only file system")


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return f"{pid} state {fields[0]} pgid {fields[2]}: {cmd}"
    except OSError:
        return f"{pid} (gone)"


def run_lint(tree):
    return subprocess.run([os.path.join(tree, "tools", "lint.sh")], capture_output=True,
                          text=True, timeout=120)


FETCH_APT_GET = r"""#!/bin/bash
# apt-get as fetch_firmware.sh uses it: an update and a download, each
# recorded; the download builds a small package here.
echo "apt-get $*" >>"$FAKE_LOG"
for a in "$@"; do
  case "$a" in Dir::State=/var/lib/apt*|Dir::Etc::SourceList=/etc/apt/*) echo "system apt state used: $a" >&2; exit 99 ;; esac
done
case " $* " in
  *" update "*)
    for a in "$@"; do case "$a" in Dir::Etc::SourceList=*) cp "${a#*=}" "$FAKE_SOURCES" ;; esac; done
    [ -z "${FAKE_OFFLINE:-}" ] || { echo "W: Failed to fetch http://mirror.example/debian/dists/trixie/InRelease  Temporary failure resolving 'mirror.example'"; echo "W: Some index files failed to download."; } ;;
  *" download qemu-efi-aarch64/trixie "*)
    root=$(mktemp -d)
    mkdir -p "$root/DEBIAN" "$root/usr/share/qemu-efi-aarch64" "$root/usr/share/AAVMF"
    printf 'Package: qemu-efi-aarch64\nVersion: 2025.02-8+deb13u1\nArchitecture: all\nMaintainer: x <x@example>\nDescription: test\n' >"$root/DEBIAN/control"
    echo code >"$root/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
    echo vars >"$root/usr/share/AAVMF/AAVMF_VARS.fd"
    dpkg-deb --build "$root" qemu-efi-aarch64_2025.02-8+deb13u1_all.deb >/dev/null
    rm -rf "$root" ;;
  *) echo "stand-in apt-get: unexpected $*" >&2; exit 99 ;;
esac
"""


class ScriptOptions(unittest.TestCase):
    """./test and ./bench answer --help, and refuse what they do not know,
    before anything is installed or built (their build.sh here only
    records that it ran)."""

    def test_help_and_unknown_options_come_before_the_build(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "tools"))
            for script in ("test", "bench"):
                shutil.copy(os.path.join(TOP, script), work)
            shutil.copy(os.path.join(TOP, "tools", "packages.sh"), os.path.join(work, "tools"))
            marker = os.path.join(work, "built")
            build = os.path.join(work, "tools", "build.sh")
            with open(build, "w") as f:
                f.write(f"#!/bin/sh\ntouch {marker}\nexit 9\n")
            os.chmod(build, 0o755)
            # (command, exit code, what stdout holds, what stderr is)
            for argv, code, out, err in [
                    (["test", "--help"], 0, r"\./test -R runner", r"\A\Z"),
                    (["test", "-h"], 0, r"about 200 boots", r"\A\Z"),
                    (["test", "--nonsense"], 2, r"\A\Z",
                     r"\Atest: unknown option: --nonsense \(\./test --help tells the options\)\n\Z"),
                    (["test", "-R"], 2, r"\A\Z", r"\Atest: -R needs a value"),
                    (["bench", "--help"], 0, r"judging nothing", r"\A\Z"),
                    (["bench", "--bogus"], 2, r"\A\Z", r"\Abench: unknown option: --bogus")]:
                with self.subTest(argv=argv):
                    r = subprocess.run([os.path.join(work, argv[0]), *argv[1:]],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertRegex(r.stdout, out)
                    self.assertRegex(r.stderr, err)
                    self.assertFalse(os.path.exists(marker), "it built first")
            help_text = subprocess.run([os.path.join(work, "test"), "--help"],
                                       capture_output=True, text=True).stdout
            self.assertEqual([line for line in help_text.splitlines() if len(line) > 80], [])
            # Options it passes on reach the build, then ctest.
            r = subprocess.run([os.path.join(work, "test"), "-R", "runner"], capture_output=True,
                               text=True, timeout=30)
            self.assertTrue(os.path.exists(marker))
            self.assertEqual(r.returncode, 9)


class CheckoutPath(unittest.TestCase):
    def test_a_path_cmake_and_ninja_cannot_build_in_is_named_in_one_line(self):
        for name, said in (("a$b", "holds \\$"), ("a;b", "holds ;"), ("a\nb", "holds a line end")):
            with self.subTest(name=name), tempfile.TemporaryDirectory() as work:
                tools = os.path.join(work, name, "tools")
                os.makedirs(tools)
                for script in ("build.sh", "packages.sh"):
                    shutil.copy(os.path.join(TOP, "tools", script), tools)
                r = subprocess.run([os.path.join(tools, "build.sh"), "run"], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertRegex(r.stderr, rf"^build: the checkout's path {said}, which CMake "
                                           r"and Ninja cannot build in")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


class FetchFirmware(unittest.TestCase):
    """tools/fetch_firmware.sh against a stand-in apt-get: the machine's own
    archives with Debian 13's suites, a private apt state, the package
    unpacked with its record, nothing fetched twice, and offline one line
    and nothing left."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fwreport-fetch-test-")
        self.addCleanup(shutil.rmtree, self.work)
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "apt-get"), "w") as f:
            f.write(FETCH_APT_GET)
        os.chmod(os.path.join(bin_dir, "apt-get"), 0o755)
        self.tmp = os.path.join(self.work, "tmp")
        os.mkdir(self.tmp)
        self.log, self.sources = (os.path.join(self.work, n) for n in ("log", "sources"))
        # The machine's apt sources, in both of apt's formats, with what must
        # be left out: source packages, a disabled stanza, other suites.
        apt = os.path.join(self.work, "apt")
        os.makedirs(os.path.join(apt, "sources.list.d"))
        with open(os.path.join(apt, "sources.list"), "w") as f:
            f.write("# the mirror\ndeb http://mirror.example/debian bookworm main\n"
                    "deb [arch=amd64] http://mirror.example/debian/ bookworm-updates main\n"
                    "deb-src http://src.example/debian bookworm main\n"
                    "deb https://packages.example/apt cloud-sdk-bookworm main\n")
        with open(os.path.join(apt, "sources.list.d", "debian.sources"), "w") as f:
            f.write("Types: deb\nURIs: http://mirror.example/debian/\nSuites: bookworm\n"
                    "Components: main\n\n"
                    "Types: deb\nURIs: http://old.example/debian-security\n"
                    "Suites: bookworm-security\nEnabled: no\n\n"
                    "# the security archive\nTypes: deb deb-src\n"
                    "URIs: http://sec.example/debian-security\nSuites: bookworm-security\n"
                    "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
        # The machine's release, as its sources name it.
        os_release = os.path.join(self.work, "os-release")
        with open(os_release, "w") as f:
            f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\n')
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_LOG=self.log,
                        FAKE_SOURCES=self.sources, TMPDIR=self.tmp, FWREPORT_APT_SOURCES=apt,
                        FWREPORT_OS_RELEASE=os_release)
        self.dest = os.path.join(self.work, "build", "firmware", "debian13")

    def fetch(self, **env):
        return subprocess.run([os.path.join(TOP, "tools", "fetch_firmware.sh"), "trixie",
                               self.dest],
                              env=dict(self.env, **env), capture_output=True, text=True,
                              timeout=60)

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    @unittest.skipUnless(os.path.exists("/usr/share/keyrings/debian-archive-keyring.gpg"),
                         "Debian's keyring is not installed")
    def test_fetch_record_and_reuse(self):
        r = self.fetch()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "fetch_firmware.sh: fetched qemu-efi-aarch64 "
                                   f"2025.02-8+deb13u1 into {self.dest}\n")
        keyring = "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
        with open(self.sources) as f:
            self.assertEqual(f.read().splitlines(), [
                f"deb {keyring} http://mirror.example/debian/ trixie main",
                f"deb {keyring} http://sec.example/debian-security/ trixie-security main"])
        with open(os.path.join(self.dest, "usr/share/qemu-efi-aarch64/QEMU_EFI.fd")) as f:
            self.assertEqual(f.read(), "code\n")
        with open(os.path.join(self.dest, "SOURCE")) as f:
            record = f.read()
        self.assertIn("package: qemu-efi-aarch64 2025.02-8+deb13u1 from Debian trixie\n", record)
        self.assertRegex(record, r"deb: [0-9a-f]{64}  qemu-efi-aarch64_2025.02-8\+deb13u1_all.deb")
        code_hash = subprocess.run(["sha256sum", os.path.join(self.dest, "usr/share/qemu-efi-"
                                                              "aarch64/QEMU_EFI.fd")],
                                   capture_output=True, text=True).stdout.split()[0]
        self.assertIn(f"  {code_hash}  usr/share/qemu-efi-aarch64/QEMU_EFI.fd\n", record)
        self.assertNotIn("  SOURCE\n", record)
        self.assertEqual(os.listdir(self.tmp), [])
        asked = len(self.calls())
        r = self.fetch()
        self.assertEqual((r.returncode, r.stderr, len(self.calls())), (0, "", asked))

    def test_offline_says_so_in_one_line_and_leaves_nothing(self):
        r = self.fetch(FAKE_OFFLINE="1")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"\Afetch_firmware.sh: cannot fetch Debian trixie's index from "
                                   r"http://mirror.example/debian/ http://sec.example/debian-security/:"
                                   r" W: Failed to fetch .*Temporary failure resolving[^\n]*\n\Z")
        self.assertFalse(os.path.exists(self.dest))
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertFalse(any("download" in c for c in self.calls()))


class Lint(unittest.TestCase):
    """The lint stage over scratch copies of the checkout."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="fwreport-lint-")
        cls.plain = os.path.join(cls.work, "plain")
        # A copy as git archive makes it: the tracked files, no .git.
        shutil.copytree(TOP, cls.plain, ignore=shutil.ignore_patterns(
            ".git", "build", "__pycache__"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def copy(self, name):
        tree = os.path.join(self.work, name)
        shutil.copytree(self.plain, tree)
        self.addCleanup(shutil.rmtree, tree)
        return tree

    def test_a_copy_without_git_passes(self):
        r = run_lint(self.plain)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    PLANTED = [
        ("clang-format", "report/report_main.cpp", "\nint  badly_spaced ;\n",
         r"clang-format would change report/report_main\.cpp; run: \S+ -i report/report_main\.cpp$"),
        ("pyflakes", "tools/fwrun/status.py", "\nimport glob\n",
         r"tools/fwrun/status\.py:\d+:\d+:? 'glob' imported but unused"),
        ("shellcheck", "tools/sign.sh", "\necho $UNQUOTED_PLANTED\n", r"In tools/sign\.sh line"),
        ("shellcheck", "run", "\nls `pwd`\n", r"In run line"),
    ]

    # A tree small enough to lint in a moment, that passes as it is: the
    # stage and its style, the files the faults go in, and startup/asm.h
    # (which git's list leaves to the exception); the scripts, which
    # shellcheck reads most slowly, as stand-ins of a line (the whole
    # copy's lint reads the real ones).
    SMALL = ("tools/lint.sh", ".clang-format", "report/report_main.cpp", "tools/fwrun/status.py",
             "startup/asm.h")
    SCRIPTS = ("tools/sign.sh", "run", "test", "bench", ".ci/run")  # those lint names itself
    STAND_IN = "#!/usr/bin/env bash\necho \"a stand-in for $0\"\n"

    def small_tree(self, name):
        tree = os.path.join(self.work, name)
        for path in self.SMALL + self.SCRIPTS:
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            if path in self.SCRIPTS:
                with open(os.path.join(tree, path), "w") as f:
                    f.write(self.STAND_IN)
            else:
                shutil.copy2(os.path.join(self.plain, path), os.path.join(tree, path))
        return tree

    def test_each_checker_fails_the_stage_naming_the_file(self):
        # Every checker without git (a fresh machine has none), and with
        # git the one whose file list has an exception (startup/asm.h).
        cases = [(checker, path, text, named, False)
                 for checker, path, text, named in self.PLANTED]
        if shutil.which("git"):
            cases.append(self.PLANTED[0][:4] + (True,))
        clean = self.small_tree("clean")
        self.addCleanup(shutil.rmtree, clean)
        r = run_lint(clean)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        def planted(case):
            checker, path, text, _, git = case
            tree = self.small_tree(f"{checker}-{os.path.basename(path)}-{git}")
            try:
                if git:
                    subprocess.run(["git", "init", "-q", tree], check=True)
                with open(os.path.join(tree, path), "a") as f:
                    f.write(text)
                return run_lint(tree)
            finally:
                shutil.rmtree(tree)

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            results = list(pool.map(planted, cases))
        for (checker, path, _, named, git), r in zip(cases, results):
            with self.subTest(checker=checker, path=path, git=git):
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertRegex(r.stdout + r.stderr, re.compile(named, re.M))

    @unittest.skipUnless(shutil.which("git"), "git is not installed")
    def test_lists_the_same_files_with_and_without_git(self):
        def listed(tree):
            script = 'top=$1; cd "$top"; eval "$(sed -n "/^files() {/,/^}/p" tools/lint.sh)"; ' \
                     'files "*.cpp" "*.h" "*.py" "*.sh"'
            return subprocess.run(["bash", "-c", script, "bash", tree], capture_output=True,
                                  text=True, check=True).stdout.splitlines()
        tree = self.copy("git")
        subprocess.run(["git", "init", "-q", tree], check=True)
        subprocess.run(["git", "-C", tree, "add", "-A"], check=True)
        without, with_git = listed(self.plain), listed(tree)
        self.assertIn("startup/asm.h", without)
        self.assertFalse([p for p in without if p.startswith(("./", "/"))], without[:3])
        self.assertEqual(sorted(without), sorted(with_git))


def anchor(heading):
    """A Markdown heading's anchor as GitHub and GitLab make it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


class DocumentLinks(unittest.TestCase):
    """The README's links lead to the pages the reference moved to, and
    every link between the pages to a file and a heading that exist."""

    PAGES = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(
        os.path.join(TOP, "docs")) if n.endswith(".md"))

    def test_every_relative_link_names_a_file_and_heading_that_exist(self):
        headings = {}
        for page in self.PAGES:
            with open(os.path.join(TOP, page), encoding="utf-8") as f:
                text = f.read()
            # Headings outside code blocks (a fenced "#" line is a comment).
            prose = re.sub(r"(?ms)^```.*?^```", "", text)
            headings[page] = {anchor(h) for h in re.findall(r"(?m)^#+ (.+)$", prose)}
        for page in self.PAGES:
            with open(os.path.join(TOP, page), encoding="utf-8") as f:
                links = re.findall(r"\]\(([^)\s]+)\)", f.read())
            for link in links:
                if re.match(r"[a-z]+:", link):
                    continue
                with self.subTest(page=page, link=link):
                    path, _, fragment = link.partition("#")
                    target = os.path.normpath(os.path.join(os.path.dirname(page), path)) \
                        if path else page
                    self.assertTrue(os.path.exists(os.path.join(TOP, target)), target)
                    if fragment:
                        self.assertIn(fragment, headings.get(target, ()), target)

    def test_the_readme_links_every_page_of_the_reference(self):
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            linked = set(re.findall(r"\]\((docs/[^)#\s]+)", f.read()))
        self.assertEqual(linked, set(self.PAGES[1:]))


if __name__ == "__main__":
    support.main()
