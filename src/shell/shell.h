// The terminal's frames: the framing both directions of the agent's
// terminal stream speak. A frame is one kind byte, the payload's length as
// two big-endian bytes and the payload, at most 32,768 bytes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velqor::shell {

inline constexpr std::size_t kMaxPayload = 0x8000;  // 32,768 bytes

// The kinds. Panel to agent: input, a terminal size, the page gone, end the
// session. Agent to panel: output, and the session's end with its reason.
enum Kind : uint8_t { Data = 0, Resize = 1, Close = 2, Kill = 3 };

// "shell: frame too large": a payload above kMaxPayload, written or announced.
extern const Sentinel ErrFrameTooLarge;
// "unexpected EOF": the stream ended inside a frame.
extern const Sentinel ErrUnexpectedEOF;

// Where frames go: one call writes all of data or throws.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view data) = 0;
};
// Where frames come from: up to n bytes, 0 only at the end; throws on failure.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

struct Frame {
  uint8_t kind = Data;
  std::string payload{};
};

// The frame of kind and payload as bytes; ErrFrameTooLarge for a payload
// above the limit.
std::string encodeFrame(uint8_t kind, std::string_view payload);

// Writes the frame in one write call; nothing is written when the payload is
// too large (ErrFrameTooLarge). The writer's failure is thrown as it came.
void WriteFrame(Writer& w, uint8_t kind, std::string_view payload);

// Input as data frames of at most kMaxPayload bytes each, in order; the
// first failure is thrown and nothing after it is written.
void WriteData(Writer& w, std::string_view data);

// The next frame; nullopt when the stream ended cleanly before its first
// byte. Throws ErrUnexpectedEOF when it ends inside a frame, ErrFrameTooLarge
// for a length above the limit (the stream is then left after the header and
// is of no further use), and the reader's own failure as it came. Kinds
// above Kill come back like any other.
std::optional<Frame> ReadFrame(Reader& r);

// The payload of a resize frame: columns, then rows, 16-bit big-endian each.
std::string resizePayload(uint16_t cols, uint16_t rows);

}  // namespace velqor::shell
