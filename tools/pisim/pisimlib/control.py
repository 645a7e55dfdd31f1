"""The control socket DIR/pisim.sock, where pisim-ctl has a running pisim do things
(counts, fault, respawn, line up and down), and the asking side of it."""

import errno
import os
import socket


CONTROL_SOCKET = "pisim.sock"


def control_path(dir_fd):
    """The control socket's path through a descriptor of DIR: short whatever the length of
    DIR, which a socket's address must be (108 bytes)."""
    return f"/proc/self/fd/{dir_fd}/{CONTROL_SOCKET}"


class Control:
    """DIR/pisim.sock, where pisim-ctl has pisim do things while it runs: one request line
    per connection, answered with "ok" or "error" on a line and what follows it."""

    def __init__(self, root, handler):
        self.root = root
        self.handler = handler  # words -> text after "ok"; raises ValueError for an error
        self.dir_fd = os.open(root, os.O_PATH | os.O_DIRECTORY)
        path = control_path(self.dir_fd)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.sock.setblocking(False)

    def fileno(self):
        return self.sock.fileno()

    def serve(self):
        """Answers one waiting request, if any."""
        try:
            conn, _ = self.sock.accept()
        except (BlockingIOError, InterruptedError):
            return
        with conn:
            conn.settimeout(2.0)  # pisim-ctl sends its line at once
            request = b""
            try:
                while b"\n" not in request and len(request) < 4096:
                    data = conn.recv(4096)
                    if not data:
                        break
                    request += data
                try:
                    reply = "ok\n" + self.handler(request.decode("utf-8", "replace").split())
                except ValueError as e:
                    reply = f"error\n{e}\n"
                conn.sendall(reply.encode("utf-8"))
            except OSError:
                pass  # the asker went away

    def close(self):
        self.sock.close()
        try:
            os.unlink(control_path(self.dir_fd))
        except FileNotFoundError:
            pass
        os.close(self.dir_fd)


def control_request(root, words, timeout=10):
    """Sends a request to the pisim that serves `root`: (True, text) for "ok", (False,
    message) for an error. Raises OSError when no pisim listens there."""
    dir_fd = os.open(root, os.O_PATH | os.O_DIRECTORY)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(control_path(dir_fd))
            sock.sendall((" ".join(words) + "\n").encode("utf-8"))
            reply = b""
            while True:
                data = sock.recv(4096)
                if not data:
                    break
                reply += data
    finally:
        os.close(dir_fd)
    status, _, text = reply.decode("utf-8", "replace").partition("\n")
    if status not in ("ok", "error"):
        raise OSError(errno.EPROTO, "no answer from pisim")
    return status == "ok", text
