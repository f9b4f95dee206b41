#!/usr/bin/env python3
"""A network link with latency between two network namespaces, for tests.

The kernel here has no netem qdisc, so this program plays the wire: it opens
one TUN device in each namespace and forwards every IP packet read from one
to the other after a fixed delay. SYNs (TCP segments with SYN and without ACK)
to chosen ports are dropped, and other SYNs at a seeded rate, so closed,
filtered and lossy targets can be made on purpose.

Usage: delay_link.py --near /run/netns/A --far /run/netns/B
                     [--near-device vxn] [--far-device vxf] [--delay-ms 20]
                     [--drop-syn-port P]... [--drop-syn-rate R] [--seed S]
It prints "ready" once both devices exist and runs until it is killed.
"""

import argparse
import ctypes
import fcntl
import heapq
import os
import random
import select
import struct
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

libc = ctypes.CDLL(None, use_errno=True)


def enter(namespace_path):
    fd = os.open(namespace_path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), namespace_path)
    finally:
        os.close(fd)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def tcp_syn_port(packet):
    """The destination port of a SYN without ACK, else None (IPv4 and IPv6)."""
    if not packet:
        return None
    version = packet[0] >> 4
    if version == 4 and len(packet) >= 20:
        if packet[9] != 6:
            return None
        offset = (packet[0] & 0x0F) * 4
    elif version == 6 and len(packet) >= 40:
        if packet[6] != 6:
            return None
        offset = 40
    else:
        return None
    if len(packet) < offset + 14:
        return None
    flags = packet[offset + 13]
    if flags & 0x02 and not flags & 0x10:
        return struct.unpack("!H", packet[offset + 2:offset + 4])[0]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--near", required=True)
    parser.add_argument("--far", required=True)
    parser.add_argument("--near-device", default="vxn")
    parser.add_argument("--far-device", default="vxf")
    parser.add_argument("--delay-ms", type=float, default=20.0)
    parser.add_argument("--drop-syn-port", type=int, action="append", default=[])
    parser.add_argument("--drop-syn-rate", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()

    home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    enter(options.near)
    near = open_tun(options.near_device)
    enter(options.far)
    far = open_tun(options.far_device)
    os.close(home)

    delay = options.delay_ms / 1000.0
    dropped_ports = set(options.drop_syn_port)
    chance = random.Random(options.seed)
    other = {near: far, far: near}
    queue = []  # (due, sequence, target, packet)
    sequence = 0
    print("ready", flush=True)

    while True:
        timeout = None
        if queue:
            timeout = max(0.0, queue[0][0] - time.monotonic())
        readable, _, _ = select.select([near, far], [], [], timeout)
        now = time.monotonic()
        for fd in readable:
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                port = tcp_syn_port(packet)
                if port is not None:
                    if port in dropped_ports:
                        continue
                    if options.drop_syn_rate > 0 and chance.random() < options.drop_syn_rate:
                        continue
                sequence += 1
                heapq.heappush(queue, (now + delay, sequence, other[fd], packet))
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, target, packet = heapq.heappop(queue)
            try:
                os.write(target, packet)
            except OSError:
                pass  # the device is down or gone: the packet is lost, as on a wire


if __name__ == "__main__":
    main()
