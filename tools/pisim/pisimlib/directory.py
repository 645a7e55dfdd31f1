"""The simulated server's directory DIR: its folders, and DIR/state as this run of pisim
sets it up (the login's passwd, group and hostname, the prompt to wait for, readline's
set-up, the stick's layout)."""

import os

from .common import write_file
from .control import CONTROL_SOCKET
from .stick import set_plugged


COM1_NEW = ".com1.new"  # the link to a new pty of vni's side, before it becomes com1


def prepare_dir(root, args):
    for sub in ("share", "stick/PROGRAMS", "home", "c/PROGRAMS", "work", "state/etc"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    for stale in ("com1", COM1_NEW, "ready", CONTROL_SOCKET):
        try:
            os.unlink(os.path.join(root, stale))
        except FileNotFoundError:
            pass
    open(os.path.join(root, "log"), "a").close()
    state = os.path.join(root, "state")
    write_file(os.path.join(state, "layout"), args.stick_layout + "\n")
    locale = os.path.join(state, "locale")
    if args.locale:
        write_file(locale, args.locale + "\n")
    elif os.path.exists(locale):
        os.unlink(locale)
    write_file(os.path.join(state, "stick_path"), os.path.join(root, "stick") + "\n")
    if not os.path.exists(os.path.join(state, "mount")):
        write_file(os.path.join(state, "mount"), "")
    write_file(os.path.join(state, "home"), args.home + "\n")
    write_file(os.path.join(state, "shells"), "0\n")
    set_plugged(root, args.stick)
    # What the shell writes for its first prompt (in the home directory), for a caller
    # that waits for it.
    with open(os.path.join(state, "prompt"), "wb") as f:
        f.write(args.first_prompt)
    write_file(os.path.join(state, "inputrc"),
               "# Readline set-up of the simulated server's shell. With bracketed paste on (as\n"
               "# in bash 5.1 and later) readline writes ESC [?2004h before each prompt and\n"
               "# ESC [?2004l when it takes a line.\n"
               f"set enable-bracketed-paste {'off' if args.no_paste else 'on'}\n")
    etc = os.path.join(state, "etc")
    passwd = [f"root:x:0:0:root:/root:{args.login_shell if args.root else '/bin/bash'}"]
    group = ["root:x:0:"]
    if not args.root:
        passwd.append(f"{args.user}:x:1000:1000:,,,:{args.home}:{args.login_shell}")
        group.append(f"{args.user}:x:1000:")
    if args.user != "nobody":
        passwd.append("nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin")
    if args.user != "nogroup":
        group.append("nogroup:x:65534:")
    write_file(os.path.join(etc, "passwd"), "".join(line + "\n" for line in passwd))
    write_file(os.path.join(etc, "group"), "".join(line + "\n" for line in group))
    write_file(os.path.join(etc, "hostname"), args.host + "\n")
