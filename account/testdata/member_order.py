# For each JSON line of the file: the member names of every object in document
# order (depth first), refusing an object that repeats a name.
import json
import sys


def pairs(items):
    names = [name for name, _ in items]
    assert len(names) == len(set(names)), names
    return {'__order__': names, **dict(items)}


def walk(value):
    if isinstance(value, dict):
        return [value['__order__']] + [order for name, item in value.items() if name != '__order__'
                                       for order in walk(item)]
    if isinstance(value, list):
        return [order for item in value for order in walk(item)]
    return []


print(json.dumps([walk(json.loads(line, object_pairs_hook=pairs)) for line in open(sys.argv[1], encoding='utf-8')]))
