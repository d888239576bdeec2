-- Wireshark / tshark dissector for nodra frames over UDP.
--
-- Installed with nodra's tools into Wireshark's global Lua plugin folder (`tshark -G folders`
-- shows it as "Global Lua Plugins"), where Wireshark and tshark load it by themselves; a copy in
-- the "Personal Lua Plugins" folder, or `-X lua_script:nodra.lua`, works as well. When a nodra
-- dissector is loaded already, a second copy steps aside.
--
-- Every datagram on UDP port 40000 (the "nodra.port" preference, `-o nodra.port:N`; 0 for none)
-- is dissected, and well-formed frames are recognised on any port by their content. Once two
-- peers have exchanged a frame, every datagram between them on those ports is dissected too,
-- malformed or empty, so that what the library would drop shows up flagged instead of as plain
-- UDP.
--
-- Every datagram the library drops (empty, too short, over its 4,096-byte receive limit, a wrong
-- length field, start or end byte, or checksum) ends its summary with "[malformed]" and has the
-- field nodra.malformed, so that `-Y nodra.malformed` shows them all.
--
-- One datagram holds one frame; for a payload of n bytes (multi-byte fields big-endian):
--   0: start 0x11 | 1-2: command | 3-4: n | 5..4+n: payload | 5+n: checksum | 6+n: end 0x03
-- The bytes from the command through the checksum sum to 0x32 modulo 256.

local created, nodra = pcall(Proto, "nodra", "nodra frame")
if not created then
    return
end

local FRAME_START = 0x11
local FRAME_END = 0x03
local FRAME_OVERHEAD = 7
local CHECKSUM_TARGET = 0x32
local CMD_ONLINE_CHECK = 0x0002
local CMD_REG_ACK = 0x0080
-- The library's receive buffer: a longer datagram is dropped whole, however well-formed.
local RECEIVE_LIMIT = 4096
-- The port the dissector takes every datagram on, unless the preference says another.
local DEFAULT_PORT = 40000

-- The names `nodra` gives the commands it names (tools/common/frame_text.cpp), and no others.
local command_names = {
    [CMD_ONLINE_CHECK] = "Online check",
    [CMD_REG_ACK] = "Registration acknowledgement",
}

local fields = {
    start = ProtoField.uint8("nodra.start", "Start byte", base.HEX),
    command = ProtoField.uint16("nodra.command", "Command", base.HEX, command_names),
    length = ProtoField.uint16("nodra.length", "Payload length", base.DEC),
    payload = ProtoField.bytes("nodra.payload", "Payload"),
    device = ProtoField.ipv4("nodra.device", "Device address"),
    ack_code = ProtoField.uint8("nodra.ack.code", "Acknowledgement code", base.HEX),
    ack_value = ProtoField.uint32("nodra.ack.value", "Acknowledgement value", base.HEX),
    checksum = ProtoField.uint8("nodra.checksum", "Checksum", base.HEX),
    checksum_computed = ProtoField.uint8("nodra.checksum.computed", "Computed checksum", base.HEX),
    checksum_good = ProtoField.bool("nodra.checksum.good", "Checksum good"),
    end_byte = ProtoField.uint8("nodra.end", "End byte", base.HEX),
    malformed = ProtoField.bool("nodra.malformed", "Dropped by the library"),
}
nodra.fields = fields

