"""The command line of the real vni binary: --version gives the project's version, --help
names every environment variable the program reads (the same ones the manual page
lists) and points at the manual, and anything else is named as an unknown option before
the usage, with status 2. No terminal is needed: the arguments are looked at first."""

import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def run(*args):
    return subprocess.run([harness.VNI_BINARY, *args], capture_output=True, text=True,
                          timeout=10, stdin=subprocess.DEVNULL)


def project_version():
    with open(os.path.join(harness.REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vni VERSION ([0-9.]+)", f.read()).group(1)


def variables(text):
    """The VNI_ names in a text; VNI_COMn counts as VNI_COM."""
    return set(re.findall(r"\bVNI_[A-Z0-9_]+", text))


class OptionsTest(unittest.TestCase):
    def test_version_is_the_projects(self):
        got = run("--version")
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (0, "vni %s\n" % project_version(), ""))

    def test_help_names_every_variable_the_program_reads_and_the_manual(self):
        got = run("--help")
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        self.assertTrue(got.stdout.startswith("usage: vni "), got.stdout)
        self.assertIn("man vni", got.stdout)
        # The prompt is recognised by its end, for any user: no user's name is the default.
        self.assertIn('a prompt ending in "$ " or\n               "# " is recognised', got.stdout)
        self.assertNotIn("pi@", got.stdout)
        named = variables(got.stdout)
        # A name the source spells out is read as it stands or is the start of one it
        # builds (VNI_COM and the port's number, VNI_DRIVE_ and the drive's letter).
        read = set()
        for path in glob.glob(os.path.join(harness.REPO, "src", "*", "*.[ch]*")):
            with open(path, encoding="utf-8") as f:
                read |= set(re.findall(r'"(VNI_[A-Z0-9_]*)"', f.read()))
        self.assertIn("VNI_DRIVE_C", read)
        for name in read:
            self.assertTrue(any(n.startswith(name) for n in named),
                            f"{name} is read but --help does not name it:\n{got.stdout}")
        with open(os.path.join(harness.REPO, "doc", "vni.1"), encoding="utf-8") as f:
            page = f.read()
        environment = page.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
        self.assertEqual(named, variables(environment))

    def test_anything_else_is_named_before_the_usage_and_ends_with_2(self):
        usage = run("--help").stdout
        for args, named in ((["-x"], "-x"), (["--helpp"], "--helpp"), (["-h"], "-h"),
                            (["COM2"], "COM2"), ([""], ""), (["--help", "extra"], "extra"),
                            (["--version", "-v"], "-v")):
            with self.subTest(args=args):
                got = run(*args)
                self.assertEqual(got.returncode, 2)
                self.assertEqual(got.stdout, "")
                self.assertEqual(got.stderr, "vni: unknown option '%s'\n%s" % (named, usage))
        got = run("--help", "--version")
        self.assertEqual((got.returncode, got.stdout), (2, ""))
        self.assertTrue(got.stderr.endswith(usage), got.stderr)


if __name__ == "__main__":
    unittest.main()
