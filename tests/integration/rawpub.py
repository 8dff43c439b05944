"""A publisher of the joint command list made by hand over TCPROS: registers with the
master, serves the node's requestTopic and writes payloads byte for byte, so that a test
can send what no well-behaved ROS client would (bytes that are not UTF-8, huge lists) at
any rate."""
import os
import socket
import struct
import threading
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

JOINTS_CMD = "/qortopic_arm/joints_cmd"
JOINTS_CMD_TYPE = "qorpkg_arm_msgs/QormsgArmJointParamList"
JOINTS_CMD_MD5 = "1b7f0b90addf8296e2daf69064e6bee7"
JOINTS_CMD_DEFINITION = ("QormsgArmJointParam[] joints\n\n" + "=" * 80 + "\n"
                         "MSG: qorpkg_arm_msgs/QormsgArmJointParam\n"
                         "string mode\nfloat64 position\nfloat64 velocity\nfloat64 effort\nstring extra_param\n")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return data


def read_header(sock):
    body = recv_exact(sock, struct.unpack("<I", recv_exact(sock, 4))[0])
    fields, i = {}, 0
    while i < len(body):
        n = struct.unpack("<I", body[i:i + 4])[0]
        key, _, value = body[i + 4:i + 4 + n].partition(b"=")
        fields[key.decode()] = value.decode(errors="replace")
        i += 4 + n
    return fields


def write_header(sock, fields):
    parts = [f"{k}={v}".encode() for k, v in fields.items()]
    body = b"".join(struct.pack("<I", len(b)) + b for b in parts)
    sock.sendall(struct.pack("<I", len(body)) + body)


def _text(v):
    return v if isinstance(v, bytes) else v.encode()


def joints_cmd_payload(joints):
    """Wire form of a QormsgArmJointParamList; each joint is (mode, position, velocity,
    effort, extra_param), the strings as str or raw bytes."""
    parts = [struct.pack("<I", len(joints))]
    for mode, pos, vel, eff, extra in joints:
        mode, extra = _text(mode), _text(extra)
        parts.append(struct.pack("<I", len(mode)) + mode + struct.pack("<ddd", pos, vel, eff)
                     + struct.pack("<I", len(extra)) + extra)
    return b"".join(parts)


class RawPublisher:
    def __init__(self, master_uri):
        self.master = xmlrpc.client.ServerProxy(master_uri)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)
        self.xmlrpc = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        port = self.listener.getsockname()[1]
        self.xmlrpc.register_function(lambda caller, topic, protocols: [1, "", ["TCPROS", "127.0.0.1", port]],
                                      "requestTopic")
        threading.Thread(target=self.xmlrpc.serve_forever, daemon=True).start()
        self.caller_id = f"/raw_publisher_{os.getpid()}_{id(self)}"
        self.api = f"http://127.0.0.1:{self.xmlrpc.server_address[1]}/"
        code, msg, _ = self.master.registerPublisher(self.caller_id, JOINTS_CMD, JOINTS_CMD_TYPE, self.api)
        assert code == 1, msg
        self.conn = None

    def accept(self):
        """Waits for the node's subscriber to connect and completes the handshake; returns
        the connection header the subscriber sent."""
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(30)
        header = read_header(self.conn)
        write_header(self.conn, {"callerid": self.caller_id, "topic": JOINTS_CMD, "md5sum": JOINTS_CMD_MD5,
                                  "type": JOINTS_CMD_TYPE, "message_definition": JOINTS_CMD_DEFINITION,
                                  "latching": "0"})
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return header

    def publish(self, payload):
        self.conn.sendall(struct.pack("<I", len(payload)) + payload)

    def send(self, joints):
        self.publish(joints_cmd_payload(joints))

    def close(self):
        try:
            self.master.unregisterPublisher(self.caller_id, JOINTS_CMD, self.api)
        except OSError:
            pass
        if self.conn:
            self.conn.close()
        self.listener.close()
        self.xmlrpc.shutdown()
        self.xmlrpc.server_close()
