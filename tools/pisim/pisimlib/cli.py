"""pisim's command line: its options checked and settled, and main()."""

import argparse
import os
import re
import shutil

from .common import log
from .escapes import unescape
from .faults import ByteFault
from .shells import PASTE_ON, PROMPT_STYLES, SHELLS, expand_prompt, find_shell
from .simulator import Simulator

DESCRIPTION = "pisim: a simulated Raspberry Pi server on the far end of a null-modem cable."


def already_running(root):
    """The process id of a pisim that still serves `root`, else None."""
    try:
        with open(os.path.join(root, "pisim.pid"), encoding="ascii") as f:
            pid = int(f.read())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().split(b"\0")
    except (FileNotFoundError, ValueError, ProcessLookupError):
        return None
    if pid != os.getpid() and any(os.path.basename(w) == b"pisim" for w in command[:2]):
        return pid
    return None


def fraction(text):
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError("a fraction from 0 to 1")
    return value


def seconds(text):
    value = float(text)
    if not 0.0 <= value <= 3600.0:
        raise argparse.ArgumentTypeError("seconds from 0 to 3600")
    return value


def flip_spec(text):
    """TEXT[:K] -> (TEXT as bytes, K)."""
    head, colon, tail = text.rpartition(":")
    if colon and re.fullmatch(r"[0-9]+", tail):
        k = int(tail)
        if k < 1:
            raise argparse.ArgumentTypeError("K counts from 1")
        return unescape(head), k
    return unescape(text), 1


def stall_spec(text):
    """TEXT:SECONDS -> (TEXT as bytes, seconds)."""
    head, colon, tail = text.rpartition(":")
    if not colon:
        raise argparse.ArgumentTypeError("TEXT:SECONDS")
    try:
        return unescape(head), seconds(tail)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {tail!r}") from None


