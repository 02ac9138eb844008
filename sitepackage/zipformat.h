// Record signatures and field values of the ZIP container, shared by the
// archive writer and the reader's own checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvi::sitepackage::zipformat {

inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074b50;
inline constexpr std::uint16_t kZip64ExtraID = 0x0001;
inline constexpr std::uint16_t kUnicodePathID = 0x7075;     // Info-ZIP Unicode Path
inline constexpr std::uint16_t kUnicodeCommentID = 0x6375;  // Info-ZIP Unicode Comment
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUTF8 = 0x0800;
inline constexpr std::uint32_t kDOSDirectory = 0x10;  // in the external attributes
inline constexpr std::uint32_t kDOSVolumeLabel = 0x08;
inline constexpr std::uint32_t kDOSDevice = 0x40;
// The flags every extractor reads alike: deflate options (bits 1 and 2),
// data descriptor (3) and UTF-8 names (11).
inline constexpr std::uint16_t kAllowedFlags = 0x080e;
inline constexpr std::uint16_t kMaxVersionNeeded = 45;  // 4.5, ZIP64
inline constexpr std::uint16_t kMaxVersionNeededVMS = 42;  // what unzip extracts from VMS
inline constexpr std::uint8_t kHostVMS = 2;
inline constexpr std::uint16_t kNTFSTimesID = 0x000a;
inline constexpr std::uint16_t kExtendedTimeID = 0x5455;
inline constexpr std::uint16_t kInfoZipUnixID = 0x7875;
inline constexpr std::uint16_t kInfoZipUnixOldID = 0x5855;
inline constexpr std::uint16_t kInfoZipUnix2ID = 0x7855;
inline constexpr std::uint16_t kJarMarkerID = 0xcafe;
// WinZip's AES encryption: the method, and the block naming the method
// behind it.
inline constexpr std::uint16_t kMethodWinZipAES = 99;
inline constexpr std::uint16_t kWinZipAESID = 0x9901;
// A short field of all ones defers to the zip64 record or extra field.
inline constexpr std::uint16_t kAllOnes16 = 0xffff;
inline constexpr std::uint32_t kAllOnes32 = 0xffffffff;
inline constexpr std::size_t kMaxCommentSize = 0xffff;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::uint64_t kZip64EndFieldsSize = 44;  // its size field: the fixed fields after it
inline constexpr std::size_t kDescriptorSize = 12;    // CRC and two 32-bit sizes, after the signature
inline constexpr std::size_t kDescriptorSize64 = 20;  // CRC and two 64-bit sizes

// Little-endian fields; the caller has checked the bounds.
inline std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
inline std::uint64_t get64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

inline void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v & 0xffff));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

// The end record of a one-disk archive without a comment, after a central
// directory of `count` records (fewer than 0xffff) that starts at `offset`.
inline void putEndRecord(std::string& b, std::uint16_t count, std::uint32_t size, std::uint32_t offset) {
  put32(b, kEndSig);
  put16(b, 0);  // this disk
  put16(b, 0);  // disk of the central directory
  put16(b, count);
  put16(b, count);
  put32(b, size);
  put32(b, offset);
  put16(b, 0);  // comment length
}

}  // namespace corvi::sitepackage::zipformat
