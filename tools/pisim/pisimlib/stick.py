"""The USB stick: plugged in or pulled out (DIR/state/plugged), and the mount that a
pulled stick takes with it. Also used by pisim-ctl plug and unplug; the stick's mount
itself is bin/sudo's, inside the sandbox."""

import os

from .common import write_file


DEFAULT_HOME = "/home/pi"


def set_plugged(root, plugged):
    """Plugs or pulls the stick. A pulled stick takes its mount with it: the link that
    stood for the mount goes, as the files of a yanked stick are gone."""
    state = os.path.join(root, "state")
    flag = os.path.join(state, "plugged")
    if plugged:
        open(flag, "a").close()
        return
    try:
        os.unlink(flag)
    except FileNotFoundError:
        pass
    record_path = os.path.join(state, "mount")
    try:
        with open(record_path, encoding="utf-8") as f:
            record = f.read().strip()
    except FileNotFoundError:
        record = ""
    if not record:
        return
    fields = record.split("\t")
    inside = fields[1] if len(fields) > 1 else ""
    host = host_path_of(root, inside)
    if host and os.path.islink(host):
        os.unlink(host)
        if len(fields) > 2 and fields[2] == "1":
            os.makedirs(host, exist_ok=True)
    write_file(record_path, "")


def sandbox_home(root):
    """The shell's home directory inside the sandbox, as this run of pisim made it."""
    try:
        with open(os.path.join(root, "state", "home"), encoding="utf-8") as f:
            return f.read().strip() or DEFAULT_HOME
    except FileNotFoundError:
        return DEFAULT_HOME


def host_path_of(root, inside):
    """The host path of a sandbox path under the shell's home or /share, else None."""
    for prefix, host in ((sandbox_home(root), "home"), ("/share", "share")):
        if inside == prefix or inside.startswith(prefix + "/"):
            return os.path.join(root, host) + inside[len(prefix):]
    return None
