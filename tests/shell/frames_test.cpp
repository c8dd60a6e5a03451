/*
 * Checks how shell traffic is packed into frames: one byte for the kind, two for the length with
 * the high byte first, then at most 32768 bytes of payload. WriteFrame sends one frame, WriteData
 * cuts longer input into several, and ReadFrame puts a frame together again however the bytes
 * arrive. The two in-memory ends below record each write and deal out bytes in small steps, so
 * what was written can be fed to the reader. Oversized and broken-off frames end in an exception,
 * a stream that ends between frames in an empty result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/shell.h"

using namespace velqor;
using namespace velqor::shell;

namespace {

// Keeps each write call apart, so a test sees how a frame was handed over.
struct Calls : Writer {
  std::vector<std::string> writes;
  // The default matches no index, so no write fails unless a test sets it.
  int failAt = -1;  // the index of the write that throws
  void write(std::string_view d) override {
    // The failing write is not recorded, so writes holds only what got through.
    if (static_cast<int>(writes.size()) == failAt) throw std::runtime_error("broken pipe");
    // Copied, because the view may point into a buffer that is gone once the call returns.
    writes.emplace_back(d);
  }
};

// Hands out its bytes at most step at a time.
struct Bytes : Reader {
  std::string data;
  std::size_t step = 1 << 20, pos = 0;
  Bytes(std::string d, std::size_t s = 1 << 20) : data(std::move(d)), step(s) {}
  std::size_t read(char* buf, std::size_t n) override {
    // Gives the smallest of what was asked for, the step and what is left. At the end that is 0,
    // which the reader takes as the end of the stream.
    std::size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
};

std::string hex(std::string_view s) {
  std::string out;
  char b[4];
  // Unsigned, because a byte such as 0x80 could otherwise be negative and print as ffffff80, which
  // does not fit the buffer.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

}  // namespace

TEST(Frames, Written) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::string payload;
    std::string head;  // the first three bytes as hex, "" when refused
  } cases[] = {
      {"empty payload: 3 bytes", Close, "", "02 00 00 "},
      {"one byte", Data, "x", "00 00 01 "},
      {"exactly the limit", Data, std::string(32768, 'a'), "00 80 00 "},
      {"one byte over the limit", Data, std::string(32769, 'a'), ""},
      {"the longest length the field could hold", Data, std::string(65535, 'a'), ""},
      {"a kind without meaning is written as given", 9, "z", "09 00 01 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls w;
    // The size is checked before anything is written: a refused frame must leave no header behind,
    // or the other side would wait for a payload that never comes.
    if (c.head.empty()) {
      try {
        WriteFrame(w, c.kind, c.payload);
        ADD_FAILURE() << "written";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "shell: frame too large");
        EXPECT_TRUE(is(e, ErrFrameTooLarge));
      }
      EXPECT_TRUE(w.writes.empty());
      continue;
    }
    ASSERT_EQ(w.writes.size(), 0u);
    WriteFrame(w, c.kind, c.payload);
    ASSERT_EQ(w.writes.size(), 1u) << "one write call per frame";
    EXPECT_EQ(hex(w.writes[0].substr(0, 3)), c.head);
    EXPECT_EQ(w.writes[0].substr(3), c.payload);
  }
}

TEST(Frames, ResizeIsSevenBytes) {
  Calls w;
  // The payload is two 16-bit numbers, high byte first: 80 is 00 50 and 24 is 00 18. The second
  // pair, 1000 and 500, needs both bytes: 03 e8 and 01 f4.
  WriteFrame(w, Resize, resizePayload(80, 24));
  EXPECT_EQ(hex(w.writes.at(0)), "01 00 04 00 50 00 18 ");
  Calls big;
  WriteFrame(big, Resize, resizePayload(1000, 500));
  EXPECT_EQ(hex(big.writes.at(0)), "01 00 04 03 e8 01 f4 ");
}

// 70000 bytes make two full frames and one of 4464, since 70000 - 2 * 32768 = 4464. Empty input
// makes no frame at all, not an empty one.
TEST(Frames, InputIsCutAtTheLimit) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {32768, {32768}},
      {32769, {32768, 1}},
      {70000, {32768, 32768, 4464}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string in;
    // The alphabet does not divide the limit evenly: 32768 leaves 8 over 26, so the second frame
    // begins with i and not with a. Swapped frames would therefore change the joined text.
    for (std::size_t i = 0; i < c.size; ++i) in += static_cast<char>('a' + i % 26);
    Calls w;
    WriteData(w, in);
    ASSERT_EQ(w.writes.size(), c.frames.size());
    std::string joined;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // Dereferencing the pointer gives an lvalue for ReadFrame's reference, and the reader lives
      // until the frame has been read.
      auto f = ReadFrame(*std::make_unique<Bytes>(w.writes[i]));
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, Data);
      EXPECT_EQ(f->payload.size(), c.frames[i]);
      joined += f->payload;
    }
    EXPECT_EQ(joined, in) << "in order, nothing lost";
  }
}

TEST(Frames, InputStopsAtTheFirstFailure) {
  Calls w;
  // The second of three writes fails, and its exception has to come out of WriteData unchanged.
  w.failAt = 1;
  EXPECT_THROW(WriteData(w, std::string(70000, 'x')), std::runtime_error);
  EXPECT_EQ(w.writes.size(), 1u) << "nothing after the failed frame";
}

// The streams that hold NUL bytes are built with explicit lengths. An end before the first header
// byte is a normal close, while an end anywhere later is an error.
TEST(Frames, Read) {
  const std::string limit(32768, 'b');
  struct Case {
    const char* name;
    std::string stream;
    const char* error;  // nullptr: a frame, or the clean end when kind < 0
    int kind;
    std::size_t len;
  } cases[] = {
      {"clean end before the first byte", "", nullptr, -1, 0},
      {"end inside the header", std::string("\x00\x00", 2), "unexpected EOF", 0, 0},
      {"empty payload", std::string("\x02\x00\x00", 3), nullptr, 2, 0},
      {"exactly the limit", std::string("\x00\x80\x00", 3) + limit, nullptr, 0, 32768},
      {"one above the limit", std::string("\x00\x80\x01", 3) + limit + "b", "shell: frame too large", 0, 0},
      {"end inside the payload", std::string("\x00\x00\x05", 3) + "abc", "unexpected EOF", 0, 0},
      {"a kind without meaning", std::string("\x07\x00\x01q", 4), nullptr, 7, 1},
  };
  // A step of 1 splits even the header over several reads, 7 puts the end of a read inside the
  // payload, and the last one hands over all at once. The outcome must be the same.
  for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Bytes r(c.stream, step);
      if (c.error) {
        try {
          ReadFrame(r);
          ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), c.error);
        }
        continue;
      }
      auto f = ReadFrame(r);
      if (c.kind < 0) {
        EXPECT_FALSE(f);
        continue;
      }
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->payload.size(), c.len);
    }
  }
}

TEST(Frames, TooLargeLeavesTheStreamAfterTheHeader) {
  Bytes r(std::string("\x00\x80\x01", 3) + "rest");
  EXPECT_THROW(ReadFrame(r), Error);
  // The length 0x8001 is 32769, one too many. Only the header has been taken, and the four bytes
  // after it are still unread.
  EXPECT_EQ(r.pos, 3u);
}

TEST(Frames, OneAfterAnother) {
  Calls w;
  WriteFrame(w, Data, "hello");
  WriteFrame(w, Close, "");
  WriteFrame(w, Close, "the shell exited");
  // Steps of 2 do not line up with the 3-byte headers, so the reader must ask for just what the
  // current frame still needs and leave the next one alone.
  Bytes r(w.writes[0] + w.writes[1] + w.writes[2], 2);
  // The variables of one declaration are initialised from left to right, so the frames are read in
  // this order.
  auto a = ReadFrame(r), b = ReadFrame(r), c = ReadFrame(r), end = ReadFrame(r);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->payload, "hello");
  EXPECT_EQ(b->kind, Close);
  EXPECT_EQ(b->payload, "");
  EXPECT_EQ(c->payload, "the shell exited");
  EXPECT_FALSE(end);
}
