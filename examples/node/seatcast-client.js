#!/usr/bin/env node
// A seatcast client in Node.js (18 or later, Node's own modules only).
//
// Connects to a seatcast server and prints one line per notification:
//
//     seat 3539 A05 microphone on        a seat notification (type 5)
//     speaking: A05, B07                 the active list (type 3, Discussion Id 71)
//     speaking: nobody                   ... when nobody speaks
//     speaker source failing             the source-failure notification (Id 80)
//
// Usage: node seatcast-client.js [--count N] [HOST [PORT]]    (default localhost 20000)
//
//   --count N   exit (status 0) once N such lines have been printed; for tests
//
// Connection news and faults go to standard error. When the server is absent,
// goes away or sends a malformed frame, the client connects again after a
// pause that starts at 0.5 s and doubles up to 10 s (back to 0.5 s once a
// frame has arrived). Exit status: 0 after --count lines, 64 for a usage
// error; it ends quietly (0) when its standard output is closed. The
// protocol: docs/protocol.md.
'use strict';

const net = require('net');

const DISCUSSION = 3;
const SEAT = 5;
const MAX_PAYLOAD = 16 * 1024 * 1024;
const USAGE = 'usage: node seatcast-client.js [--count N] [HOST [PORT]]';

class MalformedFrame extends Error {}

const log = (text) => process.stderr.write(text + '\n');

// Nobody reads standard output any more (`... | head -n 1`): end quietly.
process.stdout.on('error', (error) => {
  if (error.code !== 'EPIPE') throw error;
  process.exit(0);
});

// --- Frames -----------------------------------------------------------------

// What is wrong with the frame at the start of `buffer` (8 bytes or more),
// as far as it has arrived, or null.
function frameFault(buffer) {
  const length = buffer.readUInt32LE(4);
  if (length < 2) return `payload length ${length} is shorter than the byte-order mark`;
  if (length % 2) return `payload length ${length} is odd`;
  if (length > MAX_PAYLOAD) return `payload length ${length} is over 16 MiB`;
  if (buffer.length >= 10 && (buffer[8] !== 0xff || buffer[9] !== 0xfe)) return 'no byte-order mark';
  return null;
}

// Takes the whole frames off the front of `buffer`: returns them as
// {type, payload} (payload without the byte-order mark), the bytes left, and
// the fault that stopped it, if any.
function takeFrames(buffer) {
  const frames = [];
  while (buffer.length >= 8) {
    const fault = frameFault(buffer);
    if (fault) return { frames, rest: buffer, fault };
    const length = buffer.readUInt32LE(4);
    if (buffer.length < 8 + length) break;
    frames.push({ type: buffer.readUInt32LE(0), payload: buffer.subarray(10, 8 + length) });
    buffer = buffer.subarray(8 + length);
  }
  return { frames, rest: buffer, fault: null };
}

// --- A small XML reader -----------------------------------------------------
// Node has no XML parser of its own. This one reads what well-formed
// documents without comments, CDATA or DOCTYPE hold (elements, attributes,
// text, the five named entities and character references) and throws on
// anything else. An element is {name, attributes, children}.

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

function unescapeXml(text) {
  return text.replace(/&(?:#x([0-9a-fA-F]+)|#([0-9]+)|(amp|lt|gt|quot|apos));|&/g, (ref, hex, dec, name) => {
    if (name) return ENTITIES[name];
    if (hex || dec) return String.fromCodePoint(parseInt(hex || dec, hex ? 16 : 10));
    throw new Error('"&" that starts no entity');
  });
}

const NAME = '[A-Za-z_][\\w.:-]*';
const TOKEN = new RegExp(
  `<\\?xml\\s[^]*?\\?>|<\\/(${NAME})\\s*>|<(${NAME})((?:\\s+${NAME}\\s*=\\s*(?:"[^"<]*"|'[^'<]*'))*)\\s*(\\/?)>|[^<]+`,
  'y');
