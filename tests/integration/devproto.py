"""The arm controller's messages in Python, for tests: a small decoder of ApiUp (the
fields tests look at) and an encoder of the ApiDown arm commands. Independent of the
C++ codec, so a test that uses both checks one against the other."""
import struct


def _varint(data, i):
    shift = value = 0
    while True:
        if i >= len(data) or shift > 63:
            raise ValueError("invalid varint")
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def fields(data):
    """Splits a message into (field number, wire type, value) triples; value is an int
    for varints, bytes for the other wire types."""
    out, i = [], 0
    while i < len(data):
        key, i = _varint(data, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(data, i)
        elif wt == 1:
            v, i = data[i:i + 8], i + 8
        elif wt == 5:
            v, i = data[i:i + 4], i + 4
        elif wt == 2:
            n, i = _varint(data, i)
            v, i = data[i:i + n], i + n
        else:
            raise ValueError(f"unsupported wire type {wt}")
        if i > len(data):
            raise ValueError("buffer underflow")
        out.append((num, wt, v))
    return out


def _signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def _signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def _double(b):
    return struct.unpack("<d", b)[0]


def _float(b):
    return struct.unpack("<f", b)[0]


def _target(data):
    t = {}
    for num, wt, v in fields(data):
        t = {1: lambda: {"torque": _double(v)}, 2: lambda: {"speed": _double(v)},
             3: lambda: {"position": _signed64(v)}, 4: lambda: {"brake": bool(v)}}.get(num, lambda: t)()
    return t


def _motor(data):
    m = {"torque": 0.0, "speed": 0.0, "position": 0, "pulse_per_rotation": 0, "error": [],
         "current_target": None}
    for num, wt, v in fields(data):
        if num == 2:
            m["torque"] = _double(v)
        elif num == 3:
            m["speed"] = _double(v)
        elif num == 4:
            m["position"] = _signed64(v)
        elif num == 5:
            m["pulse_per_rotation"] = v & 0xFFFFFFFF
        elif num == 7:
            if wt == 0:
                m["error"].append(_signed32(v))
            else:
                i = 0
                while i < len(v):
                    e, i = _varint(v, i)
                    m["error"].append(_signed32(e))
        elif num == 8:
            m["current_target"] = _target(v)
        elif num == 11:
            m["driver_temperature"] = _float(v)
        elif num == 12:
            m["motor_temperature"] = _float(v)
        elif num == 13:
            m["voltage"] = _float(v)
    return m


def _stop(data):
    s = {"reason": "", "category": 0, "is_remotely_clearable": False}
    for num, wt, v in fields(data):
        if num == 1:
            s["reason"] = v.decode("utf-8")
        elif num == 2:
            s["category"] = _signed32(v)
        elif num == 3:
            s["is_remotely_clearable"] = bool(v)
    return s


def decode_api_up(data):
    """ApiUp as a dict: robot_type, and arm (None unless the arm_status case is set)
    with state, api_control_initialized, calibrated, motors (list) and stop (None or a
    dict). Raises ValueError on malformed input."""
    up = {"robot_type": 0, "arm": None, "other_status": None}
    for num, wt, v in fields(data):
        if num == 1:
            up["robot_type"] = _signed32(v)
        elif num == 4:
            arm = {"state": 0, "api_control_initialized": False, "calibrated": False, "motors": [],
                   "stop": None}
            for n2, w2, v2 in fields(v):
                if n2 == 1:
                    arm["state"] = _signed32(v2)
                elif n2 == 2:
                    arm["api_control_initialized"] = bool(v2)
                elif n2 == 3:
                    arm["calibrated"] = bool(v2)
                elif n2 == 4:
                    arm["motors"].append(_motor(v2))
                elif n2 == 5:
                    arm["stop"] = _stop(v2)
            up["arm"], up["other_status"] = arm, None
        elif num in (2, 3, 5):
            up["arm"], up["other_status"] = None, num
    return up


def _enc_varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _len_field(num, body):
    return _enc_varint(num << 3 | 2) + _enc_varint(len(body)) + body


def _arm_command(action):
    return _len_field(3, action)


def init_request():
    return _arm_command(b"\x08\x01")


def clear_stop():
    return _arm_command(b"\x10\x01")


def calibrate():
    return _arm_command(b"\x20\x01")


def motor_targets(targets):
    """targets: list of dicts like {"position": pulses}, {"speed": x}, {"torque": x},
    {"brake": bool} or {}."""
    body = b""
    for t in targets:
        if "torque" in t:
            e = b"\x09" + struct.pack("<d", t["torque"])
        elif "speed" in t:
            e = b"\x11" + struct.pack("<d", t["speed"])
        elif "position" in t:
            e = b"\x18" + _enc_varint(t["position"])
        elif "brake" in t:
            e = b"\x20" + (b"\x01" if t["brake"] else b"\x00")
        else:
            e = b""
        body += _len_field(1, e)
    return _arm_command(_len_field(3, body))
