/*
 * Builds and parses the terminal's length-prefixed frames over the abstract Writer and Reader.
 * Outgoing bytes pass from WriteData through WriteFrame to encodeFrame. ReadFrame takes one frame
 * per call, so calls on a stream must follow one another to stay aligned with the frame starts.
 */
#include "shell/shell.h"

namespace velqor::shell {

const Sentinel ErrFrameTooLarge{"shell: frame too large"};
const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

std::string encodeFrame(uint8_t kind, std::string_view payload) {
  if (payload.size() > kMaxPayload) throw Error(ErrFrameTooLarge);
  std::string out;
  out.reserve(3 + payload.size());
  out += static_cast<char>(kind);
  // A payload of 300 bytes is announced as 0x01 0x2c.
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  out.append(payload);
  return out;
}

void WriteFrame(Writer& w, uint8_t kind, std::string_view payload) {
  // One buffer, one write: a frame is never interleaved with another writer's.
  w.write(encodeFrame(kind, payload));
}

void WriteData(Writer& w, std::string_view data) {
  while (!data.empty()) {
    // 70,000 bytes leave as 32,768, 32,768 and 4,464; empty data writes no frame.
    auto piece = data.substr(0, kMaxPayload);
    WriteFrame(w, Data, piece);
    data.remove_prefix(piece.size());
  }
}

namespace {

// Fills buf completely; returns how many bytes came before the end.
std::size_t readFull(Reader& r, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = r.read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

}  // namespace

std::optional<Frame> ReadFrame(Reader& r) {
  char head[3];
  std::size_t got = readFull(r, head, sizeof head);
  if (got == 0) return std::nullopt;
  if (got < sizeof head) throw Error(ErrUnexpectedEOF);
  // The unsigned casts matter: where char is signed, a byte of 0x80 or more would be sign-extended
  // and spoil the length.
  std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(head[1])) << 8) |
                    static_cast<unsigned char>(head[2]);
  // Refused before any memory is set aside for the payload.
  if (len > kMaxPayload) throw Error(ErrFrameTooLarge);
  Frame f;
  f.kind = static_cast<uint8_t>(head[0]);
  f.payload.resize(len);
  if (readFull(r, f.payload.data(), len) < len) throw Error(ErrUnexpectedEOF);
  return f;
}

std::string resizePayload(uint16_t cols, uint16_t rows) {
  return {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff), static_cast<char>(rows >> 8),
          static_cast<char>(rows & 0xff)};
}

}  // namespace velqor::shell
