#include "BASE/slicequ.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BASE/content.h"
#include "tests/loopback.h"
#include "tests/testutil.h"

namespace {

using Request = std::tuple<int32_t, int32_t, int32_t>;

std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// A loaded single-file torrent of the given geometry and a queue whose parent it is.
struct SliceQueueFixture : testing::Test {
  TempDir dir;
  Content* content = nullptr;
  SliceQueue* queue = nullptr;

  void Load(int64_t totalSize, int32_t pieceLength, int32_t sliceSize = 16384) {
    int64_t pieces = (totalSize + pieceLength - 1) / pieceLength;
    std::string info = "d6:lengthi" + std::to_string(totalSize) + "e4:name" + Str("f.bin") + "12:piece lengthi" +
                       std::to_string(pieceLength) + "e6:pieces" + Str(std::string(size_t(pieces) * 20, 'h')) + "e";
    std::string path = dir / "t.torrent";
    WriteWholeFile(path, "d4:info" + info + "e");
    Content_Create(&content);
    Content_SetSource(content, SOURCE_FILE, path.c_str());
    ASSERT_EQ(Content_Load(content), 1);
    ASSERT_EQ(Content_SetSliceSize(content, sliceSize), 1);
    SliceQueue_Create(&queue);
    SliceQueue_SetParent(queue, content);
  }
  void TearDown() override {
    SliceQueue_Destroy(&queue);
    Content_Destroy(&content);
  }

  std::vector<Request> Listed() {
    std::vector<Request> listed;
    Slice* slice = nullptr;
    for (int more = SliceQueue_First(queue, &slice); more; more = SliceQueue_Next(queue, &slice)) {
      int32_t index, begin, length;
      SliceQueue_Get(queue, slice, &index, &begin, &length);
      listed.emplace_back(index, begin, length);
    }
    return listed;
  }
  Slice* Found(int32_t index, int32_t begin, int32_t length) {
    Slice* slice = nullptr;
    SliceQueue_Find(queue, index, begin, length, &slice);
    return slice;
  }
};

TEST_F(SliceQueueFixture, PiecesAreCutIntoSlicesThatNeverCrossThem) {
  // Pieces of 40,000 bytes; the last one holds 7,000.
  Load(2 * 40000 + 7000, 40000);
  EXPECT_EQ(SliceQueue_SlicesInPiece(queue, 0), 3);
  EXPECT_EQ(SliceQueue_SlicesInPiece(queue, 2), 1);
  EXPECT_EQ(SliceQueue_SlicesInPiece(queue, 3), 0);
  EXPECT_EQ(SliceQueue_SlicesInPiece(queue, -1), 0);
  ASSERT_EQ(SliceQueue_AddPiece(queue, 0), 1);
  ASSERT_EQ(SliceQueue_AddPiece(queue, 2), 1);
  EXPECT_EQ(Listed(), (std::vector<Request>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 7232}, {2, 0, 7000}}));
  EXPECT_EQ(SliceQueue_TotalBytes(queue), 47000);
  EXPECT_EQ(SliceQueue_CountPieces(queue), 2);
  EXPECT_EQ(SliceQueue_AddPiece(queue, 3), 0);
  EXPECT_EQ(SliceQueue_AddPiece(queue, -1), 0);
  EXPECT_EQ(SliceQueue_Count(queue), 4);
}

TEST_F(SliceQueueFixture, APieceOfWholeSlicesHasNoShortTail) {
  Load(2 * 32768, 32768);
  EXPECT_EQ(SliceQueue_SlicesInPiece(queue, 1), 2);
  SliceQueue_AddPiece(queue, 1);
  EXPECT_EQ(Listed(), (std::vector<Request>{{1, 0, 16384}, {1, 16384, 16384}}));
}

