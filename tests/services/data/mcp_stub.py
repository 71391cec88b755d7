#!/usr/bin/env python3
"""A small MCP server over standard input and output, driven by a behaviour file.

Usage: mcp_stub.py BEHAVIOUR.json

The behaviour file is a JSON object; every member is optional:
  "tools":       the "tools" member of the tools/list answer (left out when absent)
  "listResult":  the whole tools/list result instead (any JSON value)
  "script":      {"<method>" or "call:<tool name>": [action, ...]} what to do for a request;
                 an empty list answers nothing
  "log":         a file to which every line received is appended
  "starts":      a file to which the server's pid is appended when it starts
  "grandchild":  true: start a long sleep in the same process group, its pid appended to
                 "starts" after the server's own
  "atStart":     texts written to standard output at once
  "stderrFlood": bytes written to standard error before every answer
  "onEof":       "exit" (default) or "stay": what to do when standard input closes
  "ignoreTerm":  true: SIGTERM is ignored
Actions:
  {"write": text}   the text, with "{id}" replaced by the request's id as JSON, "{env}" by the
                    environment as a JSON object, "{args}" by the call's arguments as JSON, and
                    "{x:N}" by N letters x
  {"flood": text, "bytes": n} or {"flood": text, "seconds": s}
                    the text written again and again, n bytes in all or for s seconds
  {"hold": text}    the same text kept back until a release
  {"release": true} writes everything held, in one piece
  {"answer": value} writes {"jsonrpc": "2.0", "id": id, "result": value} and a line break
  {"sleep": s}      waits s seconds
  {"progress": n, "every": s}
                    n notifications/progress, s seconds apart (the first after s), under the
                    request's own progressToken, or under "token" when the action gives one
  {"exit": code}    ends the server at once
Without a script entry: initialize and tools/list are answered, a tools/call echoes its tool's
name and arguments as text, and everything else is not answered.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

behaviour = json.load(open(sys.argv[1]))
out = sys.stdout.buffer
held = []
children = []


def emit(text):
    if behaviour.get("stderrFlood"):
        sys.stderr.buffer.write(b"x" * behaviour["stderrFlood"])
        sys.stderr.buffer.flush()
    out.write(text.encode("utf-8"))
    out.flush()


def fill(text, message):
    params = message.get("params") or {}
    text = text.replace("{id}", json.dumps(message.get("id")))
    text = text.replace("{env}", json.dumps(dict(os.environ)))
    text = text.replace("{args}", json.dumps(params.get("arguments")))
    return re.sub(r"\{x:(\d+)\}", lambda m: "x" * int(m.group(1)), text)


def flood(action):
    piece = action["flood"].encode("utf-8")
    batch = piece * max(1, (1 << 20) // max(1, len(piece)))
    left = action.get("bytes")
    until = time.monotonic() + action["seconds"] if "seconds" in action else None
    try:
        while (left is None or left > 0) and (until is None or time.monotonic() < until):
            chunk = batch if left is None else batch[:left]
            out.write(chunk)
            out.flush()
            if left is not None:
                left -= len(chunk)
    except BrokenPipeError:
        os._exit(0)


def answer_line(message, result):
    return json.dumps({"jsonrpc": "2.0", "id": message.get("id"), "result": result}) + "\n"


def default(message):
    method = message.get("method")
    if method == "initialize":
        return [{"answer": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                            "serverInfo": {"name": "stub", "version": "0"}}}]
    if method == "tools/list":
        if "listResult" in behaviour:
            return [{"answer": behaviour["listResult"]}]
        result = {}
        if "tools" in behaviour:
            result["tools"] = behaviour["tools"]
        return [{"answer": result}]
    if method == "tools/call":
        params = message.get("params") or {}
        text = params.get("name", "") + " " + json.dumps(params.get("arguments"))
        return [{"answer": {"content": [{"type": "text", "text": text}]}}]
    return []


def handle(message):
    method = message.get("method")
    key = method
    if method == "tools/call":
        key = "call:" + str((message.get("params") or {}).get("name"))
    actions = behaviour.get("script", {}).get(key)
    if actions is None:
        actions = default(message)
    for action in actions:
        if "write" in action:
            emit(fill(action["write"], message))
        elif "hold" in action:
            held.append(fill(action["hold"], message))
        elif "release" in action:
            emit("".join(held))
            held.clear()
        elif "answer" in action:
            emit(answer_line(message, action["answer"]))
        elif "flood" in action:
            flood(action)
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "progress" in action:
            meta = (message.get("params") or {}).get("_meta") or {}
            token = action["token"] if "token" in action else meta.get("progressToken")
            for step in range(1, action["progress"] + 1):
                time.sleep(action["every"])
                emit(json.dumps({"jsonrpc": "2.0", "method": "notifications/progress",
                                 "params": {"progressToken": token, "progress": step,
                                            "total": action["progress"]}}) + "\n")
        elif "exit" in action:
            out.flush()
            os._exit(action["exit"])


def main():
    if behaviour.get("ignoreTerm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    pids = [os.getpid()]
    if behaviour.get("grandchild"):
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        children.append(child)
        pids.append(child.pid)
    if behaviour.get("starts"):
        with open(behaviour["starts"], "a") as f:
            f.write(" ".join(str(p) for p in pids) + "\n")
    for text in behaviour.get("atStart", []):
        emit(text)
    for raw in sys.stdin.buffer:
        if behaviour.get("log"):
            with open(behaviour["log"], "ab") as f:
                f.write(raw)
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        if isinstance(message, dict) and "id" in message:
            handle(message)
    if behaviour.get("onEof") == "stay":
        while True:
            time.sleep(1)


main()
