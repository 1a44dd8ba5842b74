#!/usr/bin/env python3
"""Checks a file against the Prometheus text exposition format (0.0.4), the rules that
`promtool check metrics` and node_exporter's textfile collector enforce, for hosts without
Debian's prometheus package (promtool comes only with the whole server):

    prom_check.py FILE

- every line is a comment (# HELP name text, # TYPE name type) or a sample
  name{label="value",...} value, and the file ends with a line feed;
- names and label names are valid; label values use only the escapes \\\\, \\" and \\n and are
  valid UTF-8; values are numbers;
- each family has one HELP and one TYPE, both before its samples, and its samples are
  contiguous; no series (name and label set) appears twice; a label name appears once per
  sample; gauges do not end in _total (the counter suffix).
Prints one line per problem; exit status 1 on any.
"""
import re
import sys

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(r"^(%s)(?:\{((?:%s=%s)(?:,%s=%s)*)?\})? (\S+)(?: -?[0-9]+)?$"
                    % (NAME, LABEL, VALUE, LABEL, VALUE))
PAIR = re.compile(r"(%s)=(%s)" % (LABEL, VALUE))
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def problems(raw):
    out = []
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return ["not UTF-8: %s" % e]
    if not text.endswith("\n"):
        out.append("no line feed at the end")
    helps, types, done, series = set(), {}, set(), set()
    current = None
    # Lines end at a line feed alone, as the format's parsers read them: a carriage return,
    # NEL or LINE SEPARATOR inside a label value is text (str.splitlines would cut there).
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for n, line in enumerate(lines, 1):
        if line.startswith("#"):
            m = re.match(r"^# (HELP|TYPE) (%s) (.*)$" % NAME, line)
            if not m:
                continue  # a plain comment
            kind, name, rest = m.groups()
            if name in done or name in (helps if kind == "HELP" else types):
                out.append("line %d: second %s for %s" % (n, kind, name))
            if kind == "HELP":
                helps.add(name)
            elif rest not in TYPES:
                out.append("line %d: unknown type %r" % (n, rest))
            else:
                types[name] = rest
                if rest == "gauge" and name.endswith("_total"):
                    out.append("line %d: gauge %s ends in _total" % (n, name))
            continue
        m = SAMPLE.match(line)
        if not m:
            out.append("line %d: not a sample: %r" % (n, line))
            continue
        name, labels, value = m.groups()
        if name != current:
            if current is not None:
                done.add(current)
            if name in done:
                out.append("line %d: samples of %s are not together" % (n, name))
            current = name
        if name not in types or name not in helps:
            out.append("line %d: %s has no TYPE or HELP before it" % (n, name))
        try:
            float(value)
        except ValueError:
            out.append("line %d: value %r is not a number" % (n, value))
        pairs = PAIR.findall(labels or "")
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            out.append("line %d: a label twice" % n)
        key = (name, tuple(sorted(pairs)))
        if key in series:
            out.append("line %d: series repeated" % n)
        series.add(key)
    return out


def main(path):
    with open(path, "rb") as f:
        found = problems(f.read())
    for p in found:
        print("%s: %s" % (path, p))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
