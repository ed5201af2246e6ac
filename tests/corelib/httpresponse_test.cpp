/*
 * Tests reading a response as it arrives: the header is gathered across pieces with interim 1xx
 * answers skipped, then the body goes to a sink by length, by chunks or to the end of the stream.
 * Reader keeps the needed call order. It calls TakeHeader per piece until COMPLETE, then
 * ParseStatus and ParseFraming, then TakePending for bytes that came with the header, then
 * TakeBody for each later piece. Several tests cut the same bytes at every piece size to show the
 * result does not depend on where pieces end.
 */
#include "corelib/httpresponse.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/memory.h"

namespace {

// Reads one response handed in pieces of a fixed size, as a connection would bring it.
struct Reader {
  HttpResponse response;
  std::string body;
  int64_t maxBody = 1024 * 1024;
  // Makes Sink return 0, which the refusal case expects to become BODY_REFUSED.
  bool refuse = false;
  int headerOutcome = 0;  // the last HttpResponse_TakeHeader result
  int bodyOutcome = 0;    // the first body result other than TAKEN, else TAKEN

  Reader() { HttpResponse_Init(&response); }
  ~Reader() { HttpResponse_Release(&response); }

  // Appends each delivered run and returns 1, or returns 0 without storing anything when refuse is
  // set.
  static int Sink(void* context, const uint8_t* bytes, int64_t count) {
    auto* reader = static_cast<Reader*>(context);
    if (reader->refuse) return 0;
    reader->body.append(reinterpret_cast<const char*>(bytes), size_t(count));
    return 1;
  }

  bool HeaderDone() const { return headerOutcome == HTTPRESPONSE_HEADER_COMPLETE; }

  void TakeBody(const uint8_t* bytes, int64_t count) {
    // Once any call reports something other than TAKEN, later pieces are dropped, so the first
    // failure is kept.
    if (bodyOutcome != HTTPRESPONSE_BODY_TAKEN) return;
    bodyOutcome = HttpResponse_TakeBody(&response, bytes, count, maxBody, Sink, this);
  }

  void StartBody() {
    bodyOutcome = HTTPRESPONSE_BODY_TAKEN;
    // An unusable status or framing line sets the outcome to 0, which also stops TakeBody for the
    // rest of the feed.
    if (!HttpResponse_ParseStatus(&response) || !HttpResponse_ParseFraming(&response)) {
      bodyOutcome = 0;
      return;
    }
    // The piece that completed the header may carry body bytes past its end, and these go to the
    // sink before any later piece.
    bodyOutcome = HttpResponse_TakePending(&response, maxBody, Sink, this);
  }

