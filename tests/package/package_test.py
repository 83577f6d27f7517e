#!/usr/bin/env python3
"""The Debian package as a user gets it: cpack -G DEB in the build tree, its contents and
control fields, lintian, the package unpacked into a temporary root (dpkg -x) and its programs,
manual pages and bash completion used from there; --help and the manual pages list the same
options. Paths come from the environment that ctest sets: BUILD_DIR, SOURCE_DIR, VERSION.
"""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["BUILD_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
VERSION = os.environ["VERSION"]
ENV = {"LC_ALL": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
       "QT_QPA_PLATFORM": "offscreen", "MANWIDTH": "100"}
for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
    if name in os.environ:
        ENV[name] = os.environ[name]


def output(args, **kwargs):
    r = subprocess.run(args, capture_output=True, text=True, env=ENV, timeout=240, **kwargs)
    if r.returncode != 0:
        raise AssertionError(f"{args} exited {r.returncode}:\n{r.stdout}\n{r.stderr}")
    return r


def help_options(text):
    return sorted(set(re.findall(r"^ {2,}(--[a-z0-9][a-z0-9-]*)", text, re.M)))


def man_options(rendered):
    """Options that the OPTIONS section of a rendered page describes (its tags)."""
    section = rendered.split("\nOPTIONS\n", 1)[1]
    section = re.split(r"\n[A-Z][A-Z ]+\n", section, 1)[0]
    return sorted(set(re.findall(r"^ {7}(--[a-z0-9][a-z0-9-]*)", section, re.M)))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="btrcheck-package-")
        output(["cpack", "-G", "DEB", "-B", cls.work, "--config",
                os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
        arch = output(["dpkg", "--print-architecture"]).stdout.strip()
        cls.deb = os.path.join(cls.work, f"btrcheck_{VERSION}_{arch}.deb")
        cls.root = os.path.join(cls.work, "root")
        output(["dpkg", "-x", cls.deb, cls.root])
        cls.usr = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_contents(self):
        listed = output(["dpkg-deb", "-c", self.deb]).stdout
        paths = {line.split()[-1].lstrip(".") for line in listed.splitlines()}
        for path in ["/usr/bin/btrcheck", "/usr/bin/btrcheck-gui",
                     "/usr/share/man/man1/btrcheck.1.gz", "/usr/share/man/man1/btrcheck-gui.1.gz",
                     "/usr/share/bash-completion/completions/btrcheck",
                     "/usr/share/applications/btrcheck-gui.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/btrcheck-gui.svg",
                     "/usr/share/doc/btrcheck/copyright", "/usr/share/doc/btrcheck/changelog.gz",
                     "/usr/share/doc/btrcheck/report.schema.json"]:
            self.assertIn(path, paths)
        # Nothing of the build's own: no tests, benchmarks or libraries to link.
        self.assertEqual([], [p for p in paths if re.search(r"test|bench|\.a$|\.h$|/include/", p)])
        with open(os.path.join(SOURCE, "docs", "report.schema.json"), "rb") as f:
            with open(os.path.join(self.usr, "share/doc/btrcheck/report.schema.json"), "rb") as g:
                self.assertEqual(f.read(), g.read())

    def test_control_fields_come_from_the_binaries(self):
        fields = output(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"]).stdout
        self.assertIn("Package: btrcheck\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        depends = fields.split("Depends:", 1)[1]
        for library in ("libc6", "libstdc++6", "libqt6widgets6"):
            self.assertIn(library, depends)

    def test_lintian_finds_no_error_and_no_warning(self):
        r = subprocess.run(["lintian", "--allow-root", self.deb], capture_output=True, text=True,
                           env=ENV, timeout=240)
        found = [l for l in r.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual([], found, r.stdout + r.stderr)

    def test_installed_programs_run(self):
        r = output([os.path.join(self.usr, "bin/btrcheck"), "--version"])
        self.assertEqual(f"btrcheck {VERSION}\n", r.stdout)
        r = output([os.path.join(self.usr, "bin/btrcheck-gui"), "--help"])
        self.assertIn("usage: btrcheck-gui", r.stdout)

    def rendered(self, page):
        r = output(["man", "-l", os.path.join(self.usr, "share/man/man1", page)])
        self.assertEqual("", r.stderr)  # no warning of the formatter
        return r.stdout

    def test_manual_pages_render(self):
        page = self.rendered("btrcheck.1.gz")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                        "FILES IT REFUSES TO WRITE", "EXAMPLES"):
            self.assertIn(f"\n{section}\n", "\n" + page)
        for status in ("0", "1", "2", "3", "130, 143, 129"):
            self.assertRegex(page, rf"\n {{7}}{re.escape(status)}\s")
        gui = self.rendered("btrcheck-gui.1.gz")
        self.assertIn("--engine-library PATH", gui)

    def test_help_and_manual_pages_list_the_same_options(self):
        help_text = output([os.path.join(self.usr, "bin/btrcheck"), "--help"]).stdout
        self.assertEqual(help_options(help_text), man_options(self.rendered("btrcheck.1.gz")))
        gui_help = output([os.path.join(self.usr, "bin/btrcheck-gui"), "--help"]).stdout
        self.assertEqual(help_options(gui_help), man_options(self.rendered("btrcheck-gui.1.gz")))
        # Every option the command line's parser names is in its help (the ones it refuses
        # with a reason of their own aside), so an option cannot be added undocumented.
        with open(os.path.join(SOURCE, "cli", "options.cc"), encoding="utf-8") as f:
            named = set(re.findall(r'"(--[a-z0-9][a-z0-9-]*)"', f.read()))
        refused = {"--owner"}
        self.assertEqual([], sorted(named - refused - set(help_options(help_text))))

    def complete(self, words):
        """COMPREPLY of the installed completion for the command line `words`, the last one
        being completed."""
        script = (f"source {os.path.join(self.usr, 'share/bash-completion/completions/btrcheck')}\n"
                  "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _btrcheck\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        r = output(["bash", "-c", script, "bash", os.path.join(self.usr, "bin/btrcheck")] + words,
                   cwd=self.work)
        return sorted(l for l in r.stdout.splitlines() if l)

    def test_bash_completion(self):
        os.makedirs(os.path.join(self.work, "dir_a"), exist_ok=True)
        open(os.path.join(self.work, "file_a"), "w").close()
        self.assertEqual(["--order"], self.complete(["--ord"]))
        self.assertIn("--json", self.complete(["--"]))
        self.assertIn("--no-check-date", self.complete(["--"]))
        self.assertEqual(["all", "key0", "physical"], self.complete(["--order", ""]))
        for option in ("--save", "--errors", "--json", "--metrics"):
            self.assertEqual(["dir_a", "file_a"],
                             [c for c in self.complete([option, ""]) if c in ("dir_a", "file_a")])
        self.assertEqual(["dir_a"], [c for c in self.complete([""]) if c in ("dir_a", "file_a")])

    def test_nightly_check_of_contrib(self):
        """The cron line and the systemd service run the installed program as they stand, with
        their folders moved into the test's own; systemd finds nothing wrong with the units."""
        contrib = os.path.join(SOURCE, "contrib")
        base = os.path.join(self.work, "base")
        os.makedirs(base, exist_ok=True)
        open(os.path.join(base, "A.DAT"), "w").close()  # no data file: an open failure
        with open(os.path.join(contrib, "btrcheck-nightly.service"), encoding="utf-8") as f:
            service = f.read()
        with open(os.path.join(contrib, "btrcheck.cron"), encoding="utf-8") as f:
            cron = [l for l in f.read().splitlines() if l and not l.startswith("#")]
        self.assertEqual(1, len(cron))
        exec_start = re.search(r"^ExecStart=(.*)$", service, re.M).group(1)
        cron_command = cron[0].split(None, 6)[6]  # after the five times and the user
        for name, command in (("service", exec_start), ("cron", cron_command)):
            with self.subTest(name):
                out = os.path.join(self.work, "out-" + name)
                os.makedirs(os.path.join(out, "log"), exist_ok=True)
                os.makedirs(os.path.join(out, "prom"), exist_ok=True)
                for old, new in (("/usr/bin/btrcheck", os.path.join(self.usr, "bin/btrcheck")),
                                 ("/var/log/btrcheck", os.path.join(out, "log")),
                                 ("/var/lib/prometheus/node-exporter", os.path.join(out, "prom")),
                                 ("/srv/base", base)):
                    command = command.replace(old, new)
                # systemd splits ExecStart= into words without a shell: no globbing.
                r = subprocess.run(command if name == "cron" else shlex.split(command),
                                   shell=name == "cron", capture_output=True, env=ENV, timeout=60)
                self.assertEqual(1, r.returncode, r.stderr)
                for path in ("log/protocol.txt", "log/report.json", "prom/btrcheck.prom"):
                    self.assertTrue(os.path.getsize(os.path.join(out, path)) > 0, path)
        if shutil.which("systemd-analyze"):
            units = os.path.join(self.work, "units")
            os.makedirs(units, exist_ok=True)
            shutil.copy(os.path.join(contrib, "btrcheck-nightly.timer"), units)
            with open(os.path.join(units, "btrcheck-nightly.service"), "w") as f:
                f.write(service.replace("/usr/bin/btrcheck", os.path.join(self.usr, "bin/btrcheck")))
            r = subprocess.run(["systemd-analyze", "--man=no", "verify",
                                os.path.join(units, "btrcheck-nightly.timer"),
                                os.path.join(units, "btrcheck-nightly.service")],
                               capture_output=True, text=True, env=ENV, timeout=60)
            self.assertEqual((0, ""), (r.returncode, r.stderr + r.stdout))


if __name__ == "__main__":
    unittest.main()
