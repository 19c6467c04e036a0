-- Wireshark dissector for the seatcast notification stream: frames of an
-- 8-byte header (message type, payload length, both unsigned 32-bit
-- little-endian) followed by an XML document in UTF-16LE with a byte-order
-- mark, from the server (TCP port 20000) to its clients.
--
-- Load it for one run:   wireshark -X lua_script:tools/wireshark/seatcast.lua
--                        tshark -X lua_script:tools/wireshark/seatcast.lua -r capture.pcap
-- or for good: copy it into the personal Lua plugins folder (Help > About
-- Wireshark > Folders; ~/.local/lib/wireshark/plugins on Linux). Other ports:
-- Decode As... > TCP port > SEATCAST.
--
-- Filter examples:   seatcast.type == 5 && seatcast.mic == "true"
--                    seatcast.speakers > 1      seatcast.seat == 3539

local seatcast = Proto("seatcast", "seatcast notification stream")

local HEADER_SIZE = 8
local MAX_PAYLOAD = 16 * 1024 * 1024

local message_types = { [3] = "discussion notification", [5] = "seat notification" }

local f = seatcast.fields
f.type = ProtoField.uint32("seatcast.type", "Message type", base.DEC, message_types)
f.length = ProtoField.uint32("seatcast.length", "Payload length", base.DEC)
f.bom = ProtoField.bytes("seatcast.bom", "Byte-order mark", base.SPACE)
f.document = ProtoField.string("seatcast.document", "Document", base.UNICODE)
f.root = ProtoField.string("seatcast.root", "Root element")
f.event = ProtoField.string("seatcast.event", "Type (of the update)")
f.timestamp = ProtoField.string("seatcast.timestamp", "TimeStamp")
f.discussion = ProtoField.string("seatcast.discussion", "Discussion Id")
f.seat = ProtoField.int64("seatcast.seat", "Seat Id")
f.name = ProtoField.string("seatcast.name", "Seat name")
f.mic = ProtoField.string("seatcast.mic", "MicrophoneActive")
f.participant = ProtoField.int64("seatcast.participant", "Participant Id")
f.speakers = ProtoField.uint32("seatcast.speakers", "Active speakers")

local e = {
  odd = ProtoExpert.new("seatcast.odd_length", "Odd payload length: not UTF-16",
                        expert.group.MALFORMED, expert.severity.WARN),
  short = ProtoExpert.new("seatcast.short", "Payload shorter than its byte-order mark",
                          expert.group.MALFORMED, expert.severity.WARN),
  too_long = ProtoExpert.new("seatcast.too_long", "Payload length over 16 MiB: the stream is broken",
                             expert.group.MALFORMED, expert.severity.WARN),
  no_bom = ProtoExpert.new("seatcast.no_bom", "Payload does not start with the byte-order mark FF FE",
                           expert.group.MALFORMED, expert.severity.WARN),
  not_utf16 = ProtoExpert.new("seatcast.not_utf16", "Payload is not UTF-16: unpaired surrogate",
                              expert.group.MALFORMED, expert.severity.WARN),
  unknown_type = ProtoExpert.new("seatcast.unknown_type", "Unknown message type",
                                 expert.group.UNDECODED, expert.severity.NOTE),
}
seatcast.experts = { e.odd, e.short, e.too_long, e.no_bom, e.not_utf16, e.unknown_type }

-- The length of the frame at `offset`. A length over 16 MiB means the stream
-- is broken: the rest of this segment is taken as that frame, so that the
-- capture goes on instead of waiting for gigabytes that never come.
local function frame_length(tvb, pinfo, offset)
  local length = tvb(offset + 4, 4):le_uint()
  if length > MAX_PAYLOAD then
    return tvb:len() - offset
  end
  return HEADER_SIZE + length
end

-- The first unpaired surrogate's offset in the payload, or nil.
local function unpaired_surrogate(range)
  local units = math.floor(range:len() / 2)
  local i = 0
  while i < units do
    local unit = range(2 * i, 2):le_uint()
    if unit >= 0xD800 and unit <= 0xDBFF then
      local next_unit = (i + 1 < units) and range(2 * i + 2, 2):le_uint() or 0
      if next_unit < 0xDC00 or next_unit > 0xDFFF then
        return 2 * i
      end
      i = i + 2
    elseif unit >= 0xDC00 and unit <= 0xDFFF then
      return 2 * i
    else
      i = i + 1
    end
  end
  return nil
end

local function attribute(text, element, name)
  return text:match("<" .. element .. "[^>]-%s" .. name .. '="([^"]*)"')
end

-- The Info column: one entry per frame, like the server's log lines.
local function info(pinfo, text)
  if tostring(pinfo.cols.protocol) == "SEATCAST" then
    pinfo.cols.info:append(" | " .. text)
  else
    pinfo.cols.protocol = "SEATCAST"
    pinfo.cols.info:set(text)
  end
