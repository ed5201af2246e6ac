#include "BASE/piecepicker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/slicequ.h"
#include "corelib/random.h"
#include "tests/loopback.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

using Request = std::tuple<int32_t, int32_t, int32_t>;
constexpr int32_t kPiece = 32768;  // two slices of 16,384 per piece
constexpr int32_t kSlice = 16384;

// The swarm as the picker sees it: other connections' queues, availability counts, one slower
// connection whose requests a hand-off takes, cancelled pieces and a web seed's piece.
struct FakeSwarm {
  std::vector<SliceQueue*> busy;
  std::vector<uint8_t> counts;
  SliceQueue* slower = nullptr;
  int handOffCalls = 0;
  void* handOffRequester = nullptr;
  std::vector<int32_t> cancelled;
  int32_t webSeedPiece = -1;

  static FakeSwarm* Of(void* context) { return static_cast<FakeSwarm*>(context); }
  static void ForEachRequestQueue(void* context, void (*visit)(void*, SliceQueue*), void* arg) {
    for (SliceQueue* queue : Of(context)->busy)
      if (!SliceQueue_IsEmpty(queue)) visit(arg, queue);
  }
  static int CountAvailability(void* context, uint8_t* counts, int32_t pieceCount) {
    const std::vector<uint8_t>& mine = Of(context)->counts;
    for (int32_t i = 0; i < pieceCount; i++) counts[i] = i < int32_t(mine.size()) ? mine[i] : 0;
    return 1;
  }
  static int HandOff(void* context, void* requester, SliceQueue* queue, int32_t* lastIndex) {
    FakeSwarm* swarm = Of(context);
    swarm->handOffCalls++;
    swarm->handOffRequester = requester;
    if (!swarm->slower || SliceQueue_IsEmpty(swarm->slower)) return 0;
    Slice* slice = nullptr;
    for (int more = SliceQueue_First(swarm->slower, &slice); more; more = SliceQueue_Next(swarm->slower, &slice)) {
      int32_t begin, length;
      SliceQueue_Get(swarm->slower, slice, lastIndex, &begin, &length);
      SliceQueue_Add(queue, *lastIndex, begin, length);
    }
    return SliceQueue_Clear(swarm->slower);
  }
  static void CancelPiece(void* context, int32_t index) { Of(context)->cancelled.push_back(index); }
  static int WebSeedFetching(void* context, int32_t index) { return Of(context)->webSeedPiece == index; }
};

struct Pick {
  int result;
  int32_t index;
  int fromList;
  std::vector<Request> queued;
};

struct PiecePickerFixture : testing::Test {
  TempDir dir;
  LogCapture log;
  Content* content = nullptr;
  Random* random = nullptr;
  PiecePicker* picker = nullptr;
  FakeSwarm swarm;
  std::vector<SliceQueue*> queues;
  std::vector<Bitfield*> fields;
  int requester = 0;  // its address stands for the asking connection

  void Load(int32_t pieces, PickerSwarm callbacks = Callbacks()) {
    std::string info = "d6:lengthi" + std::to_string(int64_t(pieces) * kPiece) + "e4:name" + Str("f.bin") +
                       "12:piece lengthi" + std::to_string(kPiece) + "e6:pieces" +
                       Str(std::string(size_t(pieces) * 20, 'h')) + "e";
    std::string path = dir / "t.torrent";
    WriteWholeFile(path, "d4:info" + info + "e");
    Content_Create(&content);
    Content_SetSource(content, SOURCE_FILE, path.c_str());
    ASSERT_EQ(Content_Load(content), 1);
    ASSERT_EQ(Content_SetSliceSize(content, kSlice), 1);
    Random_Create(&random);
    PiecePicker_Create(&picker);
    callbacks.context = &swarm;
    callbacks.content = content;
    callbacks.random = random;
    PiecePicker_SetParent(picker, &callbacks);
    PiecePicker_SetVerbose(picker, 1);
  }
  static PickerSwarm Callbacks() {
    return PickerSwarm{nullptr,
                       nullptr,
                       nullptr,
                       FakeSwarm::ForEachRequestQueue,
                       FakeSwarm::CountAvailability,
                       FakeSwarm::HandOff,
                       FakeSwarm::CancelPiece,
                       FakeSwarm::WebSeedFetching};
  }
  void TearDown() override {
    PiecePicker_Destroy(&picker);
    for (SliceQueue*& queue : queues) {
      SliceQueue_Clear(queue);
      SliceQueue_Destroy(&queue);
    }
    for (Bitfield*& field : fields) Bitfield_Destroy(&field);
    Random_Destroy(&random);
    Content_Destroy(&content);
  }

