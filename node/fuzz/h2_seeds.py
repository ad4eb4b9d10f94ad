#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_h2: the bytes an HTTP/2 client sends after
the connection preface. Sessions laid out frame by frame (HPACK literals that
fill and then reuse the dynamic table), plus, where nghttp (nghttp2-client) is
installed, real client sessions captured on loopback.
Usage: node/fuzz/h2_seeds.py [out_dir]   (default node/fuzz/corpus/h2)"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def hpack_str(s):
    s = s.encode() if isinstance(s, str) else s
    return hpack_int(len(s), 7, 0) + s


STATIC = {":authority": 1, ":method": 2, ":path": 4, ":scheme": 6, "content-type": 31, "user-agent": 58}
STATIC_PAIRS = {(":method", "GET"): 2, (":method", "POST"): 3, (":path", "/"): 4, (":scheme", "http"): 6}


class Encoder:
    """Indexed static pairs; other fields as literals added to the dynamic
    table, found there again in later blocks."""

    def __init__(self):
        self.dynamic = []  # newest first

    def block(self, headers, index=True):
        out = b""
        for name, value in headers:
            if (name, value) in STATIC_PAIRS:
                out += hpack_int(STATIC_PAIRS[(name, value)], 7, 0x80)
            elif (name, value) in self.dynamic:
                out += hpack_int(62 + self.dynamic.index((name, value)), 7, 0x80)
            elif index:
                out += (hpack_int(STATIC[name], 6, 0x40) if name in STATIC else b"\x40" + hpack_str(name)) + hpack_str(value)
                self.dynamic.insert(0, (name, value))
            else:
                out += (hpack_int(STATIC[name], 4, 0) if name in STATIC else b"\x00" + hpack_str(name)) + hpack_str(value)
        return out


