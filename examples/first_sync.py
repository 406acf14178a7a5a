"""A first synced workspace in Python: connect to the test server's demo scenario, print its "info"
record, sync a few files into ./z7-workspace and list what arrived."""

import os

import Z7

workspace = os.path.abspath("z7-workspace")
os.makedirs(workspace, exist_ok=True)

z7 = Z7.Z7("127.0.0.1:1666", user="me", client="first-sync", cwd=workspace)
z7.connect()
for record in z7.run("info"):
    print(record)
for record in z7.run("sync"):
    print(record["action"], record["depotFile"], "->", record["clientFile"])
z7.disconnect()

for folder, _, names in sorted(os.walk(workspace)):
    for name in sorted(names):
        path = os.path.join(folder, name)
        print("%-16s %4d bytes" % (os.path.relpath(path, workspace), os.path.getsize(path)))