TEST_F(SliceQueueFixture, RequestsAreValidOnlyInsideTheirPiece) {
  Load(3 * 262144 + 1000, 262144);
  struct Case {
    int64_t index, begin, length;
    int valid;
  } cases[] = {
      {0, 0, 16384, 1},
      {0, 0, 131072, 1},
      {0, 262144 - 16384, 16384, 1},
      {3, 0, 1000, 1},
      {3, 999, 1, 1},
      {0, 0, 131073, 0},                 // above the largest block
      {0, 0, 0, 0},                      // empty
      {0, 0, -5, 0},
      {0, -1, 16384, 0},                 // negative begin
      {0, 262144 - 16383, 16384, 0},     // one byte past the piece
      {3, 0, 1001, 0},                   // past the short last piece
      {4, 0, 16384, 0},                  // index equal to the piece count
      {-1, 0, 16384, 0},
      {0, 0x7FFFFFFF, 0x7FFFFFFF, 0},    // sums beyond 32 bits
      {0x100000000LL, 0, 16384, 0},      // index beyond 32 bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(SliceQueue_IsValidRequest(queue, c.index, c.begin, c.length), c.valid)
        << c.index << ":" << c.begin << ":" << c.length;
}

TEST_F(SliceQueueFixture, DuplicatesAreRefusedAndPartlyQueuedPiecesAreCompleted) {
  Load(4 * 65536, 65536);
  LogCapture log;
  ASSERT_EQ(SliceQueue_Add(queue, 3, 0, 16384), 1);
  EXPECT_EQ(SliceQueue_Add(queue, 3, 0, 16384), 0);
  EXPECT_TRUE(log.Has("Duplicate request made [3:0:16384]"));
  // Same place, another length: a different request.
  EXPECT_EQ(SliceQueue_Add(queue, 3, 0, 8192), 1);
  EXPECT_EQ(SliceQueue_Remove(queue, 3, 0, 8192), 1);

  SliceQueue_Add(queue, 1, 32768, 16384);
  SliceQueue_AddPiece(queue, 3);
  SliceQueue_AddPiece(queue, 1);
  EXPECT_EQ(Listed(), (std::vector<Request>{{3, 0, 16384},
                                            {3, 16384, 16384},
                                            {3, 32768, 16384},
                                            {3, 49152, 16384},
                                            {1, 0, 16384},
                                            {1, 16384, 16384},
                                            {1, 32768, 16384},
                                            {1, 49152, 16384}}));
  EXPECT_EQ(SliceQueue_CountPieces(queue), 2);
}

TEST_F(SliceQueueFixture, APiecesSlicesStayTogetherInOrderOfBeginWhateverTheOrderOfAdding) {
  Load(4 * 65536, 65536);
  SliceQueue_Add(queue, 2, 32768, 16384);
  SliceQueue_Add(queue, 0, 0, 16384);
  SliceQueue_Add(queue, 2, 0, 16384);  // before the first slice of its piece, not at the end
  SliceQueue_Add(queue, 2, 49152, 16384);
  SliceQueue_Add(queue, 2, 16384, 16384);
  SliceQueue_Add(queue, 0, 16384, 16384);
  EXPECT_EQ(Listed(), (std::vector<Request>{{2, 0, 16384},
                                            {2, 16384, 16384},
                                            {2, 32768, 16384},
                                            {2, 49152, 16384},
                                            {0, 0, 16384},
                                            {0, 16384, 16384}}));
  EXPECT_EQ(SliceQueue_CountPieces(queue), 2);
  std::vector<int32_t> runs;
  SliceQueue_ForEachPiece(
      queue, [](void* arg, int32_t index) { static_cast<std::vector<int32_t>*>(arg)->push_back(index); }, &runs);
  EXPECT_EQ(runs, (std::vector<int32_t>{2, 0}));
  int32_t head = -1;
  ASSERT_EQ(SliceQueue_HeadPiece(queue, &head), 1);
  EXPECT_EQ(head, 2);
}

TEST_F(SliceQueueFixture, SentFlagsAreCountedAndSurviveOnlyTheirSlice) {
  Load(4 * 65536, 65536);
  SliceQueue_AddPiece(queue, 0);
  Slice* first = Found(0, 0, 16384);
  Slice* third = Found(0, 32768, 16384);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(third, nullptr);
  SliceQueue_SetSent(queue, first, 1);
  SliceQueue_SetSent(queue, first, 1);
  SliceQueue_SetSent(queue, third, 1);
  EXPECT_EQ(SliceQueue_SentCount(queue), 2);
  EXPECT_EQ(SliceQueue_IsSent(queue, first), 1);
  EXPECT_EQ(SliceQueue_IsSent(queue, Found(0, 16384, 16384)), 0);
  // The unsent ones, in order: the second and the fourth.
  Slice* unsent = nullptr;
  ASSERT_EQ(SliceQueue_NextUnsent(queue, &unsent), 1);
  EXPECT_EQ(unsent, Found(0, 16384, 16384));
  ASSERT_EQ(SliceQueue_NextUnsent(queue, &unsent), 1);
  EXPECT_EQ(unsent, Found(0, 49152, 16384));
  EXPECT_EQ(SliceQueue_NextUnsent(queue, &unsent), 0);
  EXPECT_EQ(unsent, nullptr);

  // Removing a sent slice lowers the sent count with the count.
  ASSERT_EQ(SliceQueue_RemoveNode(queue, third), 1);
  EXPECT_EQ(SliceQueue_Count(queue), 3);
  EXPECT_EQ(SliceQueue_SentCount(queue), 1);
  EXPECT_EQ(SliceQueue_TotalBytes(queue), 3 * 16384);

  SliceQueue_SetSent(queue, Found(0, 16384, 16384), 1);
  ASSERT_EQ(SliceQueue_ResetSent(queue), 1);
  EXPECT_EQ(SliceQueue_SentCount(queue), 0);
  EXPECT_EQ(SliceQueue_IsSent(queue, first), 0);
  SliceQueue_SetSent(queue, first, 0);
  EXPECT_EQ(SliceQueue_SentCount(queue), 0);
}

TEST_F(SliceQueueFixture, RemovalsAndLookupsAnswerForAbsentSlices) {
  Load(4 * 65536, 65536);
  Slice* slice = nullptr;
  int32_t head = 7;
  EXPECT_EQ(SliceQueue_IsEmpty(queue), 1);
  EXPECT_EQ(SliceQueue_First(queue, &slice), 0);
  EXPECT_EQ(SliceQueue_HeadPiece(queue, &head), 0);
  EXPECT_EQ(SliceQueue_ContainsPiece(queue, 0), 0);
  EXPECT_EQ(SliceQueue_CountPieces(queue), 0);
  EXPECT_EQ(SliceQueue_Remove(queue, 0, 0, 16384), 0);

  SliceQueue_AddPiece(queue, 1);
  SliceQueue_AddPiece(queue, 2);
  EXPECT_EQ(SliceQueue_Remove(queue, 1, 0, 8192), 0);
  EXPECT_EQ(SliceQueue_Find(queue, 1, 0, 8192, &slice), 0);
  EXPECT_EQ(slice, nullptr);
  ASSERT_EQ(SliceQueue_FindPiece(queue, 2, &slice), 1);
  int32_t index, begin, length;
  SliceQueue_Get(queue, slice, &index, &begin, &length);
  EXPECT_EQ(Request(index, begin, length), Request(2, 0, 16384));
  EXPECT_EQ(SliceQueue_ContainsPiece(queue, 2), 1);
  EXPECT_EQ(SliceQueue_ContainsPiece(queue, 3), 0);

  // A slice of another queue is not removed from this one.
  SliceQueue* other = nullptr;
  SliceQueue_Create(&other);
  SliceQueue_Add(other, 2, 0, 16384);
  Slice* foreign = nullptr;
  SliceQueue_First(other, &foreign);
  EXPECT_EQ(SliceQueue_RemoveNode(queue, foreign), 0);
  EXPECT_EQ(SliceQueue_Count(queue), 8);
  SliceQueue_Destroy(&other);

  ASSERT_EQ(SliceQueue_Remove(queue, 1, 0, 16384), 1);
  ASSERT_EQ(SliceQueue_HeadPiece(queue, &head), 1);
  EXPECT_EQ(head, 1);
  ASSERT_EQ(SliceQueue_Clear(queue), 1);
  EXPECT_EQ(SliceQueue_IsEmpty(queue), 1);
  EXPECT_EQ(SliceQueue_Count(queue), 0);
  EXPECT_EQ(SliceQueue_TotalBytes(queue), 0);
  // Slices freed by a clear are reused.
  SliceQueue_AddPiece(queue, 3);
  EXPECT_EQ(SliceQueue_Count(queue), 4);
}

TEST_F(SliceQueueFixture, DestroyingAQueueThatStillHoldsSlicesSaysSo) {
  Load(4 * 65536, 65536);
  SliceQueue_AddPiece(queue, 0);
  LogCapture log;
  SliceQueue_Destroy(&queue);
  EXPECT_EQ(queue, nullptr);
  EXPECT_TRUE(log.Has("Member list count not empty (4)"));
}

TEST_F(SliceQueueFixture, ConcurrentRequestersKeepTheCountsConsistent) {
  Load(64 * 65536, 65536);
  auto work = [this](int32_t first) {
    for (int32_t round = 0; round < 20; round++)
      for (int32_t piece = first; piece < 64; piece += 2) {
        SliceQueue_AddPiece(queue, piece);
        SliceQueue_Remove(queue, piece, 16384, 16384);
      }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  // Each piece ends without its second slice.
  EXPECT_EQ(SliceQueue_Count(queue), 64 * 3);
  EXPECT_EQ(SliceQueue_CountPieces(queue), 64);
  EXPECT_EQ(SliceQueue_TotalBytes(queue), 64 * (65536 - 16384));
}

}  // namespace
