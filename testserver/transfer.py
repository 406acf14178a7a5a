"""Sending files, delta transfer and parallel transfer, written from the wire format alone.

- A collector for "client-SendFile": reassembles the "open", the "write" blocks, the chunk map and the
  chunks, and the final reply, and checks sizes and MD5 with hashlib.
- A chunker: content-defined chunks (gear hash, minimum 128,000, average 256,000, maximum 1,024,000
  bytes), with an empty mask where the hash uses all 64 bits, and chunk maps with BLAKE3 digests from
  the `b3sum` program.
- Server-side delta receive: sends the new content's map ("client-ChunkMap", whole or in pieces), reads
  the "exists" batches, then opens the file, sends the chunks the client asked for and closes it.
- Extra connections: "user-parallel" invokes "client-ReceiveFiles"; each "user-transmit" checks its
  token and writes its share of the files.

The "transfer" scenario's commands take a JSON object as their one positional value and report every
outcome as lines of output ("client-OutputInfo"), so a test in any language sees what happened."""

import hashlib
import json
import os
import subprocess
import tempfile
import threading
import time

from . import dialogue, files, scenarios
from .session import ClientClosed

MIN_SIZE = 128000
AVG_SIZE = 256000
MAX_SIZE = 1024000
THRESHOLD = 0x83122b7bd129
M64 = (1 << 64) - 1

