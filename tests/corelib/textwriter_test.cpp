#include "corelib/textwriter.h"

#include <gtest/gtest.h>

namespace {

TEST(TextWriter, PiecesThatDoNotFitWholeAreLeftOutAndEndTheWriting) {
  char out[8] = "garbage";
  TextWriter w = TextWriter_Start(out, sizeof out);
  EXPECT_STREQ(out, "");
  TextWriter_PutText(&w, "ab");
  TextWriter_PutChar(&w, '/');
  TextWriter_PutEscaped(&w, 0xE9);
  EXPECT_STREQ(out, "ab/%E9");
  EXPECT_FALSE(w.cut);
  TextWriter_PutEscaped(&w, ' ');  // needs 3, 1 left
  EXPECT_TRUE(w.cut);
  TextWriter_PutChar(&w, 'x');  // would fit, but the writing has ended
  EXPECT_STREQ(out, "ab/%E9");
  EXPECT_EQ(w.length, 6);
}

TEST(TextWriter, NoRoomStartsCut) {
  char out[1] = {'q'};
  TextWriter none = TextWriter_Start(out, 0);
  EXPECT_TRUE(none.cut);
  EXPECT_EQ(out[0], 'q');
  TextWriter one = TextWriter_Start(out, 1);
  EXPECT_FALSE(one.cut);
  TextWriter_PutChar(&one, 'a');
  EXPECT_TRUE(one.cut);
  EXPECT_EQ(out[0], 0);
}

}  // namespace
