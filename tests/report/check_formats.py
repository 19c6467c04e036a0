#!/usr/bin/env python3
"""Reads seatcast-report's formats back as other programs do, with Python's
standard library only: the JSON report against docs/report.schema.json (the
schema's own keywords, checked here: type, required, properties,
additionalProperties, items, enum, pattern, minimum, maximum, $ref), and the
CSV files by the csv module, row for row against the JSON report of the same
record. Prints each fault and exits 1, or prints "ok" and exits 0.

Usage: check_formats.py SCHEMA REPORT.json INTERVENTIONS.csv TOTALS.csv
"""
import csv
import json
import re
import sys
from datetime import datetime, timedelta, timezone

faults = []


def fault(where, what):
    faults.append(f"{where}: {what}")


def is_type(value, kind):
    if kind == "null":
        return value is None
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, {"string": str, "array": list, "object": dict}[kind])


def validate(value, schema, root, where):
    if "$ref" in schema:
        target = root
        for part in schema["$ref"].lstrip("#/").split("/"):
            target = target[part]
        return validate(value, target, root, where)
    if "type" in schema:
        kinds = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(is_type(value, kind) for kind in kinds):
            return fault(where, f"{value!r} is not {' or '.join(kinds)}")
    if "enum" in schema and value not in schema["enum"]:
        fault(where, f"{value!r} is none of {schema['enum']}")
    if "pattern" in schema and isinstance(value, str) and not re.search(schema["pattern"], value):
        fault(where, f"{value!r} does not match {schema['pattern']}")
    if "minimum" in schema and is_type(value, "number") and value < schema["minimum"]:
        fault(where, f"{value} is below {schema['minimum']}")
    if "maximum" in schema and is_type(value, "number") and value > schema["maximum"]:
        fault(where, f"{value} is above {schema['maximum']}")
    if isinstance(value, dict):
        for key in schema.get("required", []):
            if key not in value:
                fault(where, f"no {key}")
        properties = schema.get("properties", {})
        for key, member in value.items():
            if key in properties:
                validate(member, properties[key], root, f"{where}/{key}")
            elif schema.get("additionalProperties", True) is False:
                fault(where, f"a key the schema does not have: {key}")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            validate(item, schema["items"], root, f"{where}/{i}")


def instant(stamp):
    match = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{7})([+-])(\d\d):(\d\d)", stamp)
    y, mo, d, h, mi, s, f, sign, oh, om = match.groups()
    offset = timedelta(hours=int(oh), minutes=int(om)) * (-1 if sign == "-" else 1)
    local = datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), tzinfo=timezone(offset))
    return local.timestamp() + int(f) / 1e7


def as_written(name):
    # The CSV keeps a text from being a formula with a ' in front.
    return "'" + name if name[:1] in ("=", "+", "-", "@") else name


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 64
    schema_file, report_file, csv_file, totals_file = sys.argv[1:]
    schema = json.load(open(schema_file, encoding="utf-8"))
    report = json.load(open(report_file, encoding="utf-8"))
    validate(report, schema, schema, "report")
    if faults:
        return finish()
    whole = instant(report["to"]) - instant(report["from"])
    parts = report["speaking_seconds"] + report["silent_seconds"] + report["unknown_seconds"]
    if abs(whole - parts) > 1e-5:
        fault("report", f"speaking, silent and unknown make {parts} s of {whole} s")
    for i, item in enumerate(report["interventions"]):
        length = instant(item["to"]) - instant(item["from"])
        if abs(length - item["seconds"]) > 1e-5:
            fault(f"report/interventions/{i}", f"{item['seconds']} s from {item['from']} to {item['to']}")

    with open(csv_file, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if rows[0] != ["seat", "seat_name", "name", "role", "from", "to", "seconds", "open_start", "open_end"]:
        fault(csv_file, f"header {rows[0]}")
    if len(rows) - 1 != len(report["interventions"]):
        fault(csv_file, f"{len(rows) - 1} rows for {len(report['interventions'])} interventions")
    for row, item in zip(rows[1:], report["interventions"]):
        wanted = [item["seat"], None, as_written(item["name"]), None, item["from"], item["to"],
                  item["seconds"], str(item["open_start"]).lower(), str(item["open_end"]).lower()]
        for column, (got, want) in enumerate(zip(row, wanted)):
            if want is None:
                continue
            if column == 6:
                if abs(float(got) - want) > 1e-9:
                    fault(csv_file, f"seconds {got} for {want}")
            elif got != want:
                fault(csv_file, f"{rows[0][column]} {got!r} for {want!r}")

    with open(totals_file, newline="", encoding="utf-8") as f:
        totals = list(csv.DictReader(f))
    if len(totals) != len(report["people"]):
        fault(totals_file, f"{len(totals)} rows for {len(report['people'])} people")
    for row, person in zip(totals, report["people"]):
        if (row["seat"], row["name"], row["role"]) != (person["seat"], as_written(person["name"]),
                                                       as_written(person["role"] or "")):
            fault(totals_file, f"{row} for {person}")
        if int(row["interventions"]) != person["interventions"] or \
                abs(float(row["seconds"]) - person["seconds"]) > 1e-9 or \
                abs(float(row["share"]) - person["share"]) > 1e-6:
            fault(totals_file, f"{row} for {person}")
    return finish()


def finish():
    for line in faults:
        print(line)
    if not faults:
        print("ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