const ATTRIBUTE = new RegExp(`(${NAME})\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, 'g');

function parseXml(text) {
  const open = [];
  let root = null;
  TOKEN.lastIndex = 0;
  while (TOKEN.lastIndex < text.length) {
    const at = TOKEN.lastIndex;
    const match = TOKEN.exec(text);
    if (!match) throw new Error(`markup not understood at character ${at}`);
    const [token, endName, startName, attributeText, selfClosing] = match;
    if (startName) {
      if (root && open.length === 0) throw new Error('more than one root element');
      const element = { name: startName, attributes: {}, children: [] };
      for (const [, name, double, single] of attributeText.matchAll(ATTRIBUTE)) {
        if (name in element.attributes) throw new Error(`attribute ${name} given twice`);
        element.attributes[name] = unescapeXml(double !== undefined ? double : single);
      }
      if (open.length) open[open.length - 1].children.push(element);
      else root = element;
      if (!selfClosing) open.push(element);
    } else if (endName) {
      const element = open.pop();
      if (!element || element.name !== endName) throw new Error(`</${endName}> closes no open element`);
    } else if (token.startsWith('<?xml')) {
      if (at !== 0) throw new Error('XML declaration not at the start');
    } else {
      unescapeXml(token);  // text: checked; these documents need none of it
      if (open.length === 0 && token.trim()) throw new Error('text outside the root element');
    }
  }
  if (!root) throw new Error('no root element');
  if (open.length) throw new Error(`<${open[open.length - 1].name}> is not closed`);
  return root;
}

// The elements reached from `element` through the child names in `path`.
function select(element, path) {
  return path.split('/').reduce(
    (found, name) => found.flatMap((parent) => parent.children.filter((child) => child.name === name)),
    [element]);
}

// --- Documents --------------------------------------------------------------

const utf16 = new TextDecoder('utf-16le', { fatal: true });

// The line to print for a frame, or null for one that is skipped.
function eventLine(type, payload) {
  if (type !== SEAT && type !== DISCUSSION) {
    log(`skipping frame of unknown message type ${type} (${payload.length + 2} bytes)`);
    return null;
  }
  let text;
  try {
    // The declaration says utf-8 but the bytes are UTF-16LE: decode first,
    // then parse the text.
    text = utf16.decode(payload);
  } catch (error) {
    throw new MalformedFrame('text is not valid UTF-16LE');
  }
  let root;
  try {
    root = parseXml(text);
  } catch (error) {
    throw new MalformedFrame(`XML does not parse: ${error.message}`);
  }

  if (type === SEAT) {
    const [seat] = select(root, 'Seat');
    const [data] = select(root, 'Seat/SeatData');
    if (!data) throw new MalformedFrame('seat document without Seat/SeatData');
    const state = data.attributes.MicrophoneActive === 'true' ? 'on' : 'off';
    return `seat ${seat.attributes.Id || ''} ${data.attributes.Name || ''} microphone ${state}`;
  }

  const [discussion] = select(root, 'Discussion');
  if (!discussion) throw new MalformedFrame('discussion document without Discussion');
  const id = discussion.attributes.Id;
  if (id === '80') return 'speaker source failing';
  if (id !== '71') {
    log(`skipping discussion document with Id ${id}`);
    return null;
  }
  const names = select(discussion, 'ActiveList/Participants/ParticipantContainer/Seat/SeatData')
    .map((seat) => seat.attributes.Name || '');
  return 'speaking: ' + (names.join(', ') || 'nobody');
}

// --- Connection -------------------------------------------------------------

// The pause before connecting again: a step of 0.5 s doubling up to 10 s,
// back to 0.5 s once a frame has come. Each pause is drawn at random from
// the top half of its step and is never shorter than the one before: the
// clients of a server that restarts do not all come back at once, and each
// one's pauses still grow while it is refused.
class Backoff {
  constructor() { this.reset(); }
  reset() { this.step = 0.5; this.last = 0; }
  next() {
    const low = Math.max(this.last, this.step / 2);
    const pause = Math.round((low + Math.random() * (this.step - low)) * 1000) / 1000;
    this.last = pause;
    this.step = Math.min(this.step * 2, 10);
    return pause;
  }
}

function run(host, port, count) {
  const where = host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
  let printed = 0;
  const backoff = new Backoff();

  function connect() {
    let connected = false;
    let reason = 'closed by the server';
    let buffer = Buffer.alloc(0);
    const socket = net.connect({ host, port, autoSelectFamily: true });  // tries IPv6 and IPv4

    socket.on('connect', () => {
      connected = true;
      log(`connected to ${where}`);
    });
    socket.on('data', (data) => {
      try {
        const { frames, rest, fault } = takeFrames(Buffer.concat([buffer, data]));
        buffer = rest;
        for (const { type, payload } of frames) {
          backoff.reset();
          const line = eventLine(type, payload);
          if (line === null) continue;
          process.stdout.write(line + '\n');
          if (++printed === count) {
            socket.destroy();
            return;  // nothing is left to wait for: Node exits with status 0
          }
        }
        if (fault) throw new MalformedFrame(fault);
      } catch (error) {
        if (!(error instanceof MalformedFrame)) throw error;
        reason = `malformed frame: ${error.message}`;
        socket.destroy();
      }
    });
    socket.on('error', (error) => {
      reason = error.code || error.message;
    });
    socket.on('close', () => {
      if (printed === count) return;
      const delay = backoff.next();
      if (!connected) log(`cannot connect to ${where}: ${reason}; retrying in ${delay} s`);
      else if (reason.startsWith('malformed frame')) log(`${reason}; reconnecting in ${delay} s`);
      else log(`connection lost: ${reason}; reconnecting in ${delay} s`);
      setTimeout(connect, delay * 1000);
    });
  }

  connect();
}

function parseArguments(args) {
  const fail = (message) => {
    log(`seatcast-client.js: ${message}\n${USAGE}`);
    process.exit(64);
  };
  let count = null;
  const positional = [];
  while (args.length) {
    const arg = args.shift();
    if (arg === '-h' || arg === '--help') {
      process.stdout.write(USAGE + '\n');
      process.exit(0);
    } else if (arg === '--count') {
      if (!/^[0-9]+$/.test(args[0] || '') || Number(args[0]) < 1) fail('--count needs a whole number of 1 or more');
      count = Number(args.shift());
    } else if (arg.startsWith('-')) {
      fail(`unknown option ${arg}`);
    } else {
      positional.push(arg);
    }
  }
  if (positional.length > 2) fail('too many arguments');
  const [host = 'localhost', port = '20000'] = positional;
  if (!/^[0-9]+$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
    fail(`PORT must be a number from 1 to 65535, not '${port}'`);
  }
  return { host, port: Number(port), count };
}

const { host, port, count } = parseArguments(process.argv.slice(2));
run(host, port, count);