def fault_spec(text):
    try:
        return ByteFault.parse(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def command_names(text):
    names = [name for name in text.split(",") if name]
    for name in names:
        if "/" in name or name in (".", ".."):
            raise argparse.ArgumentTypeError(f"not a command name: {name!r}")
        if name in ("bash", "sh"):
            raise argparse.ArgumentTypeError(f"{name} cannot be hidden: the server runs on it")
    return names


def parse_args(argv):
    p = argparse.ArgumentParser(prog="pisim", description=DESCRIPTION)
    p.add_argument("dir", help="directory of the simulated server (created when missing)")
    pace = p.add_mutually_exclusive_group()
    pace.add_argument("--baud", type=int, default=9600,
                      help="bits per second each way, 10 bits a byte (default 9600): the "
                           "rate of the server's console and the one com1 starts at; while "
                           "the two ends' terminals are set to different rates, what crosses "
                           "arrives as garbage")
    pace.add_argument("--unpaced", action="store_true", help="no pacing")
    p.add_argument("--stick", action="store_true", help="start with the USB stick plugged in")
    p.add_argument("--stick-layout", choices=("one", "two", "bare"), default="one",
                   help="sda1 (one), sda1 and sda2 (two), or no partition table (bare)")
    p.add_argument("--locale", metavar="LOCALE",
                   help="the locale the login gives lsblk: one that is not UTF-8 (C, POSIX) "
                        "draws its tree in ASCII (default: the shell's C.UTF-8)")
    p.add_argument("--drop", type=fraction, default=0.0,
                   help="fraction of bytes to vni that are lost")
    p.add_argument("--corrupt", type=fraction, default=0.0,
                   help="fraction of bytes to vni that get one bit flipped")
    p.add_argument("--seven-bit", choices=("both", "to-vni", "from-vni"),
                   help="a line that is not 8-bit clean: bit 7 of every byte is cleared, "
                        "both ways or one way")
    p.add_argument("--faults-both", action="store_true",
                   help="--drop and --corrupt act on the bytes from vni too")
    p.add_argument("--silent-after", type=int, metavar="N",
                   help="the server goes silent after N bytes to vni")
    p.add_argument("--hangup-after", type=int, metavar="N",
                   help="hang up the line after N bytes to vni")
    p.add_argument("--hangup-after-sent", type=int, metavar="N",
                   help="hang up the line after N bytes from vni")
    p.add_argument("--line-back-after", type=seconds, metavar="S",
                   help="after a hang-up (--hangup-after, --hangup-after-sent, pisim-ctl "
                        "line down) the line comes back by itself after S seconds")
    p.add_argument("--fault-pattern", type=int, default=1, help="which pattern of injected faults (the same number repeats the same faults)")
    p.add_argument("--flip-to-vni", type=flip_spec, action="append", default=[],
                   metavar="TEXT[:K]",
                   help="once, after the first TEXT to vni, change the K-th (default 1) "
                        "ASCII letter or digit to another of its kind; may be repeated; "
                        "TEXT may hold \\r \\n \\t \\e \\\\ \\xHH")
    p.add_argument("--flip-from-vni", type=flip_spec, action="append", default=[],
                   metavar="TEXT[:K]", help="the same for the bytes from vni to the shell")
    p.add_argument("--stall-after", type=stall_spec, metavar="TEXT:SECONDS",
                   help="once TEXT has gone to vni, hold back what follows for SECONDS, "
                        "once")
    p.add_argument("--fault-at", type=fault_spec, action="append", default=[],
                   metavar="DIRECTION:OFFSET:KIND",
                   help="once, change the byte at OFFSET (counted from pisim's start) of "
                        "to-vni or from-vni: flip:BIT, put:HH, drop, insert:HH (HH in front "
                        "of it); may be repeated")
    p.add_argument("--respawn", action="store_true",
                   help="when the shell ends, a new login shell starts (as a getty brings "
                        "one) instead of pisim stopping")
    p.add_argument("--respawn-after-sent", type=int, metavar="N",
                   help="once, after N bytes from vni, the shell is killed and a new login "
                        "shell starts; implies --respawn")
    p.add_argument("--respawn-delay", type=seconds, default=0.0, metavar="S",
                   help="a new login comes S seconds after the shell's death (default 0)")
    p.add_argument("--pid", type=int, help="stop when this process ends")
    shell = p.add_argument_group("the server's shell")
    shell.add_argument("--shell", choices=sorted(SHELLS), default="bash",
                       help="the login shell: bash (default), dash or busybox (busybox sh)")
    who = shell.add_mutually_exclusive_group()
    who.add_argument("--user", default="pi", metavar="NAME",
                     help="user name (default pi), home /home/NAME; root is --root")
    who.add_argument("--root", action="store_true",
                     help="the shell runs as root (uid 0, home /root, prompt ending in #)")
    shell.add_argument("--host", default="raspberrypi", metavar="NAME",
                       help="host name (default raspberrypi)")
    shell.add_argument("--prompt-style", choices=sorted(PROMPT_STYLES), metavar="STYLE",
                       help="PS1: plain (default for a user: \\u@\\h:\\w \\$ ), debian "
                            "(default for root: \\u@\\h:\\w\\$ ), pi-colour, debian-colour, "
                            "or title (debian-colour behind an xterm window title)")
    shell.add_argument("--no-paste", action="store_true",
                       help="bracketed paste off: no ESC [?2004h and ESC [?2004l")
    shell.add_argument("--prompt-delay", type=seconds, default=0.0, metavar="S",
                       help="PROMPT_COMMAND sleeps S seconds before each prompt")
    shell.add_argument("--ignore-interrupt", action="store_true",
                       help="the login shell starts with SIGINT ignored: Ctrl-C interrupts no command")
    shell.add_argument("--banner", action="store_true",
                       help="a message of the day (motd beside pisim) before the first prompt")
    shell.add_argument("--late-prompt", type=seconds, default=0.0, metavar="S",
                       help="the login (banner, shell, first prompt) comes S seconds after start")
    shell.add_argument("--hide", type=command_names, action="append", default=[],
                       metavar="TOOL[,TOOL...]",
                       help="these commands do not exist on the server (e.g. gzip,base64)")
    args = p.parse_args(argv)
    if args.baud <= 0:
        p.error("--baud must be positive")
    if args.user == "root":
        args.root = True
    if args.root:
        args.user, args.home = "root", "/root"
    elif re.fullmatch(r"[a-z_][a-z0-9_-]{0,31}", args.user):
        args.home = "/home/" + args.user
    else:
        p.error(f"--user: not a user name: {args.user!r}")
    if not re.fullmatch(r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?", args.host):
        p.error(f"--host: not a host name: {args.host!r}")
    if args.prompt_style is None:
        args.prompt_style = "debian" if args.root else "plain"
    args.ps1 = PROMPT_STYLES[args.prompt_style]
    args.first_prompt = ((b"" if args.no_paste else PASTE_ON)
                         + expand_prompt(args.ps1, args.user, args.host, args.root))
    args.hide = {name for names in args.hide for name in names}
    check_shell_args(p, args)
    if args.respawn_after_sent is not None:
        if args.respawn_after_sent < 0:
            p.error("--respawn-after-sent must not be negative")
        args.respawn = True
    return args


def check_shell_args(p, args):
    """Settles the shell's program, login path and prompt. dash and busybox sh expand
    none of bash's prompt escapes, so their PS1 is the text that bash would write in the
    home directory; they have no readline, hence no bracketed paste, and no
    PROMPT_COMMAND."""
    program = SHELLS[args.shell][0]
    if program in args.hide:
        p.error(f"--hide {program}: the server runs on it")
    args.shell_program = find_shell(args.shell, args.root)
    if args.shell_program is None:
        p.error(f"--shell {args.shell}: there is no {program} on the server's PATH "
                f"(Debian package {program})")
    args.login_shell = SHELLS[args.shell][2] or args.shell_program
    if args.shell == "bash":
        return
    if args.prompt_delay:
        p.error(f"--prompt-delay needs bash: {args.shell} has no PROMPT_COMMAND")
    args.first_prompt = expand_prompt(args.ps1, args.user, args.host, args.root)
    args.ps1 = args.first_prompt.decode("utf-8")


def main(argv):
    args = parse_args(argv)
    if shutil.which("bwrap") is None:
        log("bubblewrap (bwrap) is not installed")
        return 2
    running = already_running(os.path.abspath(args.dir))
    if running:
        log(f"already running in {args.dir} (process {running})")
        return 1
    sim = Simulator(args)
    sim.start()
    log(f"serving {os.path.join(sim.root, 'com1')} -> {os.readlink(os.path.join(sim.root, 'com1'))}"
        f" at {'unpaced' if args.unpaced else str(args.baud) + ' bit/s'}")
    sim.run()
    return 0 if sim.served else 1