end

local function dissect_document(text, range, tree)
  local root = text:match("^<%?xml.-%?>%s*<([%w_]+)")
  if root == nil then
    return "document without a root element"
  end
  tree:add(f.root, range, root)
  local event = attribute(text, root, "Type")
  if event then tree:add(f.event, range, event) end
  local stamp = attribute(text, root, "TimeStamp")
  if stamp then tree:add(f.timestamp, range, stamp) end

  if root == "SeatActivity" then
    local seat = text:match('<Seat Id="(%-?%d+)"')
    local name = attribute(text, "SeatData", "Name")
    local mic = attribute(text, "SeatData", "MicrophoneActive")
    if seat then tree:add(f.seat, range, Int64.new(tonumber(seat))) end
    if name then tree:add(f.name, range, name) end
    if mic then tree:add(f.mic, range, mic) end
    local participant = text:match('<Participant Id="(%-?%d+)"')
    if participant then tree:add(f.participant, range, Int64.new(tonumber(participant))) end
    return string.format("Seat %s %s microphone %s", seat or "?", name or "?",
                         mic == "true" and "on" or "off")
  end
  if root == "DiscussionActivity" then
    local discussion = attribute(text, "Discussion", "Id")
    if discussion then tree:add(f.discussion, range, discussion) end
    local speakers = 0
    for entry in text:gmatch("<ParticipantContainer.-</ParticipantContainer>") do
      speakers = speakers + 1
      local seat = entry:match('<Seat Id="(%-?%d+)"')
      local name = attribute(entry, "SeatData", "Name")
      local subtree = tree:add(seatcast, range, string.format("Speaker: seat %s %s", seat or "?", name or "?"))
      if seat then subtree:add(f.seat, range, Int64.new(tonumber(seat))) end
      if name then subtree:add(f.name, range, name) end
      local mic = attribute(entry, "SeatData", "MicrophoneActive")
      if mic then subtree:add(f.mic, range, mic) end
      local participant = entry:match('<ParticipantContainer Id="(%-?%d+)"')
      if participant then subtree:add(f.participant, range, Int64.new(tonumber(participant))) end
    end
    tree:add(f.speakers, range, speakers)
    if discussion == "80" then
      return "Active list: speaker source failed"
    end
    return string.format("Active list: %d speaker%s", speakers, speakers == 1 and "" or "s")
  end
  return "Unknown document " .. root
end

local function dissect_frame(tvb, pinfo, root)
  local type = tvb(0, 4):le_uint()
  local length = tvb(4, 4):le_uint()
  local tree = root:add(seatcast, tvb(), "seatcast frame")
  local type_item = tree:add_le(f.type, tvb(0, 4))
  local length_item = tree:add_le(f.length, tvb(4, 4))
  if message_types[type] == nil then
    type_item:add_proto_expert_info(e.unknown_type, "Unknown message type " .. type)
  end

  if length > MAX_PAYLOAD then
    length_item:add_proto_expert_info(e.too_long)
    info(pinfo, "Malformed: payload length " .. length .. " over 16 MiB")
    return
  end
  if length < 2 then
    length_item:add_proto_expert_info(e.short)
    info(pinfo, "Malformed: payload length " .. length)
    return
  end
  local payload = tvb(HEADER_SIZE, length)
  local bom_item = tree:add(f.bom, payload(0, 2))
  local malformed = false
  if payload(0, 2):le_uint() ~= 0xFEFF then
    bom_item:add_proto_expert_info(e.no_bom)
    malformed = true
  end
  if length % 2 ~= 0 then
    length_item:add_proto_expert_info(e.odd)
    malformed = true
  end
  local text_range = payload(2)
  local surrogate = text_range:len() > 0 and unpaired_surrogate(text_range) or nil
  if surrogate then
    tree:add_proto_expert_info(e.not_utf16, string.format(
      "Payload is not UTF-16: unpaired surrogate at payload offset %d", surrogate + 2))
    malformed = true
  end
  local text = text_range:len() > 0 and text_range:string(ENC_UTF_16 + ENC_LITTLE_ENDIAN) or ""
  tree:add(f.document, text_range, text)
  local summary = dissect_document(text, text_range, tree)
  tree:append_text(": " .. (message_types[type] or "unknown") .. ", " .. summary)
  info(pinfo, (malformed and "Malformed: " or "") .. summary)
end

function seatcast.dissector(tvb, pinfo, tree)
  dissect_tcp_pdus(tvb, tree, HEADER_SIZE, frame_length, dissect_frame)
  return tvb:len()
end

DissectorTable.get("tcp.port"):add(20000, seatcast)