GEAR64 = [int(x, 16) for x in """
651748f5a15f8222 d6eda276c877d8ea 66896ef9591b326b cd97506b21370a12 8c9c5c9acbeb2a05 b8b9553ee17665ef
1784a989315b1de6 947666c9c50df4bd b3f660ea7ff2d6a4 bcd6adb8d6d70eb5 b0909464f9c63538 e50e3e46a8e1b285
21ed7b80c0163ce0 f209acd115f7b43b b8c9cb07eaf16a58 b60478aa97ba854c 8fb213a0b5654c3d 42e8e7bd9fb03710
737e3de60a90b54f 9172885f5aa79c8b 787faae7be109c36 86ad156f5274cb9f 6ac0a8daa59ee1ab 5e55bc229d5c618e
a54fb69a5f181d41 c433d4cf44d8e974 d9efe85b722e48a3 7a5e64f9ea3d9759 ba3771e13186015d 5d468c5fad6ef629
96b1af02152ebfde 63706f4aa70e0111 e7a9169252de4749 f548d62570bc8329 ee639a9117e8c946 d31b0f46f3ff6847
fed7938495624fc5 1ef2271c5a28122e 7fd8e0e95eac73ef 920558e0ee131d4c ce2e67cb1034bcd1 6f4b338d34b004ae
92f5e7271cf95c9a 12e1305a9c558342 1e30d88013ad77ae 09acc1a57bbb604e af187082c6f56192 d2e5d987f04ac6f0
3b22fca40423da70 7dfba8ce699a9a87 e8b15f90ea96bd2a cda1a1089cc2cbe7 72f70448459de898 1ab992dbb61cd46e
912ad04becbb29da 98c6bb3aa3ce09ed 6373bd2e7a041f3a 1f98f28bd178c53a e6adbc82ba5d9f96 7456da7d805cbe01
d673662dcc135eeb b299e26eaadcb311 2c2582172f8114af eded114d7f623da6 b3462a0e623276e4 3af752be3d34bfaa
1311ccc0a1855a89 0812bbcecc92b2e4 9974b5747289f2f5 3a030eff770f2026 52462b2aa42a847a 2beaa107d15a012b
0c0035e0fe073398 4f2f9de2ac206766 5dd51a617c291deb 1ac66905652cc03b 11067b0947fc07a1 02b5fcd96ad06d52
74244ec1aa2821fd f6089e32060e9439 d8f076a33bcbf1a7 5162743c755d8d5e 8d34fc683e4e3d06 46efe9b21a0252a3
4631e8d0109c6145 fdf7a14bc0223957 750934b3d0b8bb1e 2ecd1b3efed5ddb9 2bcbd89a83ccfbce 3507c79e58dd5886
5476a67ecd4a772f aa0be3856dd76405 22289a358a4dd421 f570433f14503ad1 8a9f440251a722c3 77dd711752b4398c
bbd9edf9c6160a31 b94b59220b23f079 fdca3d75d2f33ccf b29452c460c9e977 e89afe2dd4bf3b02 47ec6f32c91bfee4
1aab5ec3445706b8 588bf4fa55334006 e2290ca1e29acd96 3c49e189f831c37c 6448c973b5177498 556a6e09ba158de7
90b25013a8d9a067 a4f2f7a50c58e1c4 5e765e871008700e 242f5ae7738327af c1e6a2819cc5a219 cb48d801fd6a5449
a208de2301931383 de3c143fe44e39b0 6bb74b09c73e4133 b5b1ed1b63d54c11 587567d454ce7716 f47ddbc987cb0392
87b19254448f03f1 985fd00ec372fafa 64b92ba521aa46e4 ce63f4013d587b0f a691ae698726030e eaefbf690264e9aa
68edd400523eb152 35d9353aa1957c60 2e2c2d7a9cb68385 fc7549edaf43bf9e 48b2adb23026e2c7 3777cb79a024bcf9
644128f7c184102d 70189d3ca4390de9 085fea7986d4cd34 6dbe7626c8457464 9fa41cfa9c4265eb daa163a641946463
02f5c4bd9efa2074 783201871822c3c9 b0dfec499202bce0 1f1c9c12d84dccab 1596f8819f2ed68e b0352c3e9fc84468
24a6673db9122956 84f5b9e60b274739 7216b28a0b54ac46 c7789de20e9cdca4 903db5d289dd6563 ce66a947f7033516
3677dbc62307b2ca 8d8e9d5530eb46ac 79c4bad281bd93e2 287d942042068c36 de4b98e5464b6ad5 612534b97d1d21bf
df98659772d822a1 93053df791aa6264 2254a8a2d54528ba 2301164aeb69c43d f56863474ac2417f 6136b73e1b75de42
c7c3bd487e06b532 7232fbed1eb9be85 36d60f0bd7909e43 e08cbf774a4ce1f2 f75fbc0d97cb8384 a5097e5af367637b
7bce2dcfa856dbb2 fbfb729dd808c894 3dc8eba10ad7112e f2d1854eedce4928 b705f5c1aebd2104 78fa4d004417d956
9e5162660729f858 da0bcd5eb9f91f0e 748d1be11e06b362 f4c2be9a04547734 6f2bcd7c88abdf9a 50865dafdfd8a404
9d820665691728f0 59fe7a56aa07118e 4df1d768c23660ec ab6310b8edfb8c5e 029b47623fc9ffe4 50c2cca231374860
0561505a8dbbdc69 8d07fe136de385f3 c7fb6bb1731b1c1c 2496d1256f1fac7a 79508cee90d84273 09f51a2108676501
2ef72d3dc6a50061 e4ad98f5792dd6d6 69fa05e609ae7d33 f7f30a8b9ae54285 04a2cb6a0744764b c4b0762f39679435
60401bc93ef6047b 76f6aa76e23dbe0c 8a209197811e39da 4489a9683fa03888 2604ad5741a6f8d8 7faa9e0c64a94532
0dbfee8cdae8f54e 0a7c5885f0b76d4a 55dfb1ac12e83645 edc967651c4938cc 4e006ab71a48b85e 193f621602de413c
b56458b71d56944f f2b639509a2fa5da b4a76f284c365450 4d3b65d2d2ae22f7 bcc5f8303efca485 8a044f312671aaea
688d69e89af0f57a 229957dc1facede8 2ed75c321073da13 f199e7ece5fcefef 50c85b5c837a6c64 71703c6e676bf698
c1b4eb52b1e5a518 0f46a5e6c9cb68ca ebb933688d69d7f7 5ab7404b8d1e3ef4 261acc20c5a64a90 b88788798adc718a
3e44e9b6bad5bc15 f6bb456f086346bc d66e17e5734cbde1 392036dae96e389d 4a62ceac9d4202de 9d55f412f32e5f6e
0e1d841509d9ee9d c3130bdc638ed9e2 0cd0e82af24964d9 3ec4c59463ba9b50 055bc4d8685ab1bc b9e343c96a3a4253
8eba190d8688f7f9 d31df36c792c629b ddf82f659b127104 6f12dc8ba930fbb7 a0aee6bb7e81a7f0 8c6ba78747ae8777
86f00167eda1f9bc 3a6f8b8f8a3790c9 7845bb4a1c3bfbbb c875ab077f66cf23 a68b83d8d69b97ee b967199139f9a0a6
8a3a1a4d3de036b7 df3c5c0c017232a4 8e60e63156990620 d31b4b03145f02fa""".split()]
assert len(GEAR64) == 256


