#include "sitepackage/zipnames.h"

#include "base/text.h"
#include "sitepackage/manifest.h"

namespace corvi::sitepackage {
namespace {

// Bytes 0x80 to 0xFF of CP437, as Python's codec decodes them.
constexpr char16_t kCP437[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,  // 80-87
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,  // 88-8F
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,  // 90-97
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,  // 98-9F
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,  // A0-A7
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,  // A8-AF
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0-B7
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,  // B8-BF
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,  // C0-C7
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,  // C8-CF
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,  // D0-D7
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,  // D8-DF
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,  // E0-E7
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,  // E8-EF
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,  // F0-F7
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,  // F8-FF
};

// Bytes 0x80 to 0xFF of CP850 as unzip writes them in ISO-8859-1: the
// letters and signs the two share, and "+", "-", "¦" (0xA6), "_", "=" or
// "i" for the rest. 0x98 is ÿ, 0xFF, which unzip keeps only under ISO-8859-1.
constexpr unsigned char kOEMToISO[128] = {
    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7,  // 80-87
    0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,  // 88-8F
    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9,  // 90-97
    0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x83,  // 98-9F
    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba,  // A0-A7
    0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,  // A8-AF
    0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xc1, 0xc2, 0xc0,  // B0-B7
    0xa9, 0xa6, 0xa6, 0x2b, 0x2b, 0xa2, 0xa5, 0x2b,  // B8-BF
    0x2b, 0x2d, 0x2d, 0x2b, 0x2d, 0x2b, 0xe3, 0xc3,  // C0-C7
    0x2b, 0x2b, 0x2d, 0x2d, 0xa6, 0x2d, 0x2b, 0xa4,  // C8-CF
    0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x69, 0xcd, 0xce,  // D0-D7
    0xcf, 0x2b, 0x2b, 0xa6, 0x5f, 0xa6, 0xcc, 0xaf,  // D8-DF
    0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe,  // E0-E7
    0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0xb4,  // E8-EF
    0xad, 0xb1, 0x3d, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8,  // F0-F7
    0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0xa6, 0xa0,  // F8-FF
};

constexpr std::uint8_t kHostMSDOS = 0, kHostHPFS = 6, kHostNTFS = 11;

}  // namespace

void cp437Reading(std::string_view name, std::string& out) {
  out.clear();
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      base::appendRune(out, kCP437[b - 0x80]);
    }
  }
}

void oemReading(std::string_view name, std::string& out, unzipCharset charset) {
  out.clear();
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (const unsigned char mapped = kOEMToISO[b - 0x80]; mapped != 0xff || charset == unzipCharset::latin1) {
      out.push_back(static_cast<char>(mapped));
    }
  }
}

bool escapedReading(std::string_view name, std::string& out, unzipCharset charset) {
  const char32_t widest = charset == unzipCharset::latin1 ? 0xff : 0x7f;
  out.clear();
  for (std::size_t i = 0; i < name.size();) {
    const auto [r, size] = base::decodeRune(name, i);
    if (r == base::kRuneError && size == 1) return false;
    i += size;
    if (r <= widest) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    const int digits = r > 0xffff ? 6 : 4;
    out.push_back('#');
    out.push_back(digits == 6 ? 'L' : 'U');
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(r >> shift) & 0xf]);
  }
  return true;
}

unzipName unzipReads(std::uint8_t host, std::uint8_t version, std::uint32_t attributes, bool utf8Flag,
                     bool extraField, bool unicodePath) {
  // unzip heeds the flag only where it reads an extra field at all.
  if (extraField && (utf8Flag || unicodePath)) return unzipName::utf8;
  // PKZIP 2.5, 2.6 and 4.0 wrote ANSI names; unzip takes a Unix mode in
  // the attributes for a sign of them.
  const bool ansi = (version == 25 || version == 26 || version == 40) && (attributes >> 16) != 0;
  if ((host == kHostMSDOS && !ansi) || host == kHostHPFS || (host == kHostNTFS && version == 50)) {
    return unzipName::oem;
  }
  return unzipName::bytes;
}

void nameViews::read(std::string_view name, bool utf8Flag, unzipName unzip) {
  count_ = 0;
  at_.fill(nullptr);
  if ((utf8Flag && unzip == unzipName::bytes) || base::isASCII(name)) return;
  const auto put = [this](nameView v, const std::string* text) { at_[static_cast<std::size_t>(v)] = text; };
  if (!utf8Flag) {
    // No character of CP437 changes under NFC or composes with another.
    cp437Reading(name, text_[count_]);
    put(nameView::python, &text_[count_++]);
  }
  if (unzip == unzipName::oem) {
    // The same bytes in every locale but for the ÿ (0xFF) it makes of
    // 0x98, which it keeps under ISO-8859-1 alone: no UTF-8 then.
    oemReading(name, mapped_, unzipCharset::ascii);
    nfcForm(mapped_, text_[count_]);
    put(nameView::unzipUTF8, &text_[count_]);
    put(nameView::unzipC, &text_[count_]);
    put(nameView::unzipLatin1, &text_[count_++]);
    if (name.find('\x98') != std::string_view::npos) {
      oemReading(name, text_[count_], unzipCharset::latin1);
      put(nameView::unzipLatin1, &text_[count_++]);
    }
  } else if (unzip == unzipName::utf8 && escapedReading(name, text_[count_], unzipCharset::ascii)) {
    // Under a UTF-8 locale as it stands. Escapes are ASCII: NFC changes
    // nothing.
    put(nameView::unzipC, &text_[count_++]);
    // Under ISO-8859-1 a character from U+0080 to U+00FF is its one byte,
    // which is seldom UTF-8; a name without one reads as under C.
    if (name.find_first_of("\xc2\xc3") == std::string_view::npos) {
      put(nameView::unzipLatin1, &text_[count_ - 1]);
    } else {
      escapedReading(name, mapped_, unzipCharset::latin1);
      if (base::isValidUTF8(mapped_)) {
        nfcForm(mapped_, text_[count_]);
      } else {
        text_[count_].swap(mapped_);
      }
      put(nameView::unzipLatin1, &text_[count_++]);
    }
  }
}

}  // namespace corvi::sitepackage
