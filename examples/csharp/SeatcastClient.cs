// A seatcast client in C# (System.Net.Sockets and System.Xml only).
//
// Connects to a seatcast server and prints one line per notification:
//
//     seat 3539 A05 microphone on        a seat notification (type 5)
//     speaking: A05, B07                 the active list (type 3, Discussion Id 71)
//     speaking: nobody                   ... when nobody speaks
//     speaker source failing             the source-failure notification (Id 80)
//
// Usage: SeatcastClient [--count N] [HOST [PORT]]    (default localhost 20000)
//
//   --count N   exit (status 0) once N such lines have been printed; for tests
//
// Build and run with Mono:   mcs -out:SeatcastClient.exe SeatcastClient.cs
//                            mono SeatcastClient.exe localhost 20000
// or with .NET 8:            dotnet run -- localhost 20000
//
// Connection news and faults go to standard error. When the server is absent,
// goes away or sends a malformed frame, the client connects again after a
// pause that starts at 0.5 s and doubles up to 10 s (back to 0.5 s once a
// frame has arrived). Exit status: 0 after --count lines, 64 for a usage
// error; it ends quietly (0) when its standard output is closed. The
// protocol: docs/protocol.md.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using System.Xml;

class MalformedFrame : Exception {
  public MalformedFrame(string message) : base(message) {}
}

static class SeatcastClient {
  const uint Discussion = 3, Seat = 5;
  const uint MaxPayload = 16 * 1024 * 1024;
  const string Usage = "usage: SeatcastClient [--count N] [HOST [PORT]]";
  // UTF-16LE that throws on invalid text instead of replacing it.
  static readonly Encoding Utf16 = new UnicodeEncoding(false, false, true);

  static void Log(string text) { Console.Error.WriteLine(text); }

  // Prints a line on standard output; ends quietly once nobody reads it.
  static void Print(string line) {
    try {
      Console.WriteLine(line);
      Console.Out.Flush();
    } catch (IOException) {  // e.g. mono SeatcastClient.exe | head -n 1
      Environment.Exit(0);
    }
  }

  static int Main(string[] args) {
    Console.OutputEncoding = new UTF8Encoding(false);
    string host = "localhost", port = "20000";
    int count = 0;  // 0: no limit
    var positional = new List<string>();
    for (int i = 0; i < args.Length; i++) {
      if (args[i] == "-h" || args[i] == "--help") {
        Console.WriteLine(Usage);
        return 0;
      } else if (args[i] == "--count") {
        if (i + 1 == args.Length || !int.TryParse(args[i + 1], NumberStyles.None, CultureInfo.InvariantCulture, out count) || count < 1)
          return UsageError("--count needs a whole number of 1 or more");
        i++;
      } else if (args[i].StartsWith("-")) {
        return UsageError("unknown option " + args[i]);
      } else {
        positional.Add(args[i]);
      }
    }
    if (positional.Count > 2) return UsageError("too many arguments");
    if (positional.Count > 0) host = positional[0];
    if (positional.Count > 1) port = positional[1];
    int portNumber;
    if (!int.TryParse(port, NumberStyles.None, CultureInfo.InvariantCulture, out portNumber) || portNumber < 1 || portNumber > 65535)
      return UsageError("PORT must be a number from 1 to 65535, not '" + port + "'");
    Run(host, portNumber, count);
    return 0;
  }

  static int UsageError(string message) {
    Log("SeatcastClient: " + message + "\n" + Usage);
    return 64;
  }

  // The pause before connecting again: a step of 0.5 s doubling up to 10 s,
  // back to 0.5 s once a frame has come. Each pause is drawn at random from
  // the top half of its step and is never shorter than the one before: the
  // clients of a server that restarts do not all come back at once, and
  // each one's pauses still grow while it is refused.
  class Backoff {
    readonly Random random = new Random();
    double step = 0.5, last = 0;
    public void Reset() { step = 0.5; last = 0; }
    public double Next() {
      double low = Math.Max(last, step / 2);
      double pause = Math.Round(low + random.NextDouble() * (step - low), 3);
      last = pause;
      step = Math.Min(step * 2, 10);
      return pause;
    }
  }