def request(method, path, extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1:8080"), (":path", path)] + list(extra)


def start():
    return settings((3, 100), (4, 65535)) + settings(ack=True)


def sessions():
    enc = Encoder()
    yield "get", start() + frame(HEADERS, END_STREAM | END_HEADERS, 1, enc.block(request("GET", "/api/item/7")))

    enc = Encoder()
    body = b'{"jsonrpc":"2.0","id":1,"method":"x","params":[]}'
    parts = [body[i:i + 16] for i in range(0, len(body), 16)]
    post = frame(HEADERS, END_HEADERS, 1, enc.block(request("POST", "/api/rpc", [("content-type", "application/json")])))
    for i, part in enumerate(parts):
        post += frame(DATA, END_STREAM if i == len(parts) - 1 else 0, 1, part)
    yield "post_data_frames", start() + post

    # Padding on HEADERS and DATA, priority in HEADERS.
    enc = Encoder()
    block = enc.block(request("POST", "/echo"))
    yield "padded_priority", start() + frame(HEADERS, END_HEADERS | PADDED | PRIO, 1,
                                             b"\x03" + struct.pack(">IB", 0, 15) + block + b"\0\0\0") + \
        frame(DATA, END_STREAM | PADDED, 1, b"\x02abc\0\0")

    # Control frames between the frames of a request.
    enc = Encoder()
    yield "control_frames", start() + frame(PING, 0, 0, b"12345678") + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)) + \
        frame(HEADERS, END_HEADERS, 1, enc.block(request("POST", "/d/slow"))) + \
        frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 4096)) + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 7)) + \
        frame(DATA, END_STREAM, 1, b"x=1") + frame(PING, ACK, 0, b"abcdefgh") + settings((1, 1024))

    # A request reset by the client while its answer waits, then another.
    enc = Encoder()
    yield "rst_stream", start() + frame(HEADERS, END_STREAM | END_HEADERS, 1, enc.block(request("GET", "/d/wait"))) + \
        frame(RST_STREAM, 0, 1, struct.pack(">I", 8)) + \
        frame(HEADERS, END_HEADERS, 3, enc.block(request("POST", "/echo"))) + frame(RST_STREAM, 0, 3, struct.pack(">I", 0)) + \
        frame(HEADERS, END_STREAM | END_HEADERS, 5, enc.block(request("GET", "/s1")))

    # The dynamic table filled by the first requests and reused by the next.
    enc = Encoder()
    many = b""
    agent = [("user-agent", "seed/1.0"), ("accept", "*/*"), ("x-trace", "abcdef")]
    for i, path in enumerate(["/api/item/1", "/api/item/1", "/d/2", "/b", "/t", "/echo"]):
        many += frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, enc.block(request("GET", path, agent)))
    yield "dynamic_table_streams", start() + many

    # More streams one after another than may be open at once, read in small
    # pieces (the last byte picks the read size): closed streams must go.
    enc = Encoder()
    seq = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, enc.block(request("GET", "/echo")))
                   for i in range(12))
    yield "many_streams", start() + seq + frame(PING, 0, 0, bytes(8))

    # A header block in HEADERS and two CONTINUATION frames.
    enc = Encoder()
    block = enc.block(request("GET", "/echo", [("x-long", "v" * 200), ("x-other", "w" * 50)]))
    a, b = len(block) // 3, 2 * len(block) // 3
    yield "continuation", start() + frame(HEADERS, END_STREAM, 1, block[:a]) + frame(CONTINUATION, 0, 1, block[a:b]) + \
        frame(CONTINUATION, END_HEADERS, 1, block[b:])

    # Headers beyond the limit (431), then a body beyond it.
    enc = Encoder()
    big = enc.block(request("GET", "/echo", [("x-big-%d" % i, "h" * 300) for i in range(6)]), index=False)
    over = frame(HEADERS, END_HEADERS, 3, enc.block(request("POST", "/echo")))
    over += b"".join(frame(DATA, 0, 3, b"z" * 1500) for _ in range(3)) + frame(DATA, END_STREAM, 3, b"z" * 1500)
    yield "over_limits", start() + frame(HEADERS, END_STREAM | END_HEADERS, 1, big) + over

    # A HEAD request, an answer larger than the window and the updates that let it through.
    enc = Encoder()
    yield "head_and_big", start() + frame(HEADERS, END_STREAM | END_HEADERS, 1, enc.block(request("HEAD", "/b"))) + \
        frame(HEADERS, END_STREAM | END_HEADERS, 3, enc.block(request("GET", "/b"))) + \
        frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 100000)) + frame(WINDOW_UPDATE, 0, 3, struct.pack(">I", 100000))

    # Trailers after a body, and a client GOAWAY.
    enc = Encoder()
    yield "trailers_goaway", start() + frame(HEADERS, END_HEADERS, 1, enc.block(request("POST", "/echo"))) + \
        frame(DATA, 0, 1, b"abc") + frame(HEADERS, END_STREAM | END_HEADERS, 1, enc.block([("x-trailer", "1")])) + \
        frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))


def capture(urls, extra_args=()):
    """What nghttp sends to a loopback listener that only answers SETTINGS."""
    nghttp = shutil.which("nghttp")
    if not nghttp:
        return None
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    got = bytearray()

    def serve():
        conn, _ = srv.accept()
        conn.sendall(settings() + settings(ack=True))
        conn.settimeout(1.0)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got.extend(chunk)
        except socket.timeout:
            pass
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    subprocess.run([nghttp, "-n", *extra_args, *[u.format(port=port) for u in urls]],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    t.join()
    srv.close()
    data = bytes(got)
    return data[len(PREFACE):] if data.startswith(PREFACE) else None


def captured():
    base = "http://127.0.0.1:{port}"
    yield "nghttp_two_gets", capture([base + "/api/item/7", base + "/d/x?q=1"])
    body = "/tmp/zanvo-h2-seed-body"
    with open(body, "w") as f:
        f.write('{"jsonrpc":"2.0","method":"m","id":2}')
    yield "nghttp_post", capture([base + "/api/rpc"], ["-d", body, "-H", "content-type: application/json"])
    os.unlink(body)
    yield "nghttp_head_headers", capture([base + "/s9"], ["-H", ":method: HEAD", "-H", "x-a: 1", "-H", "x-b: 2"])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "h2")
    os.makedirs(out, exist_ok=True)
    for name, data in list(sessions()) + list(captured()):
        if data:
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
