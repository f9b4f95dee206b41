"""Reads a YAML text written by the override language's writer back with
PyYAML's C loader and compares it with the expected value given as JSON.
The timestamp resolver is dropped: the writer's rules follow the 1.2 core
schema for timestamps (a date-time without a zone stays a plain string)."""
import json
import sys

import yaml

Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


class NoTimestampLoader(Loader):
    pass


NoTimestampLoader.yaml_implicit_resolvers = {
    k: [r for r in v if r[0] != "tag:yaml.org,2002:timestamp"]
    for k, v in Loader.yaml_implicit_resolvers.items()
}

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
with open(sys.argv[2], encoding="utf-8") as f:
    expected = json.load(f)
got = yaml.load(text, Loader=NoTimestampLoader)
if got != expected:
    if isinstance(got, dict) and isinstance(expected, dict):
        for k in expected:
            if got.get(k) != expected[k]:
                print("mismatch", k, repr(expected[k]), "read back as", repr(got.get(k)))
    else:
        print("mismatch", repr(expected), repr(got))
    sys.exit(1)
print("ok")
