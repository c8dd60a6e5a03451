// The QR code of the second-factor setup page, drawn as a PNG image.
#pragma once

#include <string>
#include <string_view>

namespace velqor::auth {

// The text encoded as a QR code (error correction level M, 8-bit mode), drawn
// black on white with `scale` pixels per module and a quiet zone of four
// modules, as the bytes of a PNG file. Throws velqor::Error on failure.
std::string QRPNG(std::string_view text, int scale = 5);

}  // namespace velqor::auth
