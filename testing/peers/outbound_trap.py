#!/usr/bin/env python3
"""A trap for traffic that leaves loopback, in a test's network namespace.

Opens one TUN device in the namespace; the caller gives it an address and
makes it hold the default routes (IPv4 and IPv6), so every packet that is not
for loopback ends here instead of failing at once with "network unreachable".
Nothing is answered: a connect hangs, a DNS query goes unanswered. Each packet
is written as one line to the log: "<protocol> <source> -> <destination>",
with " port <n>" for TCP and UDP. IGMP and ICMPv6 are the kernel's own link
chatter (group joins, router solicitations) and are not written.

Usage: outbound_trap.py --namespace /run/netns/NAME --device vxtrap --log FILE
It prints "ready" once the device exists and runs until it is killed.
"""

import argparse
import ipaddress
import os
import struct

from delay_link import enter, open_tun

PROTOCOL_NAMES = {1: "icmp", 6: "tcp", 17: "udp"}
KERNEL_CHATTER = {2, 58}


def describe(packet):
    """One log line for the packet, or None for chatter and what cannot be read."""
    if not packet:
        return None
    version = packet[0] >> 4
    if version == 4 and len(packet) >= 20:
        protocol = packet[9]
        offset = (packet[0] & 0x0F) * 4
        source, destination = packet[12:16], packet[16:20]
    elif version == 6 and len(packet) >= 40:
        protocol = packet[6]
        offset = 40
        source, destination = packet[8:24], packet[24:40]
    else:
        return None
    if protocol in KERNEL_CHATTER:
        return None
    line = "%s %s -> %s" % (PROTOCOL_NAMES.get(protocol, "protocol-%d" % protocol),
                            ipaddress.ip_address(source), ipaddress.ip_address(destination))
    if protocol in (6, 17) and len(packet) >= offset + 4:
        line += " port %d" % struct.unpack("!H", packet[offset + 2:offset + 4])[0]
    return line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--device", default="vxtrap")
    parser.add_argument("--log", required=True)
    options = parser.parse_args()

    enter(options.namespace)
    fd = open_tun(options.device)
    os.set_blocking(fd, True)
    with open(options.log, "a", encoding="utf-8") as log:
        print("ready", flush=True)
        while True:
            line = describe(os.read(fd, 65536))
            if line is not None:
                log.write(line + "\n")
                log.flush()


if __name__ == "__main__":
    main()
