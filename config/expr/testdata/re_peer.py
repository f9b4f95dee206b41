"""Python re as a peer: reads [{pattern, text, template}] as JSON and writes
[{match, sub}] with re.search and re.sub."""
import json
import re
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
out = []
for c in cases:
    r = re.compile(c["pattern"])
    out.append({"match": r.search(c["text"]) is not None,
                "sub": r.sub(c["template"], c["text"]) if c["template"] is not None else None})
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(out, f)