# --- Chunking and maps ---------------------------------------------------------------------------------

def cut_length(data, start):
    """The length of the chunk that starts at data[start:]."""
    n = len(data) - start
    if n <= MIN_SIZE:
        return n
    limit = min(n, MAX_SIZE)
    h = M64
    for p in range(MIN_SIZE - 64, MIN_SIZE):
        h = ((h << 1) + GEAR64[data[start + p]]) & M64
    mask = 0
    candidate = limit
    gear = GEAR64
    for p in range(MIN_SIZE, limit):
        if h & mask == 0:
            if h <= THRESHOLD:
                return p
            candidate = p
            bits = h.bit_length()
            # A hash with all 64 bits leaves no bit above it: the empty mask.
            mask = (M64 << bits) & M64 if bits < 64 else 0
        h = ((h << 1) + gear[data[start + p]]) & M64
    return candidate if h & mask else limit


def chunks(data):
    """[(offset, length)] of the content-defined chunks of data."""
    out = []
    at = 0
    while at < len(data):
        n = cut_length(data, at)
        out.append((at, n))
        at += n
    return out


def blake3_many(pieces):
    """BLAKE3 digests (32 bytes each) of every bytes object in pieces, from one run of b3sum."""
    if not pieces:
        return []
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, p in enumerate(pieces):
            name = os.path.join(d, "%06d" % i)
            with open(name, "wb") as f:
                f.write(p)
            names.append(name)
        out = subprocess.run(["b3sum", "--no-names"] + names, check=True, capture_output=True).stdout
    return [bytes.fromhex(line) for line in out.decode().split()]


def chunk_map(data, size=None):
    """(map bytes, [(offset, length, digest hex upper)]) of data; with size, cut every size bytes
    instead of by content (a server may cut as it likes: the client places what the map says)."""
    cuts = chunks(data) if size is None else [(o, min(size, len(data) - o))
                                              for o in range(0, len(data), size)]
    digests = blake3_many([data[o:o + n] for o, n in cuts])
    body = bytearray(b"\x00")
    records = []
    for (o, n), d in zip(cuts, digests):
        body += n.to_bytes(4, "little") + d
        records.append((o, n, d.hex().upper()))
    trailer = blake3_many([bytes(body)])[0]
    return bytes(body) + trailer, records


def missing(records, other_records):
    """The records whose digest other_records lacks, each digest once (its first occurrence)."""
    have = {r[2] for r in other_records}
    out = []
    for r in records:
        if r[2] not in have:
            have.add(r[2])
            out.append(r)
    return out


def md5_upper(data):
    return hashlib.md5(data).hexdigest().upper()


def _data(spec, key="data"):
    if spec is None:
        return None
    if isinstance(spec, dict):
        return generated(spec)
    return spec.encode("utf-8", "surrogateescape")


def generated(spec):
    """Bytes from a recipe: {"file": PATH} the bytes of a file (the oracle reads what the client
    will read); {"seed": N, "size": S} pseudo-random bytes, with "edits": [[offset, hex]]
    overwriting bytes, "insert": [[offset, hex]] inserting, "repeat": [[from, length, to]] copying a
    range over another, and "zeros": S zero bytes."""
    if "file" in spec:
        with open(spec["file"], "rb") as f:
            return f.read()
    if "zeros" in spec:
        data = bytearray(spec["zeros"])
    else:
        out = bytearray()
        counter = 0
        while len(out) < spec["size"]:
            out += hashlib.sha256(b"%d:%d" % (spec.get("seed", 0), counter)).digest()
            counter += 1
        data = out[:spec["size"]]
    for at, hx in spec.get("edits", []):
        b = bytes.fromhex(hx)
        data[at:at + len(b)] = b
    for at, hx in spec.get("insert", []):
        data[at:at] = bytes.fromhex(hx)
    for frm, n, to in spec.get("repeat", []):
        data[to:to + n] = data[frm:frm + n]
    return bytes(data)


