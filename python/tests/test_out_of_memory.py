"""The library running out of memory under a command or a map: the script gets a Python exception
instead of a process ended by an escaped C++ exception, and a new connection (or the same map) works
once memory is back.

For the command, the child limits its own address space just above what it uses after connecting; the
server then sends one message larger than that limit leaves room for."""

from child_support import again_handler, finish, start_child
from testserver.stream import ConnectionClosed

MESSAGE_BYTES = 48 << 20
HEADROOM_BYTES = 64 << 20

LIMITED_RUN = """
    import resource
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    with open("/proc/self/status") as f:
        used = [int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:")][0]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[2]), hard))
    try:
        z7.run("large")
        say("returned")
    except (MemoryError, Z7.Z7Exception) as e:
        say("raised", type(e).__name__)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    say("connected", z7.connected())
    again(sys.argv[1])
"""


def large(cmd):
    # The client may give up on the connection before the message is through.
    cmd.release = False
    try:
        cmd.send("client-OutputInfo", data=b"x" * MESSAGE_BYTES, level="0")
    except ConnectionClosed:
        pass


def test_out_of_memory_under_a_command_is_a_python_exception(scripted_server):
    server = scripted_server({"large": large, "again": again_handler})
    child = start_child(LIMITED_RUN, server.address, str(HEADROOM_BYTES))
    status, out, err = finish(child)
    assert status == 0, (out, err)
    lines = out.splitlines()
    # MemoryError from the adapter, or the library's own fatal error when it reports the failure
    # itself; either way the connection is closed and the next one works.
    assert lines[0] in ("raised MemoryError", "raised Z7Exception"), (out, err)
    assert lines[1:] == ["connected False", "again ['served']"], (out, err)


# A map line larger than the memory left: the library's copy of it fails, and the map still works.
LIMITED_MAP = """
    import resource
    m = Z7.Map()
    line = "//depot/" + "x" * (64 << 20) + "/... //ws/..."
    with open("/proc/self/status") as f:
        used = [int(row.split()[1]) * 1024 for row in f if row.startswith("VmSize:")][0]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), hard))
    try:
        m.insert(line)
        say("returned")
    except MemoryError as e:
        say("raised", str(e))
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    m.insert("//depot/a/... //ws/a/...")
    say("translated", m.translate("//depot/a/f"))
"""


def test_out_of_memory_in_a_map_is_memory_error_naming_the_operation():
    child = start_child(LIMITED_MAP)
    status, out, err = finish(child)
    assert status == 0, (out, err)
    assert out.splitlines() == ["raised [Z7Map.insert] out of memory.", "translated //ws/a/f"], (
        out, err)
