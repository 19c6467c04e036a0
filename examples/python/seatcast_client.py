#!/usr/bin/env python3
"""A seatcast client in Python (3.8 or later, standard library only).

Connects to a seatcast server and prints one line per notification:

    seat 3539 A05 microphone on        a seat notification (type 5)
    speaking: A05, B07                 the active list (type 3, Discussion Id 71)
    speaking: nobody                   ... when nobody speaks
    speaker source failing             the source-failure notification (Id 80)

Usage: seatcast_client.py [--count N] [HOST [PORT]]    (default localhost 20000)

  --count N   exit (status 0) once N such lines have been printed; for tests

Connection news and faults go to standard error. When the server is absent,
goes away or sends a malformed frame, the client connects again after a
pause that starts at 0.5 s and doubles up to 10 s (back to 0.5 s once a
frame has arrived). Exit status: 0 after --count lines, 64 for a usage
error, 130 on Ctrl+C; it ends quietly (0) when its standard output is
closed. The protocol: docs/protocol.md.
"""
import os
import random
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET

DISCUSSION, SEAT = 3, 5
HEADER = struct.Struct("<II")  # message type, payload length (little-endian)
MAX_PAYLOAD = 16 << 20
BYTE_ORDER_MARK = b"\xff\xfe"
USAGE = "usage: seatcast_client.py [--count N] [HOST [PORT]]"


class MalformedFrame(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


def emit(line):
    """Prints a line on standard output; ends quietly once nobody reads it."""
    try:
        print(line, flush=True)
    except BrokenPipeError:  # e.g. `seatcast_client.py | head -n 1`
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)


def take_frames(buffer):
    """Yields (type, payload) for each whole frame at the start of buffer (a
    bytearray), removing it; what remains is the start of the next frame."""
    while len(buffer) >= HEADER.size:
        kind, length = HEADER.unpack_from(buffer)
        if length < 2:
            raise MalformedFrame(f"payload length {length} is shorter than the byte-order mark")
        if length % 2:
            raise MalformedFrame(f"payload length {length} is odd")
        if length > MAX_PAYLOAD:
            raise MalformedFrame(f"payload length {length} is over 16 MiB")
        if len(buffer) >= HEADER.size + 2 and buffer[8:10] != BYTE_ORDER_MARK:
            raise MalformedFrame("no byte-order mark")
        if len(buffer) < HEADER.size + length:
            return
        payload = bytes(buffer[HEADER.size + 2 : HEADER.size + length])
        del buffer[: HEADER.size + length]
        yield kind, payload


def event_line(kind, payload):
    """The line to print for a frame, or None for one that is skipped."""
    if kind not in (SEAT, DISCUSSION):
        log(f"skipping frame of unknown message type {kind} ({len(payload) + 2} bytes)")
        return None
    try:
        # The declaration says utf-8 but the bytes are UTF-16LE: decode first,
        # then parse the text (ElementTree refuses the bytes themselves).
        root = ET.fromstring(payload.decode("utf-16-le"))
    except UnicodeDecodeError:
        raise MalformedFrame("text is not valid UTF-16LE") from None
    except ET.ParseError as error:
        raise MalformedFrame(f"XML does not parse: {error}") from None

    if kind == SEAT:
        seat = root.find("Seat")
        data = root.find("Seat/SeatData")
        if data is None:
            raise MalformedFrame("seat document without Seat/SeatData")
        state = "on" if data.get("MicrophoneActive") == "true" else "off"
        return f"seat {seat.get('Id', '')} {data.get('Name', '')} microphone {state}"

    discussion = root.find("Discussion")
    if discussion is None:
        raise MalformedFrame("discussion document without Discussion")
    if discussion.get("Id") == "80":
        return "speaker source failing"
    if discussion.get("Id") != "71":
        log(f"skipping discussion document with Id {discussion.get('Id')}")
        return None
    seats = discussion.findall("ActiveList/Participants/ParticipantContainer/Seat/SeatData")
    return "speaking: " + (", ".join(seat.get("Name", "") for seat in seats) or "nobody")


class Backoff:
    """The pause before connecting again: a step of 0.5 s doubling up to 10 s,
    back to 0.5 s once a frame has come. Each pause is drawn at random from
    the top half of its step and is never shorter than the one before: the
    clients of a server that restarts do not all come back at once, and each
    one's pauses still grow while it is refused."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.step, self.last = 0.5, 0.0

    def next(self):
        pause = round(random.uniform(max(self.last, self.step / 2), self.step), 3)
        self.last, self.step = pause, min(self.step * 2, 10)
        return pause


def run(host, port, count):
    where = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    printed, backoff = 0, Backoff()
    while True:
        try:
            sock = socket.create_connection((host, port))
        except OSError as error:
            delay = backoff.next()
            log(f"cannot connect to {where}: {error.strerror or error}; retrying in {delay:g} s")
        else:
            log(f"connected to {where}")
            buffer = bytearray()
            try:
                with sock:
                    while True:
                        data = sock.recv(65536)
                        if not data:
                            raise ConnectionError("closed by the server")
                        buffer += data
                        for kind, payload in take_frames(buffer):
                            backoff.reset()
                            line = event_line(kind, payload)
                            if line is not None:
                                emit(line)
                                printed += 1
                                if printed == count:
                                    return
            except MalformedFrame as fault:
                delay = backoff.next()
                log(f"malformed frame: {fault}; reconnecting in {delay:g} s")
            except OSError as error:
                delay = backoff.next()
                log(f"connection lost: {error.strerror or error}; reconnecting in {delay:g} s")
        time.sleep(delay)


def parse_arguments(args):
    """(host, port, count) from the command line; SystemExit(64) when wrong."""
    def fail(message):
        log(f"seatcast_client.py: {message}\n{USAGE}")
        sys.exit(64)

    count, positional = None, []
    while args:
        arg = args.pop(0)
        if arg in ("-h", "--help"):
            emit(__doc__.strip())
            sys.exit(0)
        if arg == "--count":
            if not args or not args[0].isdecimal() or int(args[0]) < 1:
                fail("--count needs a whole number of 1 or more")
            count = int(args.pop(0))
        elif arg.startswith("-"):
            fail(f"unknown option {arg}")
        else:
            positional.append(arg)
    if len(positional) > 2:
        fail("too many arguments")
    host = positional[0] if positional else "localhost"
    port = positional[1] if len(positional) > 1 else "20000"
    if not port.isdecimal() or not 1 <= int(port) <= 65535:
        fail(f"PORT must be a number from 1 to 65535, not {port!r}")
    return host, int(port), count


def main():
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(encoding="utf-8", errors="backslashreplace")
    host, port, count = parse_arguments(sys.argv[1:])
    try:
        run(host, port, count)
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    main()