def say(cmd, text):
    cmd.send("client-OutputInfo", data=text, level="0")


# --- Sending: the collector ----------------------------------------------------------------------------

SEND_FUNCS = {"open": "dm-OpenFile", "write": "dm-WriteFile", "confirm": "dm-SubmitFile",
              "decline": "dm-DeclineFile", "chunkWrite": "dm-WriteChunk",
              "chunkMapWrite": "dm-ChunkMapWrite"}
CHUNK_VARS = (("depotFile", "//d/f"), ("depotRev", "3"), ("depotChange", "12"), ("lbrChange", "11"),
              ("chunkToken", "tok"), ("index", "7"))


def collect_send(cmd, timeout=None):
    """Reads the client's replies to one "client-SendFile" until its final one. Returns a dict: "funcs"
    (each reply's function), "content" (the "write" data joined), "map" (the chunk-map data joined),
    "map_last" (the last map message), "chunks" (the chunk messages), "open" and "final"."""
    got = {"funcs": [], "content": b"", "map": b"", "map_last": None, "chunks": [], "open": None,
           "final": None}
    while True:
        msg = cmd.expect(timeout=timeout)
        got["funcs"].append(msg.func)
        if msg.func == "dm-OpenFile":
            got["open"] = msg
        elif msg.func == "dm-WriteFile":
            if msg.get("handle") != "h1":
                cmd.fail("write without the handle: %r" % msg.get("handle"))
            got["content"] += msg.get_bytes("data", b"")
        elif msg.func == "dm-ChunkMapWrite":
            got["map"] += msg.get_bytes("data", b"")
            got["map_last"] = msg
        elif msg.func == "dm-WriteChunk":
            got["chunks"].append(msg)
        elif msg.func in ("dm-SubmitFile", "dm-DeclineFile"):
            got["final"] = msg
            return got
        else:
            cmd.fail("unexpected reply %s" % msg.func)


def _compact(funcs):
    out = []
    for f in funcs:
        name = f[len("dm-"):]
        if out and out[-1][0] == name:
            out[-1][1] += 1
        else:
            out.append([name, 1])
    return " ".join(n if c == 1 else "%s*%d" % (n, c) for n, c in out)


def send_step(cmd, step):
    """One "client-SendFile" of step["path"]; "content" (text or a recipe) is what the file holds,
    "server" (text or recipe) the server's revision whose map goes as "chunkMap" (or, with "partial",
    through "client-WriteVarPartial" under "chunkMapHandle"), "chunked": true offers chunked sending,
    "vars": further variables. Reports one line: the replies, then the checks and the final
    variables named in "show"."""
    content = _data(step.get("content"))
    if content is None and os.path.isfile(step["path"]):
        with open(step["path"], "rb") as f:
            content = f.read()
    pairs = [("path", step["path"]), ("handle", "h1")]
    for k in ("open", "write", "confirm", "decline"):
        pairs.append((k, SEND_FUNCS[k]))
    server_records = None
    if step.get("chunked"):
        pairs += [("chunkWrite", SEND_FUNCS["chunkWrite"]),
                  ("chunkMapWrite", SEND_FUNCS["chunkMapWrite"])]
        pairs += list(CHUNK_VARS)
        if "server" in step:
            server_map, server_records = chunk_map(_data(step["server"]))
            if step.get("partial"):
                dialogue.write_var_partial(cmd, "cm", server_map, pieces=3,
                                           count=step.get("declared_pieces"))
                pairs.append(("chunkMapHandle", "cm"))
            else:
                pairs.append(("chunkMap", server_map))
    for name, value in step.get("vars", []):
        pairs.append((name, value))
    cmd.send("client-SendFile", *pairs)
    got = collect_send(cmd)
    parts = [_compact(got["funcs"])]
    final = got["final"]
    if content is not None and final.func == "dm-SubmitFile" and final.get("status") != "same":
        parts.append(_check_sent(got, content, server_records))
    shown = []
    for name in step.get("show", []):
        where = got["open"] if name.startswith("open.") else final
        key = name[len("open."):] if name.startswith("open.") else name
        v = where.get(key) if where is not None else None
        shown.append("%s=%s" % (name, "-" if v is None else v))
    if shown:
        parts.append(" ".join(shown))
    say(cmd, " | ".join(parts))