  void Feed(const std::string& text, size_t piece) {
    for (size_t at = 0; at < text.size(); at += piece) {
      std::string part = text.substr(at, piece);
      const auto* bytes = reinterpret_cast<const uint8_t*>(part.data());
      if (HeaderDone()) {
        TakeBody(bytes, int64_t(part.size()));
        continue;
      }
      headerOutcome = HttpResponse_TakeHeader(&response, bytes, int(part.size()));
      if (headerOutcome == HTTPRESPONSE_HEADER_TOO_LARGE) return;
      if (HeaderDone()) StartBody();
    }
  }
};

// ------------------------------------------------------------------------------------------------
// Header

TEST(HttpResponse, InterimAnswersAreSkippedWhereverTheBytesAreCut) {
  // The 100 answer is 25 bytes and the 103 answer with its Link line is 40, which gives the
  // expected interimBytes. The stored header is only the final one, without its empty line.
  std::string text =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  for (size_t piece = 1; piece <= text.size(); piece++) {
    Reader r;
    r.Feed(text, piece);
    ASSERT_TRUE(r.HeaderDone()) << piece;
    EXPECT_EQ(r.response.status, 200) << piece;
    EXPECT_STREQ(ByteBuffer_Text(&r.response.header), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n") << piece;
    EXPECT_EQ(r.response.interimBytes, 25 + 40) << piece;
    EXPECT_EQ(r.body, "abc") << piece;
    EXPECT_TRUE(HttpResponse_BodyComplete(&r.response)) << piece;
  }
}

// Interim answers count toward the same cap as the header. The "just under" text is 17 + 3 + (MAX
// - 26) + 4 bytes, which is 2 below the cap. A 101 answer ends the header rather than being
// skipped.
TEST(HttpResponse, HeaderAndSkippedAnswersTogetherAreCapped) {
  struct Case {
    const char* name;
    std::string text;
    int outcome;
  } cases[] = {
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(HTTPRESPONSE_MAX_HEADER, 'x'),
       HTTPRESPONSE_HEADER_TOO_LARGE},
      {"endless interim answers",
       [] {
         std::string many;
         while (many.size() <= size_t(HTTPRESPONSE_MAX_HEADER)) many += "HTTP/1.1 100 Continue\r\n\r\n";
         return many;
       }(),
       HTTPRESPONSE_HEADER_TOO_LARGE},
      {"just under", "HTTP/1.1 200 OK\r\nX: " + std::string(HTTPRESPONSE_MAX_HEADER - 26, 'x') + "\r\n\r\n",
       HTTPRESPONSE_HEADER_COMPLETE},
      {"101 is final", "HTTP/1.1 101 Switching\r\n\r\n", HTTPRESPONSE_HEADER_COMPLETE},
  };
  for (const Case& c : cases) {
    Reader r;
    r.Feed(c.text, HTTPRESPONSE_READ_SIZE);
    EXPECT_EQ(r.headerOutcome, c.outcome) << c.name;
  }
}

// Content-Length may carry blanks and any case of name; 18 digits are taken, but 19 digits, junk,
// a sign or an empty value make the header unusable. When Transfer-Encoding ends in chunked, the
// length is not used though its value stays 9. 204, 304 and 101 have no body, even with a length.
TEST(HttpResponse, FramingLinesOfTheHeader) {
  struct Case {
    const char* header;
    int usable;
    int hasLength;
    int64_t length;
    int chunked;
    int noBody;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 1, 1, 5, 0, 0},
      {"HTTP/1.1 200 OK\r\ncontent-length:  123456789012345678  \r\n", 1, 1, 123456789012345678, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n", 0, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n", 0, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", 0, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n", 0, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n", 1, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: gzip, Chunked \r\n", 1, 0, 9, 1, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n", 1, 0, 0, 0, 0},
      {"HTTP/1.1 204 No Content\r\n", 1, 0, 0, 0, 1},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n", 1, 1, 10, 0, 1},
      {"HTTP/1.1 101 Switching\r\n", 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    Reader r;
    std::string text = std::string(c.header) + "\r\n";
    ASSERT_EQ(HttpResponse_SetHeader(&r.response, text.data(), int64_t(text.size())), 1) << c.header;
    ASSERT_EQ(HttpResponse_ParseStatus(&r.response), 1) << c.header;
    EXPECT_EQ(HttpResponse_ParseFraming(&r.response), c.usable) << c.header;
    if (!c.usable) continue;
    EXPECT_EQ(r.response.hasContentLength, c.hasLength) << c.header;
    EXPECT_EQ(r.response.contentLength, c.length) << c.header;
    EXPECT_EQ(r.response.chunked, c.chunked) << c.header;
    EXPECT_EQ(r.response.noBody, c.noBody) << c.header;
  }
  Reader r;
  // Text with no empty line after the last header line is refused.
  EXPECT_EQ(HttpResponse_SetHeader(&r.response, "HTTP/1.1 200 OK\r\nX: 1\r\n", 22), 0);
}

// ------------------------------------------------------------------------------------------------
// Body

TEST(HttpResponse, ChunkedBodiesDecodeTheSameWhereverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string chunks;
    std::string body;
  } cases[] = {
      {"plain", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"extensions, blanks and trailer", "a;x=1\r\n0123456789\r\nB \t\r\nhello world\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
       "0123456789hello world"},
      {"bare line ends", "3\nabc\n0\n\n", "abc"},
      {"leading zeros", "0003\r\nxyz\r\n000\r\n\r\n", "xyz"},
  };
  for (const Case& c : cases) {
    // Sizes are hex, so "a" is 10 and "B" is 11. They may have leading zeros, ';' extensions and
    // trailing blanks or tabs, and lines may end in a bare LF. Trailer lines after the zero chunk
    // are read and dropped, so surplus stays 0.
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks;
    for (size_t piece = 1; piece <= text.size(); piece++) {
      Reader r;
      r.Feed(text, piece);
      EXPECT_EQ(r.bodyOutcome, HTTPRESPONSE_BODY_TAKEN) << c.name << " " << piece;
      EXPECT_EQ(r.body, c.body) << c.name << " " << piece;
      EXPECT_TRUE(HttpResponse_BodyComplete(&r.response)) << c.name << " " << piece;
      EXPECT_EQ(r.response.surplus, 0) << c.name << " " << piece;
    }
  }
}

TEST(HttpResponse, MalformedChunkedBodiesAreRefused) {
  struct Case {
    const char* name;
    std::string chunks;
    std::string delivered;
  } cases[] = {
      {"bad size line", "zz\r\nWiki\r\n0\r\n\r\n", ""},
      {"size with junk", "4 x\r\nWiki\r\n0\r\n\r\n", ""},
      {"negative size", "-4\r\nWiki\r\n0\r\n\r\n", ""},
      {"chunk longer than its size", "2\r\nWiki\r\n0\r\n\r\n", "Wi"},
      {"size overflow", "ffffffffffffffffff\r\nx", ""},
      {"endless size line", std::string(5000, '0'), ""},
      {"endless trailer",
       "1\r\na\r\n0\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 400; i++) lines += "X-Trailer: " + std::string(200, 't') + "\r\n";
             return lines;
           }(),
       "a"},
  };
  for (const Case& c : cases) {
    Reader r;
    // In pieces of 7, the size-2 chunk delivers "Wi" before the following bytes fail as its line
    // end. The one-byte chunk before the trailer is delivered before the trailer's 400 lines of
    // 213 bytes are refused.
    r.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks, 7);
    EXPECT_EQ(r.bodyOutcome, HTTPRESPONSE_BODY_CHUNK_ERROR) << c.name;
    EXPECT_EQ(r.body, c.delivered) << c.name;
  }
}

