// Record signatures and field values of the ZIP container, shared by the
// archive writer and the reader's own checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvi::sitepackage::zipformat {

inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

}  // namespace corvi::sitepackage::zipformat