def _check_sent(got, content, server_records):
    """What the content the client sent looks like against the file's real bytes."""
    out = []
    if got["map"]:
        want_map, records = chunk_map(content)
        out.append("map=%s" % ("ok" if got["map"] == want_map else "differs"))
        last = got["map_last"]
        out.append("mapdigest=%s" % ("ok" if last.get("digest") == md5_upper(got["map"]) else "bad"))
        out.append("mapsize=%s" % last.get("fileSize"))
        if got["chunks"]:
            want = missing(records, server_records or [])
            seen = [(int(c.get("offset")), int(c.get("size")), c.get("hash")) for c in got["chunks"]]
            ok = seen == want and all(
                c.get_bytes("data") == content[o:o + n] and c.get("hashType") == "0" and
                c.get("compression") == "0" and c.get("handle") == "h1" and c.get("index") == "7"
                for c, (o, n, _) in zip(got["chunks"], seen))
            out.append("chunks=%s/%d" % ("ok" if ok else "bad", len(records)))
    if got["content"] or not got["chunks"]:
        out.append("bytes=%s" % ("ok" if got["content"] == content else "differs(%d)" % len(got["content"])))
    digest = got["final"].get("digest")
    if digest is not None:
        out.append("md5=%s" % ("ok" if digest == md5_upper(content) else "bad"))
    out.append("data=%s" % ("yes" if got["final"].has("data") else "no"))
    return " ".join(out)


# --- Delta receive -------------------------------------------------------------------------------------

