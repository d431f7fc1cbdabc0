// Zip archives built byte by byte, so that entry names and modes are exactly
// what a test gives.
#pragma once

#include <Poco/Checksum.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvt_test {

// A zip archive of stored entries, names taken exactly as given; an entry
// with a mode is recorded as made on a unix host with that mode.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::map<std::string, std::uint32_t>& modes = {})
{
    std::string archive;
    std::string central;
    auto put16 = [](std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::string& out, std::uint32_t v) {
        put16(out, static_cast<std::uint16_t>(v & 0xffff));
        put16(out, static_cast<std::uint16_t>(v >> 16));
    };
    for (const auto& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.second);
        const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
        const std::uint32_t size = static_cast<std::uint32_t>(entry.second.size());
        const std::uint16_t nameSize = static_cast<std::uint16_t>(entry.first.size());

        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 0x21);
        put32(archive, crc.checksum());
        put32(archive, size);
        put32(archive, size);
        put16(archive, nameSize);
        put16(archive, 0);
        archive += entry.first + entry.second;

        const auto mode = modes.find(entry.first);
        put32(central, 0x02014b50);
        put16(central, mode == modes.end() ? 20 : (3 << 8) | 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc.checksum());
        put32(central, size);
        put32(central, size);
        put16(central, nameSize);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, mode == modes.end() ? 0 : mode->second << 16);
        put32(central, offset);
        central += entry.first;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(archive.size());
    archive += central;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(central.size()));
    put32(archive, centralOffset);
    put16(archive, 0);
    return archive;
}

} // namespace kvt_test
