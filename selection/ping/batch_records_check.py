#!/usr/bin/env python3
"""Checks batch ping records from outside: one JSON record per line.

Every record keeps the fixed key order; exactly one record has done true and
it comes last; the summary counts the target records; each successful
target's average, loss rate and jitter are recomputed from attemptsMs with
the statistics module; resolvedAddr is the RFC 5952 text ipaddress gives;
doubles that are whole numbers are written with ".0" as repr writes them.
"""
import ipaddress
import json
import statistics
import sys

ORDER = ["requestId", "key", "host", "port", "totalCount", "successCount", "avgTime", "resolvedAddr",
         "success", "done", "cancelled", "error", "attemptsMs"]


def pairs(items):
    keys = [k for k, _ in items]
    if len(set(keys)) != len(keys):
        raise AssertionError(f"repeated key in {keys}")
    return items


def check_doubles(line, record):
    for key in ("avgTime", "jitterMs", "lossRate"):
        value = record.get(key)
        if isinstance(value, float) and value.is_integer():
            if f'"{key}":{repr(value)}' not in line:
                raise AssertionError(f"{key} {value!r} not written as repr writes it: {line}")


def main():
    lines = [line for line in open(sys.argv[1], encoding="utf-8").read().split("\n") if line]
    records = []
    for line in lines:
        items = json.loads(line, object_pairs_hook=pairs)
        keys = [k for k, _ in items]
        extra = [k for k in keys if k not in ORDER]
        assert keys[:len(ORDER)] == ORDER, keys
        assert extra in ([], ["jitterMs"], ["lossRate"], ["jitterMs", "lossRate"]), keys
        record = dict(items)
        check_doubles(line, record)
        records.append(record)
    finals = [r for r in records if r["done"]]
    assert len(finals) == 1, f"{len(finals)} final records"
    assert records[-1]["done"], "the final record is not last"
    targets = records[:-1]
    summary = records[-1]
    assert summary["totalCount"] == len(targets), (summary["totalCount"], len(targets))
    assert summary["successCount"] == sum(1 for r in targets if r["success"])
    for r in targets:
        if not r["success"]:
            assert r["attemptsMs"] is None and r["avgTime"] is None and r["lossRate"] == 1
            continue
        times = r["attemptsMs"]
        assert len(times) == r["totalCount"]
        ok = [t for t in times if t is not None]
        assert len(ok) == r["successCount"]
        assert abs(statistics.fmean(ok) - r["avgTime"]) < 1e-9
        assert abs((len(times) - len(ok)) / len(times) - r["lossRate"]) < 1e-12
        if len(ok) >= 2:
            mean = statistics.fmean(ok)
            jitter = statistics.fmean(abs(t - mean) for t in ok)
            assert abs(jitter - r["jitterMs"]) < 1e-9, (jitter, r["jitterMs"])
        else:
            assert "jitterMs" not in r
        assert r["resolvedAddr"] == ipaddress.ip_address(r["resolvedAddr"]).compressed
    print(f"checked {len(records)} records")


if __name__ == "__main__":
    main()