// Bytes come in pieces of 4; a piece that would take the body past the cap is refused whole.
TEST(HttpResponse, BodiesEndAtTheirLengthAndStopAtTheCapOrARefusal) {
  struct Case {
    const char* name;
    std::string text;
    int64_t maxBody;
    bool refuse;
    int outcome;
    std::string body;
    int complete;
    int surplus;
  } cases[] = {
      {"length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, false, HTTPRESPONSE_BODY_TAKEN, "hello", 1,
       0},
      {"bytes past the length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 100, false,
       HTTPRESPONSE_BODY_TAKEN, "abc", 1, 1},
      {"bytes past the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nXY", 100,
       false, HTTPRESPONSE_BODY_TAKEN, "a", 1, 1},
      {"bytes after a 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\nabc", 100, false,
       HTTPRESPONSE_BODY_TAKEN, "", 1, 1},
      {"until the end of the stream", "HTTP/1.0 200 OK\r\n\r\nto the end", 100, false, HTTPRESPONSE_BODY_TAKEN,
       "to the end", 0, 0},
      {"at the cap", "HTTP/1.0 200 OK\r\n\r\n0123456789", 10, false, HTTPRESPONSE_BODY_TAKEN, "0123456789", 0, 0},
      {"over the cap", "HTTP/1.0 200 OK\r\n\r\n0123456789x", 10, false, HTTPRESPONSE_BODY_TOO_LARGE, "012345678", 0, 0},
      {"chunked over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89", 9,
       false, HTTPRESPONSE_BODY_TOO_LARGE, "012345678", 0, 0},
      {"refused", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, true, HTTPRESPONSE_BODY_REFUSED, "", 0, 0},
  };
  for (const Case& c : cases) {
    Reader r;
    r.maxBody = c.maxBody;
    r.refuse = c.refuse;
    // For "over the cap" the header is 19 bytes. The piece that ends it brings "0", the next two
    // bring 8 more, and "9x" would make 11 against a cap of 10, so it is refused whole. surplus is
    // a flag, not a count: three extra bytes give 1.
    r.Feed(c.text, 4);
    EXPECT_EQ(r.bodyOutcome, c.outcome) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(HttpResponse_BodyComplete(&r.response), c.complete) << c.name;
    EXPECT_EQ(r.response.surplus, c.surplus) << c.name;
  }
}

// After Reset the same response reads a new one, with total counting only its 2 bytes and chunked
// cleared. Reader's own fields are cleared by hand because Reset touches only the response.
TEST(HttpResponse, ResetClearsTheLastResponse) {
  Reader r;
  r.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", 100);
  ASSERT_EQ(r.body, "ab");
  HttpResponse_Reset(&r.response);
  r.body.clear();
  r.headerOutcome = 0;
  r.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 100);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.response.total, 2);
  EXPECT_EQ(r.response.chunked, 0);
  EXPECT_TRUE(HttpResponse_BodyComplete(&r.response));
}

// The inner scope ends the Reader so its destructor releases the response before the block count
// is read again.
TEST(HttpResponse, NothingIsLeftAllocated) {
  int64_t before = Memory_GetBlocksInUse();
  {
    Reader r;
    r.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 3);
  }
  EXPECT_EQ(Memory_GetBlocksInUse(), before);
}

}  // namespace
