#!/usr/bin/env python3
"""Checks probe and ranking answers from outside: member order and uniqueness
(object_pairs_hook), and whole doubles written with ".0" as repr writes them.
One answer per line of the file named on the command line."""
import json
import re
import sys

RESULT = ["scores", "bestLine", "fallbackUsed", "effectiveRegionCode"]
SCORED = ["line", "latencyMs", "jitterMs", "lossRate", "online", "latencyScore", "jitterScore", "packetLossScore",
          "loadScore", "bandwidthScore", "historyScore", "totalScore", "skippedReason"]
LINE = ["id", "name", "ip", "port", "online", "flag"]
DOUBLES = SCORED[1:4] + SCORED[5:12]


def pairs(items):
    keys = [k for k, _ in items]
    assert len(set(keys)) == len(keys), f"repeated key in {keys}"
    return items


def as_dict(items):
    return {k: (as_dict(v) if isinstance(v, list) and v and isinstance(v[0], tuple) else v) for k, v in items}


def check_line(items):
    keys = [k for k, _ in items]
    assert keys[:6] == LINE, keys


def check_scored(items, text):
    keys = [k for k, _ in items]
    assert keys == SCORED, keys
    check_line(dict(items)["line"])
    for key, value in items:
        if key in DOUBLES and value is not None:
            assert isinstance(value, float), (key, value)
            if value.is_integer():
                assert f'"{key}":{repr(value)}' in text, (key, value)


def main():
    for text in open(sys.argv[1], encoding="utf-8").read().split("\n"):
        if not text:
            continue
        items = json.loads(text, object_pairs_hook=pairs)
        keys = [k for k, _ in items]
        record = dict(items)
        if keys == ["scores"]:
            pass
        else:
            assert keys == RESULT, keys
            if record["bestLine"] is not None:
                check_line(record["bestLine"])
        for scored in record["scores"]:
            check_scored(scored, text)
    print("ok")


if __name__ == "__main__":
    main()
