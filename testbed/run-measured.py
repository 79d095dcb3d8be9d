# Runs a command with its standard output and error in files, and says how it ended: its exit
# status or the signal that ended it, how long it ran after a stop it was sent, and the
# largest resident size among it and its children. Usage:
#   run-measured.py OUT ERR STOP DELAY -- COMMAND...
# STOP is "none", "term" (SIGTERM after DELAY seconds) or "pty" (^C typed on a pseudo-terminal
# that is the command's controlling terminal, after DELAY seconds).
import os
import pty
import resource
import select
import signal
import sys
import time

out_path, err_path, stop, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
command = sys.argv[6:]


def child():
    out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(out, 1)
    os.dup2(err, 2)
    os.execvp(command[0], command)


if stop == "pty":
    pid, terminal = pty.fork()
    if pid == 0:
        child()
else:
    pid = os.fork()
    if pid == 0:
        os.setsid()
        child()

stopped_at = None
if stop != "none":
    time.sleep(delay)
    stopped_at = time.monotonic()
    if stop == "pty":
        os.write(terminal, b"\x03")
    else:
        os.kill(pid, signal.SIGTERM)
status = None
while status is None:
    got, st = os.waitpid(pid, os.WNOHANG)
    if got == pid:
        status = st
    elif stop == "pty":
        # Keep the terminal drained, so that nothing blocks on it.
        ready, _, _ = select.select([terminal], [], [], 0.02)
        if ready:
            try:
                os.read(terminal, 65536)
            except OSError:
                time.sleep(0.02)
    else:
        time.sleep(0.01)
after = time.monotonic() - stopped_at if stopped_at else 0.0
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
how = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}"
print(f"{how} after {after:.2f} s peak {peak_kib} KiB")
