/*
 * Builds an uncompressed zip archive in memory. zipStored writes each entry as a local header
 * followed by its name and raw bytes, and collects a matching central directory record for it. It
 * then appends the directory and the end record. crc32 supplies the checksum that both headers of
 * an entry carry.
 */
#pragma once
// A minimal zip writer (stored entries, no compression): enough for the brand package and
// the scan archive the exam server hands out.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelvan::examserver {

inline std::uint32_t crc32(const std::string& data) {
    // The lookup table is filled on the first call and reused by every later one.
    static std::uint32_t table[256] = {0};
    static bool ready = false;
    if (!ready) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // 0xEDB88320 is the reflected CRC-32 polynomial that zip checksums use; each table
            // entry is the remainder for one byte value.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    // Starting from all ones and inverting at the end gives the standard CRC-32, so an empty
    // string yields 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

inline std::string zipStored(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    // Zip fields are little-endian, so these write the low byte first.
    auto u16 = [](std::string& s, std::uint16_t v) { s.push_back(char(v & 0xFF)); s.push_back(char(v >> 8)); };
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    for (const auto& [name, data] : entries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
        // Stored entries have equal compressed and uncompressed sizes, so the same value is
        // written twice.
        u32(out, crc); u32(out, size); u32(out, size); u16(out, std::uint16_t(name.size())); u16(out, 0);
        out += name;
        out += data;
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0x21); u32(central, crc); u32(central, size); u32(central, size);
        u16(central, std::uint16_t(name.size())); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central += name;
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
    u16(out, std::uint16_t(entries.size())); u16(out, std::uint16_t(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size())); u32(out, centralOffset); u16(out, 0);
    return out;
}

}  // namespace zelvan::examserver
