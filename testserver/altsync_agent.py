"""A scripted alternate-sync agent for the client's tests: it speaks the agent's newline-delimited JSON
over its standard streams, or, with --listen PATH, over a Unix-domain socket it listens on. It records
every request line it receives (the bytes as they came, one per line) to --record, and answers each
request with the next entry of --answers (a JSON file holding a list):

  an object        sent as compact JSON, then "\\n"
  a string         sent as it is, then "\\n" (for replies that are not JSON)
  {"#silence": N}  no answer; the agent waits N seconds (forever when N is null) before going on
  {"#close": true} the agent closes its output and waits for the end of its input
  {"#rename": [FROM, TO], ...}
                   the agent renames FROM to TO (making TO's directory), then answers with the rest
                   of the object, as an agent that changes the workspace during its step

When the list is used up, every request gets {"result":"success"}. The quit line {"altSync":"quit"}
ends the agent (or, with --listen, the connection), unless --ignore-quit is given: then the agent keeps
running until it is killed. With --args-out FILE it writes its arguments there (a JSON list) at start;
arguments it does not know are accepted, so a test can see how a command template was expanded.

Runs as a script (python3 testserver/altsync_agent.py ...); standard library only."""

import argparse
import json
import os
import socket
import sys
import time

QUIT = b'{"altSync":"quit"}'


class Agent:
    def __init__(self, record, answers, ignore_quit):
        self.record = record
        self.answers = list(answers)
        self.ignore_quit = ignore_quit

    def note(self, line):
        with open(self.record, "ab") as f:
            f.write(line + b"\n")

    def serve(self, read_line, write, close_output):
        """Answers lines until the input ends or the quit line arrives; False when the agent must
        stop answering for good."""
        while True:
            line = read_line()
            if not line:
                return True
            line = line.rstrip(b"\n")
            self.note(line)
            if line == QUIT:
                if self.ignore_quit:
                    while True:
                        time.sleep(3600)
                return True
            answer = self.answers.pop(0) if self.answers else {"result": "success"}
            if isinstance(answer, dict) and "#silence" in answer:
                seconds = answer["#silence"]
                if seconds is None:
                    while True:
                        time.sleep(3600)
                time.sleep(seconds)
                continue
            if isinstance(answer, dict) and "#rename" in answer:
                answer = dict(answer)
                source, target = answer.pop("#rename")
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.rename(source, target)
            if isinstance(answer, dict) and answer.get("#close"):
                close_output()
                while read_line():
                    pass
                return False
            text = answer if isinstance(answer, str) else json.dumps(answer, separators=(",", ":"))
            write(text.encode("utf-8", "surrogateescape") + b"\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True)
    parser.add_argument("--answers")
    parser.add_argument("--listen")
    parser.add_argument("--ignore-quit", action="store_true")
    parser.add_argument("--args-out", help="writes the agent's arguments there, as a JSON list")
    opts, extra = parser.parse_known_args(argv)
    if opts.args_out:
        with open(opts.args_out, "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(sys.argv[1:] if argv is None else list(argv), f)
    answers = []
    if opts.answers:
        with open(opts.answers, encoding="utf-8") as f:
            answers = json.load(f)
    agent = Agent(opts.record, answers, opts.ignore_quit)

    if not opts.listen:
        stdin = sys.stdin.buffer
        stdout = sys.stdout.buffer

        def write(data):
            stdout.write(data)
            stdout.flush()

        agent.serve(stdin.readline, write, lambda: os.close(1))
        return 0

    if os.path.exists(opts.listen):
        os.unlink(opts.listen)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(opts.listen)
    server.listen(4)
    print("listening", flush=True)
    while True:
        conn, _ = server.accept()
        reader = conn.makefile("rb")

        def write(data, conn=conn):
            conn.sendall(data)

        try:
            agent.serve(reader.readline, write, lambda conn=conn: conn.shutdown(socket.SHUT_WR))
        except OSError:
            pass
        reader.close()
        conn.close()


if __name__ == "__main__":
    sys.exit(main())
