"""The pseudo-terminals: the server's console set up as a login leaves a serial line,
and vni's side of the cable raw."""

import fcntl
import os
import termios


IUTF8 = getattr(termios, "IUTF8", 0o40000)  # not exported by every Python


def set_login_line(fd, baud):
    """Gives the server's terminal the settings that getty and login leave on a serial
    console: canonical input with echo, CR read as NL, NL written as CR NL, XON/XOFF,
    signals, and the usual control characters."""
    attrs = termios.tcgetattr(fd)
    attrs[0] = termios.BRKINT | termios.ICRNL | termios.IXON | termios.IMAXBEL | IUTF8
    attrs[1] = termios.OPOST | termios.ONLCR
    attrs[2] = termios.CS8 | termios.CREAD | termios.HUPCL | termios.CLOCAL
    attrs[3] = (termios.ISIG | termios.ICANON | termios.IEXTEN | termios.ECHO | termios.ECHOE
                | termios.ECHOK | termios.ECHOCTL | termios.ECHOKE)
    attrs[4] = attrs[5] = speed_code(baud)
    cc = attrs[6]
    defaults = {
        termios.VINTR: 3, termios.VQUIT: 28, termios.VERASE: 127, termios.VKILL: 21,
        termios.VEOF: 4, termios.VSTART: 17, termios.VSTOP: 19, termios.VSUSP: 26,
        termios.VREPRINT: 18, termios.VWERASE: 23, termios.VLNEXT: 22, termios.VDISCARD: 15,
        termios.VEOL: 0, termios.VEOL2: 0,
    }
    for index, value in defaults.items():
        cc[index] = bytes([value])
    cc[termios.VMIN] = 1
    cc[termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def speed_code(baud):
    """The termios code of a rate; 9600's for one that termios does not name."""
    return getattr(termios, f"B{baud}", termios.B9600)


def speed_name(code):
    """The rate that a termios speed code stands for, as a text."""
    for name in dir(termios):
        if name[:1] == "B" and name[1:].isdigit() and getattr(termios, name) == code:
            return name[1:]
    return f"code {code}"


def set_raw(fd, baud):
    """vni's side of the cable raw, at the line's rate (the rate a serial device keeps
    from its last use: a program that opens it sets its own)."""
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = speed_code(baud)
    attrs[0] = 0
    attrs[1] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def open_line(baud):
    """The pseudo-terminal of the server's console, set up as a login leaves it."""
    master, slave = os.openpty()
    set_login_line(slave, baud)
    set_nonblocking(master)
    return master, slave
