#!/usr/bin/python3 -IS
# Stands in for a database client that is not installed here (the name it is started by says
# which). It records how it was started, then answers as the test asked through BX_STANDIN_*.
import json
import os
import re
import signal
import stat
import sys
import time

name = os.path.basename(sys.argv[0])
record = {
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "env": {k: os.environ[k] for k in ("PGPASSWORD", "PGOPTIONS", "MYSQL_PWD", "SQLCMDPASSWORD") if k in os.environ},
    "stdin": sys.stdin.buffer.read().decode("utf-8", "replace"),
    "files": {},
    # Whether it leads a session of its own, and the terminal it has (0: none), so that a password
    # prompt cannot stop it on the client's terminal.
    "session_leader": os.getsid(0) == os.getpid(),
    "tty": int(open("/proc/self/stat").read().rsplit(")", 1)[1].split()[4]),
}
# A script file that the arguments load: its mode and content, while it still exists.
for arg in sys.argv[1:]:
    for path in re.findall(r'load\("((?:[^"\\]|\\.)*)"\)', arg):
        path = json.loads('"' + path + '"')
        try:
            with open(path, encoding="utf-8") as f:
                content = f.read()
            record["files"][path] = {"mode": oct(stat.S_IMODE(os.stat(path).st_mode)), "content": content}
        except OSError as e:
            record["files"][path] = {"error": str(e)}
log = os.environ.get("BX_STANDIN_LOG")
if log:
    with open(os.path.join(log, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(record, f)
out = os.environ.get("BX_STANDIN_OUT", "")
err = os.environ.get("BX_STANDIN_ERR", "")
sys.stdout.buffer.write(bytes.fromhex(out))
sys.stdout.flush()
sys.stderr.buffer.write(bytes.fromhex(err))
sys.stderr.flush()
# An interrupt (Ctrl+C) is ignored, like a client that cannot cancel; or it is answered with the
# text of BX_STANDIN_ON_INT on standard error and an exit.
on_int = os.environ.get("BX_STANDIN_ON_INT")


def interrupted(signum, frame):
    sys.stderr.buffer.write(bytes.fromhex(on_int))
    sys.stderr.flush()
    sys.exit(1)


signal.signal(signal.SIGINT, interrupted if on_int is not None else signal.SIG_IGN)
time.sleep(float(os.environ.get("BX_STANDIN_SLEEP", "0")))
sys.exit(int(os.environ.get("BX_STANDIN_CODE", "0")))
