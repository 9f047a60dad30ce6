-- Wireshark dissector for the frames between a host and a TALVEX reader, as `talvex
-- --capture-link FILE.pcapng` (or PELLAM_CAPTURE_LINK) writes them: pcapng packets of link type
-- USER0 (147), each a pseudo-header of four bytes (version 0, event, flags, 0) and the frame.
--
--   wireshark -X lua_script:talvex.lua FILE.pcapng
--   tshark -X lua_script:talvex.lua -r FILE.pcapng -V
--
-- or copy the file into Wireshark's personal plugins folder. A command frame is 00, the command
-- code, a length byte, the data and a check byte (the complement of the XOR of all before it); a
-- reply frame the same with the reader's status in place of the code. The APDUs of ISO/IEC 14443-4
-- cards (command 7D and its reply) go on to Wireshark's own ISO 7816 dissector.

local talvex = Proto("talvex", "TALVEX reader link")

local events = { [1] = "host to reader", [2] = "reader to host", [3] = "no reply", [4] = "link reset" }

-- The reader's commands, as `talvex trace show` names them.
local commands = {
    [0x3F] = "close", [0x41] = "request", [0x42] = "anticollision", [0x43] = "select",
    [0x44] = "authenticate", [0x45] = "halt", [0x46] = "read", [0x47] = "write",
    [0x4C] = "load key", [0x4E] = "reset", [0x4F] = "info", [0x50] = "set control bit",
    [0x51] = "clear control bit", [0x52] = "config", [0x53] = "verify", [0x60] = "buzzer",
    [0x61] = "read EEPROM", [0x62] = "write EEPROM", [0x70] = "value",
    [0x71] = "anticollision at level", [0x72] = "authenticate with slot",
    [0x73] = "authenticate with key", [0x74] = "cascade anticollision", [0x75] = "cascade select",
    [0x76] = "write page", [0x77] = "value in place", [0x7A] = "RATS", [0x7B] = "deselect",
    [0x7D] = "APDU", [0x80] = "SHC1102 authenticate", [0x81] = "SHC1102 read", [0x82] = "SHC1102 write",
}

local f = {
    version = ProtoField.uint8("talvex.version", "Version", base.DEC),
    event = ProtoField.uint8("talvex.event", "Event", base.DEC, events),
    masked = ProtoField.bool("talvex.masked", "Key bytes masked"),
    address = ProtoField.uint8("talvex.address", "Address", base.HEX),
    command = ProtoField.uint8("talvex.command", "Command", base.HEX, commands),
    status = ProtoField.uint8("talvex.status", "Status", base.HEX),
    length = ProtoField.uint8("talvex.length", "Length", base.DEC),
    data = ProtoField.bytes("talvex.data", "Data"),
    bcc = ProtoField.uint8("talvex.bcc", "BCC", base.HEX),
    bcc_good = ProtoField.bool("talvex.bcc.good", "BCC holds"),
}
talvex.fields = { f.version, f.event, f.masked, f.address, f.command, f.status, f.length, f.data, f.bcc, f.bcc_good }

local bad_bcc = ProtoExpert.new("talvex.bcc.bad", "Check byte wrong", expert.group.CHECKSUM, expert.severity.ERROR)
local bad_length = ProtoExpert.new("talvex.length.bad", "Length byte disagrees with the frame",
    expert.group.MALFORMED, expert.severity.ERROR)
talvex.experts = { bad_bcc, bad_length }

local iso7816 = Dissector.get("iso7816")

-- The command each reply answers, found on the first pass, where packets come in order.
local last_command = nil
local command_of = {}

function talvex.init()
    last_command = nil
    command_of = {}
end

function talvex.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 or tvb(0, 1):uint() ~= 0 then return 0 end
    pinfo.cols.protocol = "TALVEX"
    local event = tvb(1, 1):uint()
    local masked = bit.band(tvb(2, 1):uint(), 1) == 1
    local t = tree:add(talvex, tvb(), "TALVEX reader link")
    t:add(f.version, tvb(0, 1))
    t:add(f.event, tvb(1, 1))
    t:add(f.masked, tvb(2, 1), masked)
    if event == 3 or event == 4 then
        pinfo.cols.info = events[event]
        return tvb:len()
    end
    local frame = tvb(4):tvb()
    local n = frame:len()
    if n < 4 then
        t:add_proto_expert_info(bad_length)
        return tvb:len()
    end
    local code = frame(1, 1):uint()
    local m = frame(2, 1):uint()
    t:add(f.address, frame(0, 1))
    if event == 1 then
        t:add(f.command, frame(1, 1))
        if not pinfo.visited then last_command = code end
    else
        t:add(f.status, frame(1, 1))
        if not pinfo.visited then command_of[pinfo.number] = last_command end
    end
    local length_item = t:add(f.length, frame(2, 1))
    if n ~= m + 4 then
        length_item:add_proto_expert_info(bad_length)
        return tvb:len()
    end
    if m > 0 then t:add(f.data, frame(3, m)) end
    local x = 0
    for i = 0, m + 2 do x = bit.bxor(x, frame(i, 1):uint()) end
    local expected = bit.band(bit.bnot(x), 0xFF)
    local bcc_item = t:add(f.bcc, frame(m + 3, 1))
    if masked then
        bcc_item:append_text(" (masked with the key bytes)")
    else
        local good = frame(m + 3, 1):uint() == expected
        t:add(f.bcc_good, frame(m + 3, 1), good)
        if not good then bcc_item:add_proto_expert_info(bad_bcc) end
    end
    local answered = command_of[pinfo.number]
    if event == 1 then
        pinfo.cols.info = (commands[code] or string.format("command %02X", code))
    else
        pinfo.cols.info = string.format("reply to %s: status %02X",
            answered and (commands[answered] or string.format("%02X", answered)) or "?", code)
    end
    -- The APDU of an ISO/IEC 14443-4 card, and its response, to the ISO 7816 dissector.
    if iso7816 and m > 0 and ((event == 1 and code == 0x7D) or (event == 2 and answered == 0x7D and code == 0)) then
        pinfo.p2p_dir = event == 1 and P2P_DIR_SENT or P2P_DIR_RECV
        iso7816:call(frame(3, m):tvb(), pinfo, tree)
    end
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, talvex)