  SliceQueue* Queue(std::vector<int32_t> pieces = {}) {
    SliceQueue* queue = nullptr;
    SliceQueue_Create(&queue);
    SliceQueue_SetParent(queue, content);
    for (int32_t piece : pieces) SliceQueue_AddPiece(queue, piece);
    queues.push_back(queue);
    return queue;
  }
  Bitfield* Pieces(std::vector<int32_t> set) {
    Bitfield* field = nullptr;
    Bitfield_Create(&field);
    Bitfield_SetSize(field, Content_GetPieceCount(content));
    for (int32_t piece : set) Bitfield_Set(field, piece);
    fields.push_back(field);
    return field;
  }
  Bitfield* AllPieces() {
    Bitfield* field = Pieces({});
    Bitfield_SetAll(field);
    return field;
  }
  void Have(std::vector<int32_t> set) {
    for (int32_t piece : set) Bitfield_Set(Content_GetHave(content), piece);
  }

  static std::vector<Request> Listed(SliceQueue* queue) {
    std::vector<Request> listed;
    Slice* slice = nullptr;
    for (int more = SliceQueue_First(queue, &slice); more; more = SliceQueue_Next(queue, &slice)) {
      int32_t index, begin, length;
      SliceQueue_Get(queue, slice, &index, &begin, &length);
      listed.emplace_back(index, begin, length);
    }
    return listed;
  }
  // One choice into a fresh queue of the requester's own.
  Pick Choose(Bitfield* pieces, int partialAllowed = 1, int handOffAllowed = 1) {
    SliceQueue* queue = Queue();
    Pick pick{0, -1, -1, {}};
    pick.result = PiecePicker_Choose(picker, &requester, pieces, partialAllowed, handOffAllowed, queue, &pick.index,
                                     &pick.fromList);
    pick.queued = Listed(queue);
    return pick;
  }
  std::string LastLog() {
    char text[PICKER_LOG_SIZE];
    PiecePicker_GetLastLog(picker, text, sizeof text);
    return text;
  }
};

std::vector<Request> WholePiece(int32_t piece) { return {{piece, 0, kSlice}, {piece, kSlice, kSlice}}; }

TEST(PiecePickerNames, ModesAreNamedAndOthersUnknown) {
  const char* names[] = {"Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"};
  for (int mode = 0; mode < 6; mode++) EXPECT_STREQ(PiecePicker_GetModeName(mode), names[mode]);
  EXPECT_STREQ(PiecePicker_GetModeName(-1), "Unknown");
  EXPECT_STREQ(PiecePicker_GetModeName(6), "Unknown");
}

TEST_F(PiecePickerFixture, OrderModesPickTheirPieceAndQueueAllOfItsSlices) {
  struct Case {
    int mode;
    int32_t start;
    std::vector<int32_t> have, peer;  // peer empty: it has every piece
    int32_t expected;
    const char* line;
  } cases[] = {
      {PICKER_SEQUENTIAL, 7, {7, 8, 9}, {}, 0, "Filling request queue sequentially (0)"},  // wraps to the start
      {PICKER_SEQUENTIAL, 3, {}, {}, 3, "Filling request queue sequentially (3)"},
      {PICKER_SEQUENTIAL, 4, {}, {1, 6}, 6, "Filling request queue sequentially (6)"},
      {PICKER_SEQUENTIAL, 99, {}, {2, 9}, 9, "Filling request queue sequentially (9)"},  // start held at the last
      {PICKER_SEQUENTIAL, -4, {0}, {}, 1, "Filling request queue sequentially (1)"},
      {PICKER_SEQUENTIAL_RANGED, 7, {7, 8, 9}, {}, 0, "Filling request queue sequentially (0)"},
      {PICKER_BACKWARD, 0, {9}, {1, 2, 8, 9}, 8, "Filling request queue backward (8)"},
      {PICKER_BACKWARD, 0, {}, {0}, 0, "Filling request queue backward (0)"},
  };
  Load(10);
  for (const Case& c : cases) {
    Bitfield_ClearAll(Content_GetHave(content));
    Have(c.have);
    PiecePicker_SetMode(picker, c.mode);
    PiecePicker_SetSequentialStart(picker, c.start);
    Pick pick = Choose(c.peer.empty() ? AllPieces() : Pieces(c.peer));
    SCOPED_TRACE(c.line);
    EXPECT_EQ(pick.result, 1);
    EXPECT_EQ(pick.index, c.expected);
    EXPECT_EQ(pick.fromList, 0);
    EXPECT_EQ(pick.queued, WholePiece(c.expected));
    EXPECT_TRUE(log.Has(c.line));
    EXPECT_EQ(LastLog(), "Building full request off index (" + std::to_string(c.expected) + ")");
  }
}