local experts = {
    empty = ProtoExpert.new("nodra.empty", "Empty datagram: the library counts it as empty and drops it",
        expert.group.MALFORMED, expert.severity.ERROR),
    short = ProtoExpert.new("nodra.short", "Datagram shorter than the smallest frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("nodra.cut", "Datagram cut short by the capture",
        expert.group.MALFORMED, expert.severity.WARN),
    length_mismatch = ProtoExpert.new("nodra.length.mismatch",
        "Length field does not match the datagram", expert.group.MALFORMED, expert.severity.ERROR),
    bad_start = ProtoExpert.new("nodra.start.bad", "Wrong start byte",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_end = ProtoExpert.new("nodra.end.bad", "Wrong end byte",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_checksum = ProtoExpert.new("nodra.checksum.bad", "Wrong checksum",
        expert.group.CHECKSUM, expert.severity.WARN),
    oversized = ProtoExpert.new("nodra.oversized",
        "Over the 4,096-byte receive limit: dropped whole by the library",
        expert.group.MALFORMED, expert.severity.ERROR),
    -- The library delivers such a frame; only the host can tell that it makes no sense.
    payload_size = ProtoExpert.new("nodra.payload.size", "Unexpected payload size for this command",
        expert.group.PROTOCOL, expert.severity.WARN),
}
nodra.experts = experts

nodra.prefs.port = Pref.uint("UDP port", DEFAULT_PORT,
    "Dissect every datagram on this UDP port, well-formed or not"
    .. " (0: recognise frames by their content, and take the conversations they start)")

-- The checksum the bytes from offset 1 up to the checksum byte call for.
local function computed_checksum(tvb, size)
    local sum = 0
    for offset = 1, size - 3 do
        sum = sum + tvb(offset, 1):uint()
    end
    return (CHECKSUM_TARGET - sum) % 256
end

-- Whether the datagram is exactly one well-formed frame.
local function is_frame(tvb)
    local size = tvb:captured_len()
    return size >= FRAME_OVERHEAD
        and size == tvb:reported_len()
        and tvb(3, 2):uint() + FRAME_OVERHEAD == size
        and tvb(0, 1):uint() == FRAME_START
        and tvb(size - 1, 1):uint() == FRAME_END
        and tvb(size - 2, 1):uint() == computed_checksum(tvb, size)
end

-- Adds a one-byte delimiter and flags it when it is not the expected value.
local function add_delimiter(tree, field, range, expected, flag, label)
    local item = tree:add(field, range)
    if range:uint() ~= expected then
        item:add_proto_expert_info(flag, string.format("%s 0x%02X, expected 0x%02X",
            label, range:uint(), expected))
        return false
    end
    return true
end

-- Decodes the payloads of the two known messages; returns a summary for the Info column.
local function add_known_payload(tree, command, payload)
    local expected = ({ [CMD_ONLINE_CHECK] = 4, [CMD_REG_ACK] = 9 })[command]
    if expected == nil then
        return ""
    end
    if payload == nil or payload:len() ~= expected then
        tree:add_proto_expert_info(experts.payload_size, string.format(
            "%s payload of %d bytes, expected %d", command_names[command],
            payload and payload:len() or 0, expected))
        return ""
    end
    tree:add(fields.device, payload(0, 4))
    local summary = " to " .. tostring(payload(0, 4):ipv4())
    if command == CMD_REG_ACK then
        tree:add(fields.ack_code, payload(4, 1))
        tree:add(fields.ack_value, payload(5, 4))
        summary = summary .. string.format(", code 0x%02X, value 0x%08X",
            payload(4, 1):uint(), payload(5, 4):uint())
    end
    return summary
end

local function add_checksum(tree, tvb, size)
    local range = tvb(size - 2, 1)
    local computed = computed_checksum(tvb, size)
    local good = range:uint() == computed
    local item = tree:add(fields.checksum, range)
    item:add(fields.checksum_computed, range, computed):set_generated()
    item:add(fields.checksum_good, range, good):set_generated()
    if not good then
        item:add_proto_expert_info(experts.bad_checksum, string.format(
            "Checksum 0x%02X, computed 0x%02X", range:uint(), computed))
    end
    return good
end

-- The Info column and the tree's summary: what the datagram is, what is wrong with it, and the
-- one tag every malformed datagram carries.
local function summarise(pinfo, subtree, text, problems)
    if #problems > 0 then
        text = text .. ", " .. table.concat(problems, ", ") .. " [malformed]"
        subtree:add(fields.malformed, true):set_generated()
    end
    pinfo.cols.info = text
    subtree:append_text(": " .. text)
end

-- The peers (address and port at each end) that have exchanged a frame, both ways round.
local frame_peers = {}

local function peers_of(pinfo)
    local here = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local there = tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
    if here < there then
        return here .. " " .. there
    end
    return there .. " " .. here
end

-- From a frame on, the peers' conversation is nodra's, whatever else it carries.
local function take_conversation(pinfo)
    frame_peers[peers_of(pinfo)] = true
    pinfo.conversation = nodra
end

function nodra.init()
    frame_peers = {}
end

-- A datagram without a byte: the library counts it as empty.
local function dissect_empty(pinfo, tree)
    pinfo.cols.protocol = "nodra"
    local subtree = tree:add(nodra)
    subtree:add_proto_expert_info(experts.empty)
    summarise(pinfo, subtree, "Empty datagram", { "empty" })
end

local function dissect(tvb, pinfo, tree)
    local size = tvb:captured_len()
    local reported = tvb:reported_len()
    if reported == 0 then
        dissect_empty(pinfo, tree)
        return 0
    end
    pinfo.cols.protocol = "nodra"
    local subtree = tree:add(nodra, tvb())
    local problems = {}
    if reported > RECEIVE_LIMIT then
        subtree:add_proto_expert_info(experts.oversized, string.format(
            "Datagram of %d bytes, over the 4,096-byte receive limit: dropped whole by the library",
            reported))
        problems[#problems + 1] = "over the receive limit"
    end
    if reported < FRAME_OVERHEAD then
        subtree:add_proto_expert_info(experts.short, string.format(
            "Datagram of %d bytes, a frame has at least %d", reported, FRAME_OVERHEAD))
        problems[#problems + 1] = "shorter than a frame"
        summarise(pinfo, subtree, string.format("Datagram of %d bytes", reported), problems)
        return size
    end
    if size ~= reported then
        subtree:add_proto_expert_info(experts.cut)
        summarise(pinfo, subtree, "Cut short by the capture", problems)
        return size
    end
    if not add_delimiter(subtree, fields.start, tvb(0, 1), FRAME_START, experts.bad_start,
            "Start byte") then
        problems[#problems + 1] = "wrong start byte"
    end
    local command = tvb(1, 2):uint()
    subtree:add(fields.command, tvb(1, 2))
    local length_item = subtree:add(fields.length, tvb(3, 2))
    local length_matches = tvb(3, 2):uint() + FRAME_OVERHEAD == size
    if not length_matches then
        length_item:add_proto_expert_info(experts.length_mismatch, string.format(
            "Length field %d, the datagram holds %d payload bytes",
            tvb(3, 2):uint(), size - FRAME_OVERHEAD))
        problems[#problems + 1] = "length mismatch"
    end
    -- Like a receiver, take the checksum and end byte from the datagram's end.
    local payload = nil
    if size > FRAME_OVERHEAD then
        payload = tvb(5, size - FRAME_OVERHEAD)
        subtree:add(fields.payload, payload)
    end
    local summary = add_known_payload(subtree, command, payload)
    if length_matches then
        if not add_checksum(subtree, tvb, size) then
            problems[#problems + 1] = "wrong checksum"
        end
        if not add_delimiter(subtree, fields.end_byte, tvb(size - 1, 1), FRAME_END,
                experts.bad_end, "End byte") then
            problems[#problems + 1] = "wrong end byte"
        end
    else
        -- Where the frame would end is unknown, so the last two bytes prove nothing.
        subtree:add(tvb(size - 2, 2), "Checksum and end byte not checked: the length field does"
            .. " not match the datagram")
    end
    if #problems == 0 then
        take_conversation(pinfo)
    end
    local name = command_names[command] or string.format("Command 0x%04X", command)
    summarise(pinfo, subtree, string.format("%s%s, %d payload bytes", name, summary,
        size - FRAME_OVERHEAD), problems)
    return size
end

nodra.dissector = dissect

nodra:register_heuristic("udp", function(tvb, pinfo, tree)
    if not is_frame(tvb) then
        return false
    end
    dissect(tvb, pinfo, tree)
    return true
end)

local udp_port = DissectorTable.get("udp.port")
udp_port:add_for_decode_as(nodra)

local function register_port()
    udp_port:remove_all(nodra)
    if nodra.prefs.port ~= 0 then
        udp_port:add(nodra.prefs.port, nodra)
    end
end
register_port()
nodra.prefs_changed = register_port

-- UDP hands no dissector a datagram without payload: a post-dissector flags the empty datagrams
-- on the port and between peers that have exchanged a frame, as the library counts them.
local empty_datagrams = Proto("nodra_empty", "nodra empty datagrams")
local udp_length = Field.new("udp.length")

function empty_datagrams.dissector(tvb, pinfo, tree)
    local lengths = { udp_length() }
    local innermost = lengths[#lengths]
    if innermost == nil or innermost.value ~= 8 then
        return
    end
    local port = nodra.prefs.port
    local on_port = port ~= 0 and (pinfo.src_port == port or pinfo.dst_port == port)
    if not on_port and not frame_peers[peers_of(pinfo)] then
        return
    end
    dissect_empty(pinfo, tree)
end

register_postdissector(empty_datagrams)
