"""The login shells and their sandbox: the prompts by style, the bubblewrap command that
runs bash, dash or busybox sh as the logged-in user (with commands hidden where asked),
starting a shell on its terminal, and killing it with everything it started."""

import fcntl
import os
import re
import signal
import subprocess
import termios
import time

from .common import HERE, log


SANDBOX_STATE = "/run/pisim"  # where DIR/state is seen inside the sandbox
SANDBOX_REAL = "/run/pisim-real"  # where a directory with hidden commands is seen whole
# PS1 by prompt style: what the skeleton .bashrc files of Raspberry Pi OS and Debian set.
PROMPT_STYLES = {
    "plain": r"\u@\h:\w \$ ",
    "debian": r"\u@\h:\w\$ ",
    "pi-colour": r"\[\e[01;32m\]\u@\h\[\e[00m\]:\[\e[01;34m\]\w \$\[\e[00m\] ",
    "debian-colour": r"\[\e[01;32m\]\u@\h\[\e[00m\]:\[\e[01;34m\]\w\[\e[00m\]\$ ",
}
PROMPT_STYLES["title"] = r"\[\e]0;\u@\h: \w\a\]" + PROMPT_STYLES["debian-colour"]
PASTE_ON = b"\x1b[?2004h"  # what readline writes before each prompt with bracketed paste on
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The login shells: the program, its arguments, and the SHELL it announces (busybox is no
# shell by its own name, so a program that runs $SHELL gets the system's sh).
SHELLS = {
    "bash": ("bash", ["--norc", "--noprofile", "-i"], None),
    "dash": ("dash", ["-i"], None),
    "busybox": ("busybox", ["sh", "-i"], "/bin/sh"),
}
# What a shell writes right after its prompt while the echo is on: busybox's line editor
# asks where the cursor is.
SHELL_PROMPT_FOLLOW = {"busybox": b"\x1b[6n"}


def expand_prompt(ps1, user, host, root):
    """What bash writes for PS1 in the home directory: \\[ \\] give nothing, \\w is ~."""
    words = {"[": "", "]": "", "e": "\x1b", "a": "\x07", "u": user, "h": host, "w": "~",
             "$": "#" if root else "$"}
    return re.sub(r"\\(.)", lambda m: words[m.group(1)], ps1).encode("utf-8")


def find_shell(name, root):
    """The path of the program of shell `name` on the server's PATH (the host's /usr and
    /bin are the sandbox's), or None. bash is /bin/bash, as on every Debian."""
    if name == "bash":
        return "/bin/bash"
    program = SHELLS[name][0]
    for directory in (ROOT_PATH if root else USER_PATH).split(":"):
        path = os.path.join(directory, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def sandbox_command(root, args):
    uid = "0" if args.root else "1000"
    cmd = ["bwrap", "--die-with-parent", "--unshare-all", "--unshare-user",
           "--uid", uid, "--gid", uid, "--hostname", args.host,
           "--ro-bind", "/usr", "/usr"]
    for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        if os.path.islink(top):
            cmd += ["--symlink", os.readlink(top), top]
        elif os.path.isdir(top):
            cmd += ["--ro-bind", top, top]
    etc = os.path.join(root, "state", "etc")
    cmd += ["--ro-bind", "/etc", "/etc"]
    for name in ("passwd", "group", "hostname"):
        cmd += ["--ro-bind", os.path.join(etc, name), "/etc/" + name]
    cmd += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir", "/var/tmp",
            "--dir", "/media",
            "--ro-bind", HERE, "/opt/pisim",
            "--bind", os.path.join(root, "state"), SANDBOX_STATE,
            "--bind", os.path.join(root, "log"), "/var/log/pisim.log",
            "--bind", os.path.join(root, "share"), "/share",
            "--bind", os.path.join(root, "home"), args.home,
            # The stick sits at its host path, so that the link a mount makes is valid
            # inside the sandbox and outside it alike.
            "--bind", os.path.join(root, "stick"), os.path.join(root, "stick")]
    path = "/opt/pisim/bin:" + (ROOT_PATH if args.root else USER_PATH)
    cmd += hide_commands(path, args.hide)
    cmd += ["--chdir", args.home, "--clearenv"]
    env = {
        "HOME": args.home, "USER": args.user, "LOGNAME": args.user, "SHELL": args.login_shell,
        "PATH": path, "TERM": "vt220", "LANG": "C.UTF-8", "PS1": args.ps1,
        "INPUTRC": SANDBOX_STATE + "/inputrc", "HISTFILE": "/tmp/.bash_history",
    }
    if args.shell != "bash":
        # busybox keeps its history in $HISTFILE, else in ~/.ash_history, which would
        # show in DIR/home.
        env["HISTFILE"] = "/tmp/.sh_history"
        del env["INPUTRC"]
    if args.prompt_delay:
        env["PROMPT_COMMAND"] = f"sleep {args.prompt_delay:g}"
    for key, value in env.items():
        cmd += ["--setenv", key, value]
    cmd += [args.shell_program, *SHELLS[args.shell][1]]
    return cmd


def hide_commands(path, hidden):
    """bwrap options that take the commands `hidden` out of every directory of `path`.

    A directory that holds one of them is covered with a tmpfs of symbolic links, one for
    each of its other entries, to the directory itself, which is bound whole at
    SANDBOX_REAL + its path (entries that are links already are copied as they are). So
    `command -v gzip` finds nothing, `/usr/bin/gzip` does not exist, scripts that call
    gzip (gunzip, zcat) fail, and `command -v ls` still says /usr/bin/ls."""
    options, done, found = [], set(), set()
    for inside in path.split(":"):
        host = os.path.join(HERE, "bin") if inside == "/opt/pisim/bin" else inside
        if not os.path.isdir(host):
            continue
        real = os.path.realpath(host)
        # /bin may be a link to usr/bin, the same directory in the sandbox.
        place = inside if inside == "/opt/pisim/bin" else real
        if real in done:
            continue
        done.add(real)
        names = sorted(os.listdir(real))
        if not any(name in hidden for name in names):
            continue
        whole = SANDBOX_REAL + place
        options += ["--ro-bind", real, whole, "--tmpfs", place]
        for name in names:
            if name in hidden:
                continue
            entry = os.path.join(real, name)
            target = os.readlink(entry) if os.path.islink(entry) else os.path.join(whole, name)
            options += ["--symlink", target, os.path.join(place, name)]
        options += ["--remount-ro", place]
        found.update(name for name in names if name in hidden)
    for name in sorted(hidden - found):
        log(f"--hide: there is no {name} on the server's PATH anyway")
    return options


def start_shell(command, slave, ignore_interrupt=False):
    """Starts the shell in its sandbox (the bwrap `command`) on the terminal `slave`
    (closed here). With `ignore_interrupt`, the shell starts with SIGINT ignored, as a
    login started from a process that ignores it does: no command it runs can be
    interrupted then."""

    def become_session_leader():
        # A login shell starts with every signal at its default and none blocked. pisim
        # itself may have been started in the background by a script, which leaves SIGINT
        # and SIGQUIT ignored (a caller may have ignored or blocked others too), and the
        # shell would hand that on to every command: Ctrl-C on the line would then
        # interrupt nothing. (Handlers pisim caught with are reset by the exec anyway.)
        for s in signal.valid_signals():
            if s not in (signal.SIGKILL, signal.SIGSTOP):
                try:
                    signal.signal(s, signal.SIG_DFL)
                except (OSError, ValueError):
                    pass  # the real-time signals the C library keeps for itself
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if ignore_interrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        # The shell needs its terminal as controlling terminal for job control.
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(command, stdin=slave, stdout=slave,
                            stderr=slave, preexec_fn=become_session_leader, close_fds=True)
    os.close(slave)
    return proc


def descendants(pid):
    """The processes below `pid`, found by their parents in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: the name may hold blanks and brackets.
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_tree(proc):
    """Kills the sandbox `proc` and everything in it with SIGKILL, as a shell dies when
    its line is pulled or the kernel kills it, and reaps it."""
    killed = []
    if proc.poll() is None:
        killed = [proc.pid, *descendants(proc.pid)]
        for pid in killed:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 5
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    # A killed process takes a moment to die (longer on a busy machine): the shell is dead
    # only once none of them runs any more (gone, or a zombie its parent has yet to reap).
    while any(running(pid) for pid in killed) and time.monotonic() < deadline:
        time.sleep(0.005)


def running(pid):
    """Whether process `pid` exists and has not ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(b")") + 2:][:1] not in (b"Z", b"X")
