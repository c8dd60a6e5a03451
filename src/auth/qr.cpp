/*
 * Draws a QR code into a PNG held in memory. libqrencode turns the text into a square matrix of
 * modules; QRPNG computes one row of gray pixels at a time from it and passes the row to libpng,
 * which hands the finished bytes to appendPNG to collect in a string.
 */
#include "auth/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "base/errors.h"

namespace velqor::auth {

namespace {

constexpr int kQuiet = 4;  // modules of white around the code, as readers expect

void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

// A string needs no flushing, but with a null callback libpng would use its default one, which
// treats the io pointer as a FILE.
void flushPNG(png_structp) {}

}  // namespace

std::string QRPNG(std::string_view text, int scale) {
  if (scale < 1) scale = 1;
  std::string in(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString(in.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                QRcode_free);
  if (!qr) throw Error("qr: cannot encode the text");

  // For a code 21 modules wide at scale 5: 21 + 8 = 29 modules, so 145 pixels a side.
  const int modules = qr->width + 2 * kQuiet;
  const int side = modules * scale;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw Error("qr: cannot start the image");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw Error("qr: cannot start the image");
  }
  // libpng reports errors by longjmp; nothing with a destructor is made
  // between here and the end of the writing below.
  std::vector<png_byte> row(static_cast<size_t>(side));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Error("qr: cannot write the image");
  }
  png_set_write_fn(png, &out, appendPNG, flushPNG);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; y++) {
    // At scale 5, rows 0 to 19 give -4 to -1, the quiet zone, and row 20 gives module 0.
    int my = y / scale - kQuiet;
    for (int x = 0; x < side; x++) {
      int mx = x / scale - kQuiet;
      // The range test must come before the lookup, as quiet-zone positions lie outside data;
      // libqrencode keeps the colour in the lowest bit.
      bool dark = my >= 0 && mx >= 0 && my < qr->width && mx < qr->width &&
                  (qr->data[my * qr->width + mx] & 1);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace velqor::auth
