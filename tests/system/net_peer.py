#!/usr/bin/python3
"""The LAN router's side of the raw-frame tests: a packet socket on lan0 in the peer namespace.

  net_peer.py capture-udp PORT COUNT    print each UDP frame to PORT as "frame=HEX"
  net_peer.py capture-echo COUNT        print each ICMP echo request as "echo seq=N ident=N"
  net_peer.py arp-reply IP              answer the first ARP request for IP with replies:
                                        wrong target, sender MAC != source, then the right one
Prints "ready" once the socket listens; ends after 10 s at the latest.
"""
import socket
import struct
import sys
import time

IFACE = "lan0"
ETH_P_ALL = 0x0003
TARGET_MAC = bytes.fromhex("02000000bad0")
WRONG_MAC = bytes.fromhex("02000000bad1")
SPOOF_MAC = bytes.fromhex("02000000bad2")
RIGHT_MAC = bytes.fromhex("02000000600d")


def arp_reply(eth_src, sender_mac, sender_ip, target_mac, target_ip):
    eth = target_mac + eth_src + struct.pack("!H", 0x0806)
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + sender_mac + sender_ip + target_mac + target_ip
    return (eth + arp).ljust(60, b"\0")


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((IFACE, 0))
    s.settimeout(0.2)
    mode = sys.argv[1]
    print("ready", flush=True)
    deadline = time.monotonic() + 10
    seen = 0
    while time.monotonic() < deadline:
        try:
            frame, addr = s.recvfrom(2048)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        etype = struct.unpack("!H", frame[12:14])[0]
        if mode == "capture-udp" and etype == 0x0800 and frame[23] == 17:
            ihl = (frame[14] & 0x0F) * 4
            if struct.unpack("!H", frame[14 + ihl + 2:14 + ihl + 4])[0] == int(sys.argv[2]):
                print("frame=" + frame.hex(), flush=True)
                seen += 1
                if seen == int(sys.argv[3]):
                    return
        elif mode == "capture-echo" and etype == 0x0800 and frame[23] == 1:
            ihl = (frame[14] & 0x0F) * 4
            icmp = frame[14 + ihl:]
            if icmp[0] == 8:
                ident, seq = struct.unpack("!HH", icmp[4:8])
                ip_id = struct.unpack("!H", frame[18:20])[0]
                print("echo seq=%d ident=0x%04x ip_id=%d tos=%d len=%d" % (seq, ident, ip_id, frame[15], len(frame)),
                      flush=True)
                seen += 1
                if seen == int(sys.argv[2]):
                    return
        elif mode == "arp-reply" and etype == 0x0806 and struct.unpack("!H", frame[20:22])[0] == 1:
            asked = socket.inet_aton(sys.argv[2])
            if frame[38:42] != asked:
                continue
            board_mac, board_ip = frame[22:28], frame[28:32]
            other_ip = socket.inet_aton("192.168.100.99")
            s.send(arp_reply(TARGET_MAC, TARGET_MAC, asked, board_mac, other_ip))
            s.send(arp_reply(SPOOF_MAC, WRONG_MAC, asked, board_mac, board_ip))
            if len(sys.argv) < 4 or sys.argv[3] != "no-right":
                s.send(arp_reply(RIGHT_MAC, RIGHT_MAC, asked, board_mac, board_ip))
            print("answered", flush=True)
            return


main()