TEST_F(PiecePickerFixture, RandomDrawsOnceFromTheSwarmGeneratorPerChoice) {
  Load(20);
  PiecePicker_SetMode(picker, PICKER_RANDOM);
  Random* twin = nullptr;
  Random_Create(&twin);
  // Every piece a candidate: the draw modulo the piece count.
  for (int i = 0; i < 10; i++) EXPECT_EQ(Choose(nullptr).index, int32_t(Random_Next(twin) % 20));
  // Some pieces: the draw picks among the candidates in ascending order.
  const std::vector<int32_t> candidates = {2, 5, 11, 13, 19};
  Bitfield* peer = Pieces({2, 5, 11, 13, 17, 19});
  Have({17});
  std::set<int32_t> seen;
  for (int i = 0; i < 40; i++) {
    Pick pick = Choose(peer);
    EXPECT_EQ(pick.index, candidates[Random_Next(twin) % candidates.size()]);
    seen.insert(pick.index);
  }
  EXPECT_EQ(seen.size(), candidates.size());
  Random_Destroy(&twin);
}

TEST_F(PiecePickerFixture, ScarcityTakesARarestHeldPieceWithTiesBrokenAtRandom) {
  struct Case {
    std::vector<uint8_t> counts;
    std::vector<int32_t> have;
    std::set<int32_t> expected;
    const char* line;
  } cases[] = {
      {{3, 1, 1, 2}, {}, {1, 2}, "Frequency [2 min hits] [start at 1] [1 to 3] selected ["},
      {{0, 4, 2, 2, 9}, {2}, {3}, "Frequency [1 min hits] [start at 3] [2 to 4] selected [3 (2)]"},
      {{250, 250, 250, 250}, {}, {0, 1, 2, 3}, "Frequency [4 min hits] [start at 0] [250 to 250] selected ["},
      // Nobody holds a candidate: still the first one.
      {{0, 0, 0, 0}, {0}, {1}, "Frequency [0 min hits] [start at 0] [250 to 0] selected [1 (0)]"},
  };
  Load(5);
  PiecePicker_SetMode(picker, PICKER_SCARCITY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    swarm.counts = c.counts;
    Bitfield_ClearAll(Content_GetHave(content));
    Have(c.have);
    Bitfield* peer = Pieces({0, 1, 2, 3});
    std::set<int32_t> reached;
    for (uint32_t seed = 1; seed <= 32; seed++) {
      Random_Seed(random, seed);
      Pick pick = Choose(peer);
      EXPECT_EQ(pick.result, 1);
      EXPECT_EQ(pick.queued, WholePiece(pick.index));
      reached.insert(pick.index);
    }
    EXPECT_EQ(reached, c.expected);
    EXPECT_TRUE(log.Has("Filling request queue based on scarcity"));
    EXPECT_TRUE(log.Has(c.line));
  }
}

TEST_F(PiecePickerFixture, PiecesFetchedVerifyingHeldOrUnwantedAreNeverChosen) {
  Load(8);
  PiecePicker_SetMode(picker, PICKER_SEQUENTIAL);
  swarm.busy = {Queue({0}), Queue(), Queue({2, 6})};
  PiecePicker_SetVerifying(picker, 1, 1);
  Have({3});
  Bitfield_Clear(Content_GetWanted(content), 4);
  Bitfield* peer = AllPieces();
  EXPECT_EQ(Choose(peer).index, 5);
  EXPECT_TRUE(log.Has("Choose next (2 or 1:1/1/0) [1:8]"));
  Bitfield_Clear(Content_GetWanted(content), 5);
  EXPECT_EQ(Choose(peer).index, 7);
  Bitfield_Clear(Content_GetWanted(content), 7);
  // Nothing left: no hand-off unless allowed, and then only once nothing is left.
  EXPECT_EQ(swarm.handOffCalls, 0);
  EXPECT_EQ(Choose(peer, 1, 0).result, 0);
  EXPECT_EQ(swarm.handOffCalls, 0);
  EXPECT_EQ(Choose(peer).result, 0);
  EXPECT_EQ(swarm.handOffCalls, 1);
  EXPECT_EQ(LastLog(), "Evaluating handoff");
  // The check is over and the piece failed: it is a candidate again.
  PiecePicker_SetVerifying(picker, 1, 0);
  EXPECT_EQ(Choose(peer).index, 1);
  EXPECT_EQ(PiecePicker_SetVerifying(picker, 8, 1), 0);
  EXPECT_EQ(PiecePicker_SetVerifying(picker, -1, 1), 0);
}

