#!/usr/bin/env python3
"""Writes the devices example: reports of devices on a network, as three
sensors see them, one JSON entity per line, in two parts with a restart of
the service between them.

  dhcp       host name (field_2), IPv4 addresses as numbers (field_3), MACs (field_4)
  edr agent  agent number (field_1), host name, (serial, hardware UUID, model)
             (field_5), (user, domain) pairs (field_6)
  inventory  MACs and the (serial, UUID, model) triple: it ties the other two together

Device 42 opens part 1 (its dhcp report on line 1, its agent report on line
2: no value in common, so two records) and part 2 (its inventory report on
line 1, which holds values of both: the records merge). Two build machines
share a service account but not a serial number, so they stay two devices.
The output is the same on every run (a fixed seed).

  python3 examples/devices/generate.py   # writes reports-1.jsonl, reports-2.jsonl
"""
import json
import os
import random

DEVICES = 600
MODELS = ["Latitude 7440", "ThinkPad T14", "EliteBook 840", "OptiPlex 7010", "PowerEdge R650"]
USERS = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy"]


def device(n, rng):
    return {
        "host": "ws-%04d.corp.example" % n,
        "ip": (10 << 24) | (n // 250 << 8) | (n % 250 + 1),
        "mac": "02:00:5e:%02x:%02x:%02x" % (n >> 16 & 255, n >> 8 & 255, n & 255),
        "serial": "SN%07d" % (7000000 + n * 7),
        "uuid": "4c4c4544-%04x-8000-%04x-%012x" % (n, rng.randrange(65536), n * 977),
        "model": MODELS[n % len(MODELS)],
        "agent": 50000 + n,
        "user": USERS[n % len(USERS)],
    }


def dhcp(d):
    return {"field_2": d["host"], "field_3": [d["ip"]], "field_4": [d["mac"]]}


def agent(d, with_host=True):
    report = {"field_1": d["agent"], "field_5": [d["serial"], d["uuid"], d["model"]],
              "field_6": [[d["user"], "CORP"]]}
    if with_host:
        report["field_2"] = d["host"]
    return report


def inventory(d):
    return {"field_4": [d["mac"]], "field_5": [d["serial"], d["uuid"], d["model"]]}


def clones():
    # Two build machines of one model, seen by the agent under one service
    # account: a shared (user, domain) pair, two serial numbers.
    base = {"field_6": [["ci", "CORP"]]}
    first = dict(base, field_5=["SN9000001", "4c4c4544-0001-8000-b001-000000000001", "PowerEdge R650"])
    second = dict(base, field_5=["SN9000002", "4c4c4544-0002-8000-b002-000000000002", "PowerEdge R650"])
    return [first, second]


def main():
    rng = random.Random(20261224)
    devices = [device(n, rng) for n in range(DEVICES)]
    story = devices[42]
    part1 = [dhcp(story), agent(story, with_host=False)] + clones()
    part2 = [inventory(story)]
    others = [d for n, d in enumerate(devices) if n != 42]
    reports = []
    for d in others:
        reports += [dhcp(d), agent(d), inventory(d)]
    rng.shuffle(reports)
    half = len(reports) // 2
    part1 += reports[:half]
    part2 += reports[half:] + [dhcp(story), agent(story)] + clones()
    here = os.path.dirname(os.path.abspath(__file__))
    for name, lines in (("reports-1.jsonl", part1), ("reports-2.jsonl", part2)):
        with open(os.path.join(here, name), "w") as out:
            for report in lines:
                out.write(json.dumps(report, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
