// pcapng files, as far as a capture of one interface needs them: a section header, one interface
// with nanosecond time stamps, and enhanced packet blocks, each with an optional comment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace capture {

struct Packet {
    std::uint64_t time_ns = 0;  // since 1970-01-01 UTC
    std::vector<std::uint8_t> data;
    std::string comment;
};

// The bytes of a file: the section and interface first, then the packets as they come.
std::vector<std::uint8_t> pcapng_header(std::uint32_t linktype);
std::vector<std::uint8_t> pcapng_packet(const Packet& packet);

struct PcapngFile {
    std::uint32_t linktype = 0;
    std::vector<Packet> packets;
};
// Reads a file of one section and one interface, little- or big-endian; a reason in error when
// it is not one.
std::optional<PcapngFile> parse_pcapng(std::span<const std::uint8_t> file, std::string& error);
// The older pcap layout (text2pcap's default), micro- or nanosecond, either byte order.
std::optional<PcapngFile> parse_pcap(std::span<const std::uint8_t> file, std::string& error);
// Whichever of the two the file is, told by its first bytes.
std::optional<PcapngFile> parse_packet_file(std::span<const std::uint8_t> file, std::string& error);

}  // namespace capture
