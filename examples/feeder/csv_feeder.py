#!/usr/bin/env python3
"""Feeds seatcast from a CSV file of times and changes (Python 3.8 or later,
standard library only).

Each row says what happens to a seat at a time, in seconds from the start:

    seconds,seat,seat name,speaker,microphone
    0,3539,A05,Ada Byron,on
    1.5,4120,B07,Bo Chen,off
    4,3539,A05,Ada Byron,leave

"on" and "off" switch the seat's microphone (a seat not seen before joins
the list), "leave" takes it off the list. Lines starting with # and blank
lines are passed over. The feeder writes seatcast's input at each row's
time, one JSON object a line, and ends after the last:

    python3 csv_feeder.py meeting.csv | seatcast --source stdin

Usage: csv_feeder.py [--speed F] FILE.csv     (F: play F times as fast)
Exit status: 0 once every row was written, 64 for a usage error, 65 for a
row it cannot read (named on standard error, before anything is written),
and 0 quietly when seatcast's end of the pipe closes.
"""
import csv
import json
import sys
import time

USAGE = "usage: csv_feeder.py [--speed F] FILE.csv"


def fail(status, text):
    print(f"csv_feeder: {text}", file=sys.stderr)
    sys.exit(status)


def read_rows(path):
    """The rows as (seconds, seat, seat name, speaker, state), in time order."""
    rows = []
    with open(path, newline="", encoding="utf-8") as file:
        for number, row in enumerate(csv.reader(file), start=1):
            if not row or row[0].lstrip().startswith("#") or row[0].strip() == "seconds":
                continue
            where = f"{path}:{number}"
            if len(row) != 5:
                fail(65, f"{where}: needs 5 columns (seconds,seat,seat name,speaker,microphone)")
            try:
                seconds, seat = float(row[0]), int(row[1])
            except ValueError:
                fail(65, f"{where}: the time or the seat is not a number")
            state = row[4].strip()
            if state not in ("on", "off", "leave"):
                fail(65, f"{where}: the microphone is not on, off or leave: {state}")
            if rows and seconds < rows[-1][0]:
                fail(65, f"{where}: earlier than the row before")
            rows.append((seconds, seat, row[2].strip(), row[3].strip(), state))
    return rows


def change(row, seats):
    """seatcast's input for one row; `seats` holds the seats in the list."""
    _, seat, seat_name, speaker, state = row
    if state == "leave":
        seats.discard(seat)
        return {"changes": [{"remove": seat}]}
    on = state == "on"
    if seat in seats:
        return {"changes": [{"id": seat, "micOn": on}]}
    seats.add(seat)
    return {"changes": [{"add": {"id": seat, "name": speaker, "seatName": seat_name,
                                 "prio": False, "prioOn": False, "participantId": 0,
                                 "micOn": on}}]}


def main(args):
    speed = 1.0
    if len(args) == 3 and args[0] == "--speed":
        try:
            speed = float(args[1])
        except ValueError:
            speed = 0
        args = args[2:]
    if len(args) != 1 or speed <= 0 or args[0].startswith("-"):
        fail(64, USAGE)
    rows = read_rows(args[0])
    seats = set()
    start = time.monotonic()
    try:
        # The list starts empty, whatever seatcast was given before.
        print(json.dumps({"speakers": []}), flush=True)
        for row in rows:
            pause = start + row[0] / speed - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            print(json.dumps(change(row, seats), ensure_ascii=False), flush=True)
    except BrokenPipeError:
        sys.stderr.close()  # seatcast is gone: nothing more to say
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
