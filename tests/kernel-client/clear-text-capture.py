#!/usr/bin/env python3
"""Reads a capture (tcpdump -w) of the TLS host's NFS and MOUNT ports and
checks that no NFS procedure was answered in clear text.

  clear-text-capture.py PCAP NFS_PORT MOUNT_PORT

Each TCP connection is put together in both directions (by sequence number,
from its SYN) and read from its first byte: a stream is either TLS records
from the start (the seed's tunnels), or clear ONC RPC records (record
marking) until TLS records begin. A reply in clear text is allowed only to
a call of another program than NFS (MOUNT's, PORTMAP's), or to the
RPC-with-TLS probe (an NFS NULL call with credential AUTH_TLS) as the
STARTTLS answer (verifier AUTH_NONE holding "STARTTLS"). A clear reply to
any other NFS call, or one that matches no call, is a fault.

Prints what it saw (the last line: the counts), exits 1 on a fault or when
the capture holds no connection to the NFS port at all.
"""
import struct
import sys

NFS_PROGRAM, AUTH_TLS, AUTH_NONE = 100003, 7, 0
STARTTLS = b"STARTTLS"
TLS_CONTENT_TYPES = (20, 21, 22, 23)  # change_cipher_spec, alert, handshake, application_data


def packets(path):
    """(source, destination, sport, dport, seq, flags, payload) of each IPv4 TCP packet."""
    with open(path, "rb") as capture:
        data = capture.read()
    if len(data) < 24:
        return
    magic = data[:4]
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">", b"\x4d\x3c\xb2\xa1": "<", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
    if order is None:
        raise SystemExit("not a pcap file")
    link = struct.unpack(order + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if link == 1:  # Ethernet
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif link == 113:  # Linux cooked
            if len(frame) < 16 or frame[14:16] != b"\x08\x00":
                continue
            ip = frame[16:]
        else:
            continue
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        header = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[header:total]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        yield ip[12:16], ip[16:20], sport, dport, seq, tcp[13], tcp[offset:]


def streams(path, ports):
    """{(client, client port, server port, number): {"to server": bytes, "to client": bytes}}
    of the connections to PORTS, each from its SYN."""
    found, number = {}, {}
    for source, destination, sport, dport, seq, flags, payload in packets(path):
        if dport in ports:
            pair, direction = (source, sport, dport), "to server"
        elif sport in ports:
            pair, direction = (destination, dport, sport), "to client"
        else:
            continue
        if flags & 0x12 == 0x02:  # a SYN without ACK: a new connection of these ports
            number[pair] = number.get(pair, -1) + 1
        if pair not in number:
            continue  # begun before the capture
        side = found.setdefault(pair + (number[pair],), {"to server": {"start": None, "segments": {}},
                                                         "to client": {"start": None, "segments": {}}})[direction]
        if flags & 0x02:
            side["start"] = (seq + 1) & 0xFFFFFFFF
        elif payload and side["start"] is not None:
            side["segments"].setdefault((seq - side["start"]) & 0xFFFFFFFF, payload)
    result = {}
    for key, sides in found.items():
        result[key] = {}
        for direction, side in sides.items():
            stream = bytearray()
            for offset in sorted(side["segments"]):
                piece = side["segments"][offset]
                if offset > len(stream):
                    break  # a gap: the capture missed a segment; read what is whole
                stream += piece[len(stream) - offset:]
            result[key][direction] = bytes(stream)
    return result


def is_tls_at(stream, at):
    return at + 3 <= len(stream) and stream[at] in TLS_CONTENT_TYPES and stream[at + 1] == 3


def clear_records(stream):
    """The clear RPC messages before TLS starts, and where TLS starts (or None)."""
    messages, at, pieces = [], 0, b""
    while at < len(stream):
        if not pieces and is_tls_at(stream, at):
            return messages, at
        if at + 4 > len(stream):
            break
        mark = struct.unpack(">I", stream[at:at + 4])[0]
        size = mark & 0x7FFFFFFF
        pieces += stream[at + 4:at + 4 + size]
        at += 4 + size
        if mark & 0x80000000:
            messages.append(pieces)
            pieces = b""
    return messages, None


def tls_records_hold(stream, at):
    """True when the stream from AT on is whole TLS records (the last may be cut by the capture's end)."""
    while at + 5 <= len(stream):
        if not is_tls_at(stream, at):
            return False
        at += 5 + struct.unpack(">H", stream[at + 3:at + 5])[0]
    return True


def call_of(message):
    """(xid, program, procedure, credential flavor) of a call, or None."""
    if len(message) < 32:
        return None
    xid, kind, _, program, _, procedure, flavor = struct.unpack(">7I", message[:28])
    return (xid, program, procedure, flavor) if kind == 0 else None


def starttls_reply(message):
    """True for an accepted reply, verifier AUTH_NONE holding "STARTTLS", status SUCCESS."""
    if len(message) < 24:
        return False
    _, kind, reply_status, verifier_flavor, length = struct.unpack(">5I", message[:20])
    return (kind, reply_status, verifier_flavor, length) == (1, 0, AUTH_NONE, 8) and \
        message[20:28] == STARTTLS and message[28:32] == b"\0\0\0\0"


def main():
    path, nfs_port, mount_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    faults, counts = [], dict(nfs=0, tunnel=0, probes=0, starttls=0, upgraded=0, clear_other=0)
    for key, sides in streams(path, {nfs_port, mount_port}).items():
        port = key[2]
        name = "NFS" if port == nfs_port else "MOUNT"
        to_server, to_client = sides["to server"], sides["to client"]
        if port == nfs_port:
            counts["nfs"] += 1
        if is_tls_at(to_server, 0):
            counts["tunnel"] += 1
            if to_client and not tls_records_hold(to_client, 0):
                faults.append(f"a tunnel connection to the {name} port got bytes that are no TLS record")
            continue
        calls, client_tls = clear_records(to_server)
        replies, server_tls = clear_records(to_client)
        calls = {c[0]: c for c in map(call_of, calls) if c}
        for call in calls.values():
            if call[1] == NFS_PROGRAM and call[2] == 0 and call[3] == AUTH_TLS:
                counts["probes"] += 1
        for reply in replies:
            xid = struct.unpack(">I", reply[:4])[0] if len(reply) >= 4 else None
            call = calls.get(xid)
            if call is None:
                faults.append(f"a clear reply on the {name} port to no clear call (xid {xid})")
            elif call[1] != NFS_PROGRAM:
                counts["clear_other"] += 1
            elif call[2] == 0 and call[3] == AUTH_TLS and starttls_reply(reply):
                counts["starttls"] += 1
            else:
                faults.append(f"NFS procedure {call[2]} (credential flavor {call[3]}) answered in clear on the {name} port")
        # (TLS from the server alone, such as an alert, answers nothing)
        if server_tls is not None and client_tls is not None:
            if not (tls_records_hold(to_server, client_tls) and tls_records_hold(to_client, server_tls)):
                faults.append(f"clear bytes after the TLS handshake began on the {name} port")
            else:
                counts["upgraded"] += 1
    for fault in faults[:5]:
        print(fault)
    if counts["nfs"] == 0:
        faults.append("the capture holds no connection to the NFS port")
    summary = (f"{counts['nfs']} connections to the NFS port: {counts['probes']} AUTH_TLS probes, "
               f"{counts['starttls']} answered STARTTLS, {counts['upgraded']} went on in TLS, "
               f"{counts['tunnel']} TLS from the first byte; {counts['clear_other']} MOUNT/PORTMAP replies in clear")
    if faults:
        print(f"{faults[-1] if counts['nfs'] == 0 else faults[0]} ({len(faults)} faults; {summary})")
        return 1
    print(f"no NFS procedure answered in clear; {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
