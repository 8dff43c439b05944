"""A small WebSocket client (RFC 6455) on the standard library, for talking to
qorsim_arm and other local servers in tests. Client frames are masked; received
fragmented messages are joined; control frames are returned to the caller as they come
(nothing is answered automatically, so a test sees every ping, pong and close)."""
import base64
import hashlib
import os
import socket
import struct
import time

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class ConnectionClosed(Exception):
    """The TCP connection ended."""


class WsClient:
    def __init__(self, host, port, path="/", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        key = base64.b64encode(os.urandom(16))
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key.decode()}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if " 101 " not in lines[0] + " ":
            raise ConnectionError("handshake refused: " + lines[0])
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
        expected = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        if headers.get("sec-websocket-accept") != expected:
            raise ConnectionError("bad Sec-WebSocket-Accept")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionClosed()
        self.buf += chunk

    def send_frame(self, opcode, payload=b"", fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_binary(self, payload):
        self.send_frame(BINARY, payload)

    def send_text(self, text):
        self.send_frame(TEXT, text.encode())

    def ping(self, payload=b""):
        self.send_frame(PING, payload)

    def close(self, code=1000):
        try:
            self.send_frame(CLOSE, struct.pack("!H", code))
        except OSError:
            pass

    def _parse(self):
        """One whole frame from the buffer (consumed), or None when it is not all there."""
        b = self.buf
        if len(b) < 2:
            return None
        i, n = 2, b[1] & 0x7F
        if n == 126:
            if len(b) < 4:
                return None
            n, i = struct.unpack("!H", b[2:4])[0], 4
        elif n == 127:
            if len(b) < 10:
                return None
            n, i = struct.unpack("!Q", b[2:10])[0], 10
        mask = None
        if b[1] & 0x80:
            if len(b) < i + 4:
                return None
            mask, i = b[i:i + 4], i + 4
        if len(b) < i + n:
            return None
        payload, self.buf = b[i:i + n], b[i + n:]
        if mask:
            payload = bytes(x ^ mask[k % 4] for k, x in enumerate(payload))
        return bool(b[0] & 0x80), b[0] & 0x0F, payload

    def _frame(self):
        # A timeout leaves a partly received frame in the buffer for the next call.
        while True:
            frame = self._parse()
            if frame is not None:
                return frame
            self._fill()

    def recv(self, timeout=None):
        """Next message as (opcode, payload): a whole data message or one control frame.
        Raises socket.timeout when nothing complete arrives in time, ConnectionClosed when
        the connection ends."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        parts, first = [], None
        while True:
            fin, op, payload = self._frame()
            if op >= 0x8:
                return op, payload
            if first is None:
                first = op
            parts.append(payload)
            if fin:
                return first, b"".join(parts)

    def recv_binary(self, timeout=5.0):
        """Next binary message, skipping any other; raises on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no binary message")
            op, payload = self.recv(left)
            if op == BINARY:
                return payload

    def shutdown(self):
        try:
            self.sock.close()
        except OSError:
            pass
