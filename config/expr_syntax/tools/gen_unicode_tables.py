#!/usr/bin/env python3
"""Writes the Unicode tables of the override language (general categories,
scripts, simple case folding groups, simple case mappings and the few binary
properties the lexer needs) as a C++ include, from the UCD text files."""
import os
import sys

CATEGORIES = ["C", "Cc", "Cf", "Cn", "Co", "Cs", "L", "LC", "Ll", "Lm", "Lo", "Lt", "Lu", "M", "Mc",
              "Me", "Mn", "N", "Nd", "Nl", "No", "P", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "S",
              "Sc", "Sk", "Sm", "So", "Z", "Zl", "Zp", "Zs"]
FOLD_ADDITION_NAMES = ["L", "Ll", "Lt", "Lu", "M", "Mn", "Common", "Greek", "Inherited", "Ascii"]
MAX_CP = 0x10FFFF


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def parse_range(text):
    if ".." in text:
        lo, hi = text.split("..")
        return int(lo, 16), int(hi, 16)
    return int(text, 16), int(text, 16)


def ranges_of(points):
    points = sorted(set(points))
    out = []
    for p in points:
        if out and out[-1][1] + 1 == p:
            out[-1][1] = p
        else:
            out.append([p, p])
    return out


def main():
    ucd, out_path = sys.argv[1], sys.argv[2]
    gc = {}
    upper, lower = {}, {}
    first = None
    for f in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, cat = int(f[0], 16), f[1], f[2]
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            for c in range(first, cp + 1):
                gc[c] = cat
            continue
        gc[cp] = cat
        if f[12]:
            upper[cp] = int(f[12], 16)
        if f[13]:
            lower[cp] = int(f[13], 16)
    sets = {name: [] for name in CATEGORIES}
    for cp in range(MAX_CP + 1):
        cat = gc.get(cp, "Cn")
        sets[cat].append(cp)
        sets[cat[0]].append(cp)
        if cat in ("Lu", "Ll", "Lt"):
            sets["LC"].append(cp)
    scripts = {}
    for f in data_lines(os.path.join(ucd, "Scripts.txt")):
        lo, hi = parse_range(f[0])
        scripts.setdefault(f[1], []).extend(range(lo, hi + 1))
    table = [(name, sets[name]) for name in CATEGORIES] + sorted(scripts.items())
    assert len(table) == 201, len(table)

    folds = {}
    for f in data_lines(os.path.join(ucd, "CaseFolding.txt")):
        if f[1] in ("C", "S"):
            folds[int(f[0], 16)] = int(f[2], 16)
    groups = {}
    for src, dst in folds.items():
        groups.setdefault(dst, {dst}).add(src)
    groups = sorted(sorted(g) for g in groups.values())
    assert len(groups) == 1424 and sum(len(g) for g in groups) == 2878, (len(groups))

    def named_set(name):
        if name == "Ascii":
            return set(range(0x80))
        return set(dict(table)[name])
    additions = {}
    for name in FOLD_ADDITION_NAMES:
        inside = named_set(name)
        add = set()
        for g in groups:
            if any(c in inside for c in g):
                add.update(c for c in g if c not in inside)
        additions[name] = sorted(add)

    props = {"White_Space": [], "Alphabetic": []}
    for f in data_lines(os.path.join(ucd, "PropList.txt")):
        if f[1] == "White_Space":
            lo, hi = parse_range(f[0])
            props["White_Space"].extend(range(lo, hi + 1))
    for f in data_lines(os.path.join(ucd, "DerivedCoreProperties.txt")):
        if f[1] == "Alphabetic":
            lo, hi = parse_range(f[0])
            props["Alphabetic"].extend(range(lo, hi + 1))

    o = []
    o.append("// Generated from the Unicode Character Database by gen_unicode_tables.py; do not edit.")
    for i, (name, pts) in enumerate(table):
        rows = ranges_of(pts)
        o.append("static const CodeRange kProp%d[] = {%s};" % (i, ",".join("{0x%x,0x%x}" % (a, b) for a, b in rows)))
    o.append("static const PropertyEntry kPropertyTable[] = {")
    for i, (name, pts) in enumerate(table):
        o.append('  {"%s", kProp%d, %d},' % (name, i, len(ranges_of(pts))))
    o.append("};")
    flat, offsets = [], [0]
    for g in groups:
        flat.extend(g)
        offsets.append(len(flat))
    o.append("static const char32_t kFoldGroupMembers[] = {%s};" % ",".join("0x%x" % c for c in flat))
    o.append("static const uint16_t kFoldGroupOffsets[] = {%s};" % ",".join(str(x) for x in offsets))
    for i, name in enumerate(FOLD_ADDITION_NAMES):
        o.append("static const char32_t kFoldAdd%d[] = {%s};" % (i, ",".join("0x%x" % c for c in additions[name])))
    o.append("static const FoldAddition kFoldAdditions[] = {")
    for i, name in enumerate(FOLD_ADDITION_NAMES):
        o.append('  {"%s", kFoldAdd%d, %d},' % (name, i, len(additions[name])))
    o.append("};")
    for name, mapping in (("Upper", upper), ("Lower", lower)):
        o.append("static const CaseMapping kSimple%s[] = {%s};" % (
            name, ",".join("{0x%x,0x%x}" % (a, b) for a, b in sorted(mapping.items()))))
    for name, pts in props.items():
        o.append("static const CodeRange k%s[] = {%s};" % (name.replace("_", ""), ",".join(
            "{0x%x,0x%x}" % (a, b) for a, b in ranges_of(pts))))
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