TEST_F(PiecePickerFixture, HandOffTakesTheSlowerRequestsAndDropsThatPieceFromThePartialList) {
  Load(4);
  Have({0, 1});
  swarm.slower = Queue({2, 3});
  swarm.busy = {swarm.slower};
  SliceQueue* closed = Queue();
  SliceQueue_Add(closed, 3, kSlice, kSlice);
  PiecePicker_QueuePartial(picker, closed);
  // A web seed-like request: partial list not used, pieces 2 and 3 busy at the slower connection.
  Pick pick = Choose(nullptr, 0, 1);
  EXPECT_EQ(pick.result, 1);
  EXPECT_EQ(pick.index, 3);
  EXPECT_EQ(pick.fromList, 1);
  EXPECT_EQ(swarm.handOffRequester, &requester);
  EXPECT_EQ(pick.queued,
            (std::vector<Request>{{2, 0, kSlice}, {2, kSlice, kSlice}, {3, 0, kSlice}, {3, kSlice, kSlice}}));
  EXPECT_EQ(PiecePicker_PartialCount(picker), 0);
  EXPECT_TRUE(log.Has("Evaluating handoff"));
  // Nobody left to take from.
  Have({2, 3});
  EXPECT_EQ(Choose(nullptr, 0, 1).result, 0);
  EXPECT_EQ(swarm.handOffCalls, 2);
}

TEST_F(PiecePickerFixture, HandedBackSlicesGoToTheNextPeerThatHasThem) {
  Load(8);
  SliceQueue* closed = Queue({3});
  SliceQueue_Add(closed, 5, kSlice, kSlice);
  ASSERT_EQ(PiecePicker_QueuePartial(picker, closed), 1);
  EXPECT_TRUE(SliceQueue_IsEmpty(closed));
  EXPECT_EQ(PiecePicker_PartialCount(picker), 3);
  EXPECT_TRUE(log.Has("Queuing partial request [5:16384:16384]"));
  EXPECT_TRUE(log.Has("Queue contains 3 members (2 unique pieces) (48k of 64k)"));
  // This peer lacks piece 3: the run is skipped and piece 5's slice taken.
  Pick pick = Choose(Pieces({0, 1, 5}));
  EXPECT_EQ(pick.result, 1);
  EXPECT_EQ(pick.index, 5);
  EXPECT_EQ(pick.fromList, 1);
  EXPECT_EQ(pick.queued, (std::vector<Request>{{5, kSlice, kSlice}}));
  EXPECT_TRUE(log.Has("Filling request queue from Partial list"));
  EXPECT_TRUE(log.Has("Piece from Partial list not available from peer [3]"));
  EXPECT_TRUE(log.Has("Continuing Partial request [5:16384:16384]"));
  // Not before any new piece for a peer that may not take from the list.
  EXPECT_EQ(Choose(Pieces({0, 3}), 0, 0).index, 0);
  // The next peer holding piece 3 gets both of its slices.
  pick = Choose(Pieces({0, 3}));
  EXPECT_EQ(pick.index, 3);
  EXPECT_EQ(pick.fromList, 1);
  EXPECT_EQ(pick.queued, WholePiece(3));
  EXPECT_EQ(PiecePicker_PartialCount(picker), 0);
}

