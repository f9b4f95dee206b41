# Reads {"patterns": [...], "texts": [...]} on stdin; for every text prints
# which pattern texts re.fullmatch accepts and, for the number-literal forms,
# the bits of the value that float() or float.fromhex() gives it.
import json, math, re, struct, sys

req = json.load(sys.stdin)
compiled = [re.compile(p) for p in req["patterns"]]
out = []
for text in req["texts"]:
    row = {"match": [bool(c.fullmatch(text)) for c in compiled], "bits": None}
    bare = text.replace("_", "")
    try:
        if row["match"][1]:
            v = float.fromhex(bare)
        elif row["match"][0]:
            v = float(bare)
        else:
            v = None
        if v is not None and math.isinf(v):
            row["bits"] = "overflow"
        elif v is not None:
            row["bits"] = struct.pack("<d", v).hex()
    except OverflowError:
        row["bits"] = "overflow"
    out.append(row)
print(json.dumps(out))