  static void Run(string host, int port, int count) {
    int printed = 0;
    var backoff = new Backoff();
    string where = host.Contains(":") ? "[" + host + "]:" + port : host + ":" + port;
    while (true) {
      Socket socket;
      double delay;
      try {
        socket = Connect(host, port);
      } catch (SocketException error) {
        delay = backoff.Next();
        Log("cannot connect to " + where + ": " + error.Message + "; retrying in " + Seconds(delay) + " s");
        Thread.Sleep(TimeSpan.FromSeconds(delay));
        continue;
      }
      Log("connected to " + where);
      var buffer = new byte[65536];
      int filled = 0;  // bytes of buffer in use: the start of the next frame
      try {
        using (socket) {
          while (true) {
            if (filled == buffer.Length) Array.Resize(ref buffer, buffer.Length * 2);
            int received = socket.Receive(buffer, filled, buffer.Length - filled, SocketFlags.None);
            if (received == 0) throw new IOException("closed by the server");
            filled += received;
            uint type;
            byte[] payload;
            while (TakeFrame(buffer, ref filled, out type, out payload)) {
              backoff.Reset();
              string line = EventLine(type, payload);
              if (line == null) continue;
              Print(line);
              if (++printed == count) return;
            }
          }
        }
      } catch (MalformedFrame fault) {
        delay = backoff.Next();
        Log("malformed frame: " + fault.Message + "; reconnecting in " + Seconds(delay) + " s");
        Thread.Sleep(TimeSpan.FromSeconds(delay));
        continue;
      } catch (Exception error) when (error is SocketException || error is IOException) {
        delay = backoff.Next();
        Log("connection lost: " + error.Message + "; reconnecting in " + Seconds(delay) + " s");
        Thread.Sleep(TimeSpan.FromSeconds(delay));
        continue;
      }
    }
  }

  // Tries each address of the host (IPv6 and IPv4) in turn.
  static Socket Connect(string host, int port) {
    SocketException last = new SocketException((int)SocketError.HostNotFound);
    foreach (IPAddress address in Dns.GetHostAddresses(host)) {
      var socket = new Socket(address.AddressFamily, SocketType.Stream, ProtocolType.Tcp);
      try {
        socket.Connect(address, port);
        return socket;
      } catch (SocketException error) {
        socket.Close();
        last = error;
      }
    }
    throw last;
  }

  static string Seconds(double value) { return value.ToString(CultureInfo.InvariantCulture); }

  // Takes the first whole frame off the front of buffer[0, filled): its type
  // and its payload after the byte-order mark. False while more bytes are needed.
  static bool TakeFrame(byte[] buffer, ref int filled, out uint type, out byte[] payload) {
    type = 0;
    payload = null;
    if (filled < 8) return false;
    type = BitConverter.ToUInt32(buffer, 0);  // little-endian on every machine .NET runs on
    uint length = BitConverter.ToUInt32(buffer, 4);
    if (length < 2) throw new MalformedFrame("payload length " + length + " is shorter than the byte-order mark");
    if (length % 2 != 0) throw new MalformedFrame("payload length " + length + " is odd");
    if (length > MaxPayload) throw new MalformedFrame("payload length " + length + " is over 16 MiB");
    if (filled >= 10 && (buffer[8] != 0xFF || buffer[9] != 0xFE)) throw new MalformedFrame("no byte-order mark");
    int end = 8 + (int)length;
    if (filled < end) return false;
    payload = new byte[end - 10];
    Buffer.BlockCopy(buffer, 10, payload, 0, payload.Length);
    Buffer.BlockCopy(buffer, end, buffer, 0, filled - end);
    filled -= end;
    return true;
  }

  // The line to print for a frame, or null for one that is skipped.
  static string EventLine(uint type, byte[] payload) {
    if (type != Seat && type != Discussion) {
      Log("skipping frame of unknown message type " + type + " (" + (payload.Length + 2) + " bytes)");
      return null;
    }
    string text;
    try {
      text = Utf16.GetString(payload);
    } catch (DecoderFallbackException) {
      throw new MalformedFrame("text is not valid UTF-16LE");
    }
    var document = new XmlDocument();
    try {
      // The declaration says utf-8 but the bytes are UTF-16LE: decode first,
      // then parse the text (parsing a string ignores the declared encoding).
      document.LoadXml(text);
    } catch (XmlException error) {
      throw new MalformedFrame("XML does not parse: " + error.Message);
    }
    XmlElement root = document.DocumentElement;

    if (type == Seat) {
      var seat = (XmlElement)root.SelectSingleNode("Seat");
      var data = (XmlElement)root.SelectSingleNode("Seat/SeatData");
      if (data == null) throw new MalformedFrame("seat document without Seat/SeatData");
      string state = data.GetAttribute("MicrophoneActive") == "true" ? "on" : "off";
      return "seat " + seat.GetAttribute("Id") + " " + data.GetAttribute("Name") + " microphone " + state;
    }

    var discussion = (XmlElement)root.SelectSingleNode("Discussion");
    if (discussion == null) throw new MalformedFrame("discussion document without Discussion");
    string id = discussion.GetAttribute("Id");
    if (id == "80") return "speaker source failing";
    if (id != "71") {
      Log("skipping discussion document with Id " + id);
      return null;
    }
    var names = new List<string>();
    foreach (XmlElement seat in discussion.SelectNodes("ActiveList/Participants/ParticipantContainer/Seat/SeatData"))
      names.Add(seat.GetAttribute("Name"));
    return "speaking: " + (names.Count > 0 ? string.Join(", ", names) : "nobody");
  }
}
