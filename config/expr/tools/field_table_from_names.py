#!/usr/bin/env python3
"""Writes the configuration field table as a C++ include, from the proxy
core's key names per section (field_names.json).

Sections whose name lists are the same share one array. A section key or a
name that is no text, or a name given twice in one section, fails the build:
the table would answer for it either way, and a slip in the data should show.
Usage: field_table_from_names.py <field_names.json> <output.inc>"""
import json
import os
import sys


def literal(text):
    """A C++ string literal of the text's UTF-8 bytes."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if 0x20 <= byte < 0x7F and char not in '"\\?':
            out.append(char)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main(source, output):
    with open(source, encoding="utf-8") as f:
        sections = json.load(f)["sections"]
    if not isinstance(sections, dict):
        sys.exit(f"{source}: \"sections\" is not an object")
    arrays = {}  # name list -> array name
    rows = []
    for key in sorted(sections, key=lambda k: k.encode("utf-8")):
        names = sections[key]
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            sys.exit(f"{source}: section {key!r} is not a list of texts")
        if len(set(names)) != len(names):
            sys.exit(f"{source}: section {key!r} names a field twice")
        names = tuple(sorted(names, key=lambda n: n.encode("utf-8")))
        if names and names not in arrays:
            arrays[names] = f"kNames{len(arrays)}"
        rows.append((key, arrays.get(names)))
    lines = [f"// Generated from {os.path.basename(source)} by config/expr/tools/field_table_from_names.py;",
             "// included once, by field_table.cpp.", "", "namespace vx::expr {", "namespace {", ""]
    for names, array in arrays.items():
        lines.append(f"constexpr std::string_view {array}[] = {{")
        lines.extend(f"    {literal(n)}," for n in names)
        lines.append("};")
    lines.append("")
    lines.append("constexpr FieldSection kFieldSections[] = {")
    for key, array in rows:
        lines.append(f"    {{{literal(key)}, {array or '{}'}}},")
    lines += ["};", "", "}  // namespace", "}  // namespace vx::expr", ""]
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
