"""The engine's local API as a client speaks it: one request as a length-prefixed JSON frame over the
user's socket, one answer back. Shared by the bench cases that talk to the socket without the
command-line client."""

import json
import socket
import struct


def exchange(path, body, timeout=30):
    """Sends `body` (a dict) and returns the answer's raw bytes."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        data = json.dumps(body, separators=(",", ":")).encode()
        s.sendall(struct.pack("<I", len(data)) + data)
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                raise OSError("closed without an answer")
            head += chunk
        n = struct.unpack("<I", head)[0]
        parts, got = [], 0
        while got < n:
            chunk = s.recv(min(65536, n - got))
            if not chunk:
                raise OSError("answer cut short")
            parts.append(chunk)
            got += len(chunk)
        return b"".join(parts)