TEST_F(PiecePickerFixture, APieceChosenOrRemovedLeavesThePartialList) {
  Load(8);
  PiecePicker_QueuePartial(picker, Queue({2, 4, 6}));
  ASSERT_EQ(PiecePicker_PartialCount(picker), 6);
  PiecePicker_RemovePartial(picker, 4);
  EXPECT_TRUE(log.Has("Removing partial request [4:0:16384]"));
  EXPECT_TRUE(log.Has("Removing partial request [4:16384:16384]"));
  EXPECT_EQ(PiecePicker_PartialCount(picker), 4);
  PiecePicker_RemovePartial(picker, 7);
  EXPECT_EQ(PiecePicker_PartialCount(picker), 4);
  // A web seed (no partial list) starting at piece 2 fetches it whole; its partial slices go.
  PiecePicker_SetSequentialStart(picker, 2);
  Pick pick = Choose(nullptr, 0, 0);
  EXPECT_EQ(pick.index, 2);
  EXPECT_EQ(pick.fromList, 0);
  EXPECT_EQ(PiecePicker_PartialCount(picker), 2);
  EXPECT_EQ(Choose(Pieces({6})).index, 6);
  EXPECT_EQ(PiecePicker_PartialCount(picker), 0);
}

TEST_F(PiecePickerFixture, PriorityPiecesComeBeforeThePartialList) {
  Load(10);
  Have({1});
  PiecePicker_QueuePartial(picker, Queue({4}));
  ASSERT_EQ(PiecePicker_SetPriority(picker, 7), 1);
  EXPECT_TRUE(log.Has("Priority set for piece 7 (1 other pieces ahead in queue)"));
  EXPECT_EQ(swarm.cancelled, std::vector<int32_t>{7});
  EXPECT_EQ(PiecePicker_SetPriority(picker, 7), 1);
  EXPECT_EQ(LastLog(), "Piece 7 already in list - skipping priority");
  EXPECT_EQ(PiecePicker_SetPriority(picker, 1), 1);
  EXPECT_EQ(LastLog(), "Piece 1 already available - skipping priority");
  swarm.webSeedPiece = 8;
  EXPECT_EQ(PiecePicker_SetPriority(picker, 8), 1);
  EXPECT_EQ(LastLog(), "Piece 8 already in progress (web) - skipping priority");
  EXPECT_EQ(swarm.cancelled, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(PiecePicker_SetPriority(picker, 10), 0);

  Pick pick = Choose(AllPieces());
  EXPECT_EQ(pick.index, 7);
  EXPECT_EQ(pick.fromList, 1);
  EXPECT_EQ(pick.queued, WholePiece(7));
  EXPECT_TRUE(log.Has("Continuing Priority request [7:16384:16384]"));
  EXPECT_EQ(Choose(AllPieces()).index, 4);
  // Switched off, the next priority request empties the list instead.
  PiecePicker_SetPriority(picker, 9);
  PiecePicker_SetPriorityEnabled(picker, 0);
  EXPECT_EQ(PiecePicker_SetPriority(picker, 3), 1);
  PiecePicker_SetPriorityEnabled(picker, 1);
  pick = Choose(AllPieces());
  EXPECT_EQ(pick.index, 0);
  EXPECT_EQ(pick.fromList, 0);
}

TEST_F(PiecePickerFixture, UnknownModeOrMismatchedPeerPiecesChooseNothing) {
  Load(4);
  PiecePicker_SetMode(picker, PICKER_SCISSOR);
  Pick pick = Choose(AllPieces());
  EXPECT_EQ(pick.result, 0);
  EXPECT_TRUE(pick.queued.empty());
  EXPECT_EQ(LastLog(), "Unknown piece order mode (4)");
  EXPECT_EQ(swarm.handOffCalls, 0);

  PiecePicker_SetMode(picker, PICKER_SEQUENTIAL);
  Bitfield* wrong = Pieces({});
  Bitfield_SetSize(wrong, 5);
  Bitfield_SetAll(wrong);
  EXPECT_EQ(Choose(wrong).result, 0);
  EXPECT_EQ(Choose(AllPieces()).result, 1);
}

TEST_F(PiecePickerFixture, MissingCallbacksMeanAnEmptySwarm) {
  Load(4, PickerSwarm{});
  PiecePicker_SetMode(picker, PICKER_SCARCITY);
  Have({0});
  // No counts: every candidate held by nobody, so the first.
  EXPECT_EQ(Choose(AllPieces()).index, 1);
  Have({1, 2, 3});
  EXPECT_EQ(Choose(AllPieces()).result, 0);
  EXPECT_EQ(LastLog(), "Evaluating handoff");
  Bitfield_ClearAll(Content_GetHave(content));
  EXPECT_EQ(PiecePicker_SetPriority(picker, 2), 1);
  EXPECT_EQ(Choose(AllPieces()).index, 2);
}

}  // namespace