def delta_step(cmd, step):
    """Receives step["path"] (whose old content the test wrote) as step["new"] through delta transfer:
    "client-ChunkMap" (map whole, or with "partial" in pieces; "declared_pieces" declares more than are
    sent), the "exists" batches, then open, the chunks the client listed and close with the digest.
    "bad_length": the first chunk sent is one byte short. "drops": the client is expected to fail the
    request and close (no "same" or "exists" answer). "nodata": one "client-WriteFileChunks"
    without "hash"/"data" instead of the chunks. "reverse": the chunks are sent last first. "corrupt": the
    middle chunk sent has one byte flipped (its length kept). "type": the open's file type (default "1").
    "chunk_size": the map cuts the new content every so many bytes. Reports the answer and the
    acknowledgement."""
    new = _data(step["new"])
    new_map, records = chunk_map(new, step.get("chunk_size"))
    status, asked = _delta_map(cmd, step, new_map, records)
    if status is None or (status != "exists" and not step.get("force")):
        return
    files.open_file(cmd, step["path"], handle="f", type=step.get("type", "1"), digest=md5_upper(new),
                    perms=step.get("perms"))
    if step.get("nodata"):
        cmd.send("client-WriteFileChunks", handle="f", path=step["path"])
    else:
        by_digest = {}
        for o, n, d in records:
            by_digest.setdefault(d, (o, n))
        sends = list(asked or step.get("send", []))
        if step.get("reverse"):
            sends.reverse()
        for i, d in enumerate(sends):
            o, n = by_digest[d]
            chunk = new[o:o + n]
            if step.get("bad_length") and i == 0:
                chunk = chunk[:-1]
            if step.get("corrupt") and i == len(sends) // 2:
                chunk = chunk[:n // 2] + bytes([chunk[n // 2] ^ 1]) + chunk[n // 2 + 1:]
            cmd.send("client-WriteFileChunks", handle="f", path=step["path"], hash=d, data=chunk)
    files.close_file(cmd, handle="f")
    status, _ = files.ack(cmd, handle="f")
    say(cmd, "ack %s" % status)


def _delta_map(cmd, step, new_map, records):
    """Sends step["path"]'s "client-ChunkMap" and reads the answer; reports it in one line. Returns the
    status and the digests asked for, or (None, []) when the client dropped the request."""
    pairs = [("path", step["path"]), ("index", "5"), ("confirm", "dm-ChunkMapReply")]
    if step.get("partial"):
        dialogue.write_var_partial(cmd, "cm", new_map, pieces=3, count=step.get("declared_pieces"))
        pairs.append(("chunkMapHandle", "cm"))
    elif not step.get("nomap"):
        pairs.append(("chunkMap", new_map))
    cmd.send("client-ChunkMap", *pairs)
    if step.get("drops"):
        # The client's handler failed: it may answer with the failure as the status, and it ends the
        # command and the connection.
        msg = cmd.session.next_reply(5)
        if msg is not None and msg.func != "dm-ChunkMapReply":
            cmd.fail("unexpected reply %s" % msg.func)
        if msg is not None and msg.get("status") in ("same", "exists"):
            cmd.fail("answered %s for a refused map or path" % msg.get("status"))
        cmd.expect_close()
        cmd.release = False
        return None, []
    first = cmd.expect("dm-ChunkMapReply")
    status = first.get("status")
    line = ["status=%s" % status, "index=%s" % first.get("index")]
    asked = []
    if status == "exists":
        total = int(first.get("total"))
        batches = [first]
        while sum(int(b.get("count")) for b in batches) < total:
            batches.append(cmd.expect("dm-ChunkMapReply"))
        data = b"".join(b.get_bytes("data") for b in batches)
        asked = [data[i:i + 64].decode() for i in range(0, len(data), 64)]
        want = [r[2] for r in missing(records, [])]
        last_digest = batches[-1].get("digest")
        line.append("total=%d batches=%s" % (total, ",".join(b.get("count") for b in batches)))
        line.append("digest=%s" % ("ok" if last_digest == md5_upper(data) and
                                   all(not b.has("digest") for b in batches[:-1]) else "bad"))
        line.append("asked=%s" % ("subset" if set(asked) <= set(want) and len(set(asked)) == len(asked)
                                  else "bad"))
    say(cmd, " ".join(line))
    return status, asked


def delta_held_step(cmd, step):
    """Receives every file of step["files"] ({"path", "new"}, old contents written by the test) through
    delta transfer at once, holding back each file's first chunk: every map is answered, every file
    opened (handles f0, f1, ...), then each file's other chunks are sent, file after file, then each
    first chunk; the files are closed and acknowledged last. "chunk_size" and "type" as in
    delta_step. Reports each map's answer, then "held ack" and every acknowledgement."""
    plans = []
    for f in step["files"]:
        new = _data(f["new"])
        new_map, records = chunk_map(new, step.get("chunk_size"))
        status, asked = _delta_map(cmd, {"path": f["path"]}, new_map, records)
        if status != "exists":
            cmd.fail("%s answered %s" % (f["path"], status))
        by_digest = {}
        for o, n, d in records:
            by_digest.setdefault(d, new[o:o + n])
        # Asked in file order: the first asked is the first chunk the old file lacks.
        plans.append((f["path"], "f%d" % len(plans), new, [(d, by_digest[d]) for d in asked]))
    for path, handle, new, _ in plans:
        files.open_file(cmd, path, handle=handle, type=step.get("type", "1"), digest=md5_upper(new))
    for held in (False, True):
        for path, handle, _, chunks_ in plans:
            for d, chunk in (chunks_[:1] if held else chunks_[1:]):
                cmd.send("client-WriteFileChunks", handle=handle, path=path, hash=d, data=chunk)
    answers = []
    for path, handle, _, _ in plans:
        files.close_file(cmd, handle=handle)
        answers.append(files.ack(cmd, handle=handle)[0])
    say(cmd, "held ack %s" % " ".join(answers))


# --- Parallel transfer ---------------------------------------------------------------------------------

# token -> (list of file dicts for each transmit in arrival order, how the transmit behaves)
_TRANSMITS = {}
_LOCK = threading.Lock()


def parallel_step(cmd, step):
    """"client-ReceiveFiles" with step["vars"] (token, peer, ...), "confirm" = dm-ReceiveFilesFailed.
    step["files"]: per transmit, the files it writes ({"path", "data"}, or {"held": a delta_held_step
    step} to receive files in chunks there); step["mode"]: "ok", "fail"
    (the second transmit reports a failed message), "hang" (every transmit holds its command until the
    client closes), "diff" (once every transmit has started, each one sends its files through
    "client-OpenDiff", "client-WriteDiff" and "client-CloseDiff", the last with "leftName" = the file's
    "name", and says "diffed NAME"). Reports "confirm" or "no reply" and the number of transmits that
    ran."""
    token = dict(step["vars"]).get("token", "")
    with _LOCK:
        _TRANSMITS[token] = {"files": list(step.get("files", [])), "mode": step.get("mode", "ok"),
                             "ran": 0}
    if cmd.server is not None:
        # The client makes its extra connections while this command runs, never after.
        cmd.server.connections_end_with(cmd.session)
    pairs = list(step["vars"]) + [("confirm", "dm-ReceiveFilesFailed")]
    cmd.send("client-ReceiveFiles", *pairs)
    # The client takes its next message only once every task has ended, and answers the transfer
    # (only on a failure) before that: once our flush is acknowledged, any answer has arrived.
    cmd.flush(timeout=step.get("wait", max(20, cmd.session.config.timeout)))
    msg = cmd.session.next_reply(0)
    if msg is not None:
        cmd.replies.append(msg)
    answer = msg.func if msg is not None else "no reply"
    with _LOCK:
        ran = _TRANSMITS[token]["ran"]
    say(cmd, "receive: %s transmits=%d" % (answer, ran))
    if step.get("ack_after"):
        # The serving command goes on after a failed transfer: it still answers.
        cmd.send("client-Ack", ("confirm", "dm-Acked"), ("decline", "dm-Declined"))
        say(cmd, "after: %s" % cmd.expect().func)


def transmit(cmd):
    """user-transmit -tTOKEN ...: reports its arguments and opening variables, then writes its share."""
    token = next((a[2:] for a in cmd.args if a.startswith("-t")), None)
    with _LOCK:
        entry = _TRANSMITS.get(token)
        if entry is None:
            cmd.fail("transmit with unknown token %r" % token)
        index = entry["ran"]
        entry["ran"] += 1
        share = entry["files"][index] if index < len(entry["files"]) else []
        mode = entry["mode"]
    opening = cmd.session.opening
    proto = []
    for name in ("app", "proxyload", "proxyverbose", "api", "enableStreams", "tag"):
        v = opening.get(name) if opening is not None else None
        proto.append("%s=%s" % (name, "-" if v is None else v))
    say(cmd, "transmit args=%s user=%s client=%s password=%s %s" % (
        ",".join(cmd.args), cmd.get("user", "-"), cmd.get("client", "-"), cmd.get("password", "-"),
        " ".join(proto)))
    if mode == "hang":
        closed = cmd.session.conn.closed
        deadline = time.monotonic() + 30
        while not closed.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        cmd.release = False
        return
    if mode == "diff":
        # Every connection's command runs while each diff is made.
        deadline = time.monotonic() + cmd.session.config.timeout
        while True:
            with _LOCK:
                if entry["ran"] >= len(entry["files"]):
                    break
            if cmd.session.conn.closed.is_set():
                raise ClientClosed("user-transmit: connection closed while the transmits started")
            if time.monotonic() > deadline:
                cmd.fail("%d of %d transmits started" % (entry["ran"], len(entry["files"])))
            time.sleep(0.01)
        for f in share:
            files.open_file(cmd, f["path"], handle="d", func="client-OpenDiff")
            files.write_pieces(cmd, _data(f["data"]), handle="d", func="client-WriteDiff")
            cmd.send("client-CloseDiff", ("handle", "d"), ("leftName", f["name"]))
            cmd.flush()
            say(cmd, "diffed %s" % f["name"])
        return
    if mode == "fail" and index == 1:
        cmd.message("transmit failed", severity="failed")
        return
    for f in share:
        if "held" in f:
            delta_held_step(cmd, f["held"])
            continue
        answer = files.write_file(cmd, f["path"], _data(f["data"]), digest=True, handle="t",
                                  ack_func="client-Ack")
        say(cmd, "wrote %s %s" % (os.path.basename(f["path"]), answer[0]))


def _steps(handler):
    def run(cmd):
        for step in json.loads(cmd.args[0]):
            handler(cmd, step)
    return run


TRANSFER_HANDLERS = {
    "send": _steps(send_step),
    "delta": _steps(delta_step),
    "deltaheld": _steps(delta_held_step),
    "parallel": _steps(parallel_step),
    "transmit": transmit,
}

scenarios.register("transfer", TRANSFER_HANDLERS,
                   description="user-send, user-delta, user-deltaheld, user-parallel STEPS (JSON lists, see "
                               "testserver/transfer.py); user-transmit for the extra connections")
