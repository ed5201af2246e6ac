/*
 * Google Test cases drive the BitPeer connection code end to end against scripted remote peers
 * over loopback, using helpers from the fixture header (Torrent, ScriptedPeer, Connection,
 * Incoming, Msg, Standard, Munge). Each outgoing test has a Connection contact a ScriptedPeer that
 * plays a fixed byte script. The test turns the connection until a phase, a predicate or a close.
 * It then checks the failure text, the bytes the peer received and the state read back through
 * BitPeer getters. Incoming tests instead feed bytes into an accepted link and let
 * BitPeer_Identify pick the torrent and handshake type before handing the connection off.
 */
#include "BASE/bitpeer.h"

#include <gtest/gtest.h>

#include "tests/BASE/bitpeer_fixture.h"

namespace {

// BitPeer_NextConnectType walks the mask from 0 and returns 0 when done, so each case's list is
// the full retry order: PE, then Normal, then Munge, then PlainText, skipping types absent from
// the mask.
TEST(BitPeerOrder, OutgoingTypesRunPeNormalMungeThenPlainText) {
  struct Case {
    int mask, closed;
    std::vector<int> order;
  } cases[] = {
      {BITPEER_NORMAL | BITPEER_MUNGE, 0, {BITPEER_NORMAL, BITPEER_MUNGE}},
      {BITPEER_NORMAL | BITPEER_MUNGE | BITPEER_PE, 0, {BITPEER_PE, BITPEER_NORMAL, BITPEER_MUNGE}},
      {BITPEER_ALL_TYPES, 0, {BITPEER_PE, BITPEER_NORMAL, BITPEER_MUNGE, BITPEER_PLAINTEXT}},
      {BITPEER_MUNGE, 0, {BITPEER_MUNGE}},
      {BITPEER_ALL_TYPES, 1, {BITPEER_PE}},
      {BITPEER_NORMAL | BITPEER_MUNGE, 1, {}},
  };
  // With closed set only PE survives, so a mask without PE yields an empty order, as the last case
  // shows.
  for (const Case& c : cases) {
    std::vector<int> order;
    for (int type = BitPeer_NextConnectType(0, c.mask, c.closed); type;
         type = BitPeer_NextConnectType(type, c.mask, c.closed))
      order.push_back(type);
    EXPECT_EQ(order, c.order) << "mask " << c.mask << " closed " << c.closed;
  }
  // The text follows a fixed order (Normal/PE/Munge) whatever order the bits are ORed in, and the
  // full mask collapses to "All".
  char text[64];
  BitPeer_TypeText(BITPEER_MUNGE | BITPEER_NORMAL | BITPEER_PE, text, sizeof text);
  EXPECT_STREQ(text, "Normal/PE/Munge");
  BitPeer_TypeText(BITPEER_ALL_TYPES, text, sizeof text);
  EXPECT_STREQ(text, "All");
}

// A failed piece that several connections wrote blocks of cannot be blamed on any one of them: an
// honest peer whose blocks shared pieces with a liar's is never blocked for it.
TEST(BitPeerVerdicts, OnlyCorruptPiecesWrittenAloneCountTowardsBlocking) {
  // Five checked pieces with the fourth argument 0 leave the peer unblocked; one with it set to 1
  // still does not block, and the second one does.
  BitPeer* peer = nullptr;
  BitPeer_Create(&peer);
  for (int32_t piece = 0; piece < 5; piece++) BitPeer_PieceChecked(peer, piece, 0, 0, 16384);
  EXPECT_EQ(BitPeer_IsBlocked(peer), 0);
  BitPeer_PieceChecked(peer, 5, 0, 1, 16384);
  EXPECT_EQ(BitPeer_IsBlocked(peer), 0);
  BitPeer_PieceChecked(peer, 6, 0, 1, 16384);
  EXPECT_EQ(BitPeer_IsBlocked(peer), 1);
  BitPeer_Destroy(&peer);
}

// With ten pieces and Have({1, 8}), our BitField is two bytes, high bit first: piece 1 gives 0x40
// in byte 0 and piece 8 gives 0x80 in byte 1.
TEST(BitPeerHandshake, AStandardHandshakeReachesGoodAndSendsOurPieces) {
  Torrent torrent(10);
  torrent.Have({1, 8});
  ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, Standard(torrent.InfoHash(), kRemoteId, true));
  Connection ours;
  ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL);
  ASSERT_TRUE(ours.RunToGood()) << ours.Failure();
  // mostHandshakes records the peak of handshakes in progress, and handshakes returns to zero once
  // this one completes.
  EXPECT_EQ(ours.engine.mostHandshakes, 1);
  EXPECT_EQ(ours.engine.handshakes, 0);
  EXPECT_EQ(BitPeer_GetFast(ours.peer), 1);
  uint8_t id[20];
  ASSERT_EQ(BitPeer_GetPeerId(ours.peer, id, sizeof id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 20), kRemoteId);

  // Ours on the wire: the handshake advertising Fast, our BitField, and with ten pieces every piece
  // allowed fast, each we have also suggested.
  ASSERT_TRUE(ours.Run([&] { return remote.Messages(68).size() >= 13; }));
  EXPECT_EQ(remote.Received().substr(0, 68), Standard(torrent.InfoHash(), ours.engine.PeerId(), true));
  std::vector<std::string> expected = {Msg(PEERWIRE_BITFIELD, {}, std::string("\x40\x80", 2))};
  for (uint32_t piece = 0; piece < 10; piece++) expected.push_back(Msg(PEERWIRE_ALLOW_FAST, {piece}));
  expected.push_back(Msg(PEERWIRE_SUGGEST, {1}));
  expected.push_back(Msg(PEERWIRE_SUGGEST, {8}));
  EXPECT_EQ(remote.Messages(68), expected);
}

TEST(BitPeerHandshake, AMungeHandshakeIsObfuscatedWithTheInfoHashDigest) {
  Torrent torrent(5);
  // The scripted reply passes false for Fast, so the remote does not advertise the Fast extension.
  ScriptedPeer remote(BITPEER_MUNGE_SIZE, Munge(torrent.InfoHash(), kRemoteId, false));
  Connection ours;
  ours.Contact(torrent.content, remote.Port(), BITPEER_MUNGE);
  ASSERT_TRUE(ours.RunToGood()) << ours.Failure();
  EXPECT_EQ(remote.Received().substr(0, 48), Munge(torrent.InfoHash(), ours.engine.PeerId(), true));
  uint8_t id[20];
  ASSERT_EQ(BitPeer_GetPeerId(ours.peer, id, sizeof id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 20), kRemoteId);
  // The peer does not use Fast: an all-zero BitField, no allowed-fast set.
  EXPECT_EQ(BitPeer_GetFast(ours.peer), 0);
  // Without Fast no HaveNone can be sent, so five missing pieces go out as a one-byte BitField of
  // zeros.
  ASSERT_TRUE(ours.Run([&] { return !remote.Messages(48).empty(); }));
  EXPECT_EQ(remote.Messages(48)[0], Msg(PEERWIRE_BITFIELD, {}, std::string(1, '\0')));
}

TEST(BitPeerHandshake, BadHandshakesFailTheAttemptAsSoonAsTheyShow) {
  Torrent torrent(5);
  std::string good = Standard(torrent.InfoHash(), kRemoteId, true);
  std::string otherHash = good;
  // In a standard handshake the length byte, 19 protocol bytes and 8 reserved bytes come first, so
  // byte 28 is the first byte of the info hash.
  otherHash[28] ^= 1;
  std::string protocol = good;
  protocol[5] = 'X';
  struct Case {
    const char* what;
    std::string reply;
    const char* failure;
  } cases[] = {
      // Cut off before 68 bytes: the peer sends no more, the differing byte decides.
      {"another torrent's hash", otherHash.substr(0, 30), "Handshake failed on hash"},
      {"protocol length", std::string(1, char(18)) + good.substr(1), "Handshake failed on protocol length (1:18)"},
      {"protocol name", protocol.substr(0, 10), "Handshake failed on protocol"},
      {"closed midway", good.substr(0, 40), "Handshake failed - connection closed"},
  };
  for (const Case& c : cases) {
    // The third argument is how much of our data the peer waits for before hanging up, as the
    // HaveAll test below describes. With 0 the truncated handshake ends in a close; with SIZE_MAX
    // the socket stays open, so the bad bytes alone must fail the attempt.
    ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, c.reply, std::string(c.what) == "closed midway" ? 0 : SIZE_MAX);
    Connection ours;
    ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL);
    ASSERT_TRUE(ours.RunToClose()) << c.what;
    EXPECT_EQ(ours.Phase(), BITPEER_FAILURE) << c.what;
    EXPECT_EQ(ours.Failure(), c.failure) << c.what;
    // Each of these counts as a handshake failure, unlike the unreachable-address cases below.
    EXPECT_EQ(ours.handshakeFailed, 1) << c.what;
    EXPECT_EQ(ours.engine.handshakes, 0) << c.what;
  }
}

TEST(BitPeerHandshake, APeerThatNeverAnswersTimesOutAsAHandshakeFailure) {
  Torrent torrent(5);
  // The peer sends nothing, so only the 0.2 second handshake timeout can end the attempt while in
  // Negotiate.
  ScriptedPeer silent(1000, "");
  Connection ours;
  ours.Contact(torrent.content, silent.Port(), BITPEER_NORMAL);
  BitPeer_SetHandshakeTimeout(ours.peer, 0.2);
  ASSERT_TRUE(ours.RunToClose());
  EXPECT_EQ(ours.Failure().rfind("Handshake timed out in phase Negotiate", 0), 0u) << ours.Failure();
  EXPECT_EQ(ours.handshakeFailed, 1);
  EXPECT_EQ(ours.engine.handshakes, 0);
}

// An address that refuses the connect, or never completes it, is unreachable: no other handshake
// type is called for.
TEST(BitPeerHandshake, AConnectThatIsRefusedOrNeverCompletesCallsForNoOtherType) {
  Torrent torrent(5);
  {
    Connection ours;
    // No one listens on a free loopback port, so the connect is refused and handshakeFailed stays
    // 0.
    ours.Contact(torrent.content, FreeLoopbackPort(), BITPEER_NORMAL);
    ASSERT_TRUE(ours.RunToClose());
    EXPECT_NE(ours.Failure().find("Unable to connect"), std::string::npos) << ours.Failure();
    EXPECT_EQ(ours.handshakeFailed, 0);
  }
  {
    // The poll never reports the connect done: it times out in Contact.
    Connection ours;
    ours.Contact(torrent.content, FreeLoopbackPort(), BITPEER_NORMAL);
    BitPeer_SetHandshakeTimeout(ours.peer, 0.1);
    // Set to -1 first so the final check proves BitPeer_Turn wrote 0 and did not just leave a
    // default.
    ours.handshakeFailed = -1;
    ASSERT_TRUE(WaitFor([&] {
      BitPeer_Turn(ours.peer, 0, &ours.handshakeFailed);
      return ours.Closed();
    }));
    EXPECT_EQ(ours.Failure().rfind("Handshake timed out in phase Contact", 0), 0u) << ours.Failure();
    EXPECT_EQ(ours.handshakeFailed, 0);
  }
}

TEST(BitPeerHandshake, AnotherGoodConnectionToTheSameEndpointRefusesThisOne) {
  Torrent torrent(5);
  ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, Standard(torrent.InfoHash(), kRemoteId, true));
  Connection ours;
  // The engine's twin flag makes the handshake find another good connection to the same endpoint.
  ours.engine.twin = 1;
  // The address entry is the live connection's: the refused one leaves its state alone.
  IPList* list = nullptr;
  IPList_Create(&list);
  IPEntry* entry = nullptr;
  ASSERT_EQ(IPList_Add(list, ADDRESS_LOOPBACK, remote.Port(), IPLIST_KIND_PEER, &entry), 1);
  IPList_SetState(list, entry, IPLIST_GOOD);
  ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL, list, entry);
  ASSERT_TRUE(ours.RunToClose());
  EXPECT_EQ(ours.Failure(), "BitPeer already connected");
  EXPECT_EQ(IPList_GetState(list, entry), IPLIST_GOOD);
  // The peer is destroyed explicitly before the list, so it goes while the list holding its entry
  // still exists.
  BitPeer_Destroy(&ours.peer);
  IPList_Destroy(&list);
}

TEST(BitPeerHandshake, TheAddressEntryLearnsThePeerIdGoodStateAndTotals) {
  Torrent torrent(5);
  ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, Standard(torrent.InfoHash(), kRemoteId, true));
  IPList* list = nullptr;
  IPList_Create(&list);
  IPEntry* entry = nullptr;
  ASSERT_EQ(IPList_Add(list, ADDRESS_LOOPBACK, remote.Port(), IPLIST_KIND_PEER, &entry), 1);
  IPList_SetState(list, entry, IPLIST_CONTACTING);
  {
    Connection ours;
    ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL, list, entry);
    ASSERT_TRUE(ours.RunToGood()) << ours.Failure();
    EXPECT_EQ(IPList_GetState(list, entry), IPLIST_GOOD);
    IPEntry* found = nullptr;
    EXPECT_EQ(IPList_FindByPeerId(list, reinterpret_cast<const uint8_t*>(kRemoteId.data()), &found), 1);
    EXPECT_EQ(found, entry);
    // Closing moves the entry from GOOD to CLOSED and leaves its read and sent totals, each at
    // least one 68-byte handshake.
    BitPeer_Close(ours.peer, "Done", 0);
    EXPECT_EQ(IPList_GetState(list, entry), IPLIST_CLOSED);
    int64_t read = 0, sent = 0;
    IPList_GetTotals(list, entry, &read, &sent);
    EXPECT_GE(read, 68);
    EXPECT_GE(sent, 68);
    ASSERT_EQ(ours.engine.activity.size(), 1u);
    // The single activity line records the direction and endpoint of the connection.
    std::string where = " Out 127.0.0.1:" + std::to_string(remote.Port()) + " ";
    EXPECT_NE(ours.engine.activity[0].find(where), std::string::npos) << ours.engine.activity[0];
  }
  IPList_Destroy(&list);
}

TEST(BitPeerBitfield, SeedingModesShowAShareOfPiecesInBitFieldAndFastSeedsSendHaveAll) {
  Torrent torrent(200);
  Bitfield_SetAll(Content_GetHave(torrent.content));
  struct Case {
    int mode;
    bool fast;
    // Range of pieces shown in the BitField; -1 marks the Fast case, where a HaveAll replaces the
    // BitField.
    int least, most;  // pieces shown
  } cases[] = {{BITPEER_SEED_NORMAL, false, 200, 200},
               {BITPEER_SEED_STEALTH, false, 140, 190},
               {BITPEER_SEED_SUPER, false, 1, 30},
               {BITPEER_SEED_STEALTH, true, -1, -1}};
  // Normal seeding shows all 200 pieces, stealth 140 to 190 and super 1 to 30. A Fast peer gets
  // HaveAll even in stealth mode.
  for (const Case& c : cases) {
    ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, Standard(torrent.InfoHash(), kRemoteId, c.fast));
    Connection ours;
    BitPeer_SetSeedingMode(ours.peer, c.mode);
    ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL);
    ASSERT_TRUE(ours.RunToGood()) << ours.Failure();
    ASSERT_TRUE(ours.Run([&] { return !remote.Messages(68).empty(); }));
    std::string first = remote.Messages(68)[0];
    if (c.fast) {
      EXPECT_EQ(first, Msg(PEERWIRE_HAVE_ALL));
      continue;
    }
    // The length prefix is 4 bytes, the id 1, and 200 pieces make 200 / 8 = 25 bytes of field.
    ASSERT_EQ(first.size(), 4u + 1 + 25) << c.mode;
    Bitfield* shown = nullptr;
    Bitfield_Create(&shown);
    Bitfield_SetSize(shown, 200);
    ASSERT_EQ(Bitfield_ImportChecked(shown, reinterpret_cast<const uint8_t*>(first.data()) + 5, 25), 1);
    EXPECT_GE(Bitfield_Count(shown), c.least) << c.mode;
    EXPECT_LE(Bitfield_Count(shown), c.most) << c.mode;
    Bitfield_Destroy(&shown);
  }
}

// The set we grant comes from the peer's address; while we choke the peer only its pieces may be
// requested.
TEST(BitPeerBitfield, TheAllowedFastSetComesFromThePeersAddressAndGatesRequestsWhileChoked) {
  // 40 pieces with every piece but 39, so a request for 39 could not be served anyway.
  Torrent torrent(40);
  Bitfield_SetAll(Content_GetHave(torrent.content));
  Bitfield_Clear(Content_GetHave(torrent.content), 39);
  uint8_t hash[20];
  Content_GetInfoHash(torrent.content, hash, sizeof hash);
  int32_t expected[BITPEER_FAST_SET_SIZE];
  int count = 0;
  // The test computes the expected allowed-fast set itself from the loopback address and info
  // hash. The connection must grant exactly this set, in this order.
  PeerWire_AllowedFastSet(ADDRESS_LOOPBACK, hash, 40, BITPEER_FAST_SET_SIZE, expected, &count);
  ASSERT_EQ(count, BITPEER_FAST_SET_SIZE);
  // Picks a member of the set other than piece 39, which we lack.
  int32_t allowed = expected[0] == 39 ? expected[1] : expected[0];
  int32_t other = 0;
  while (other == 39 || std::find(expected, expected + count, other) != expected + count) other++;

  // The remote declares interest but we never unchoke it, so only the allowed-fast request may be
  // queued.
  std::string script = Standard(torrent.InfoHash(), kRemoteId, true) + Msg(PEERWIRE_INTERESTED) +
                       Msg(PEERWIRE_REQUEST, {uint32_t(allowed), 0, 16384}) +
                       Msg(PEERWIRE_REQUEST, {uint32_t(other), 0, 16384});
  ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, script);
  Connection ours;
  ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL);
  ASSERT_TRUE(ours.RunToGood()) << ours.Failure();
  // Queue size 1 shows the allowed piece was taken; the other request must come back as a Reject,
  // and the connection stays open.
  ASSERT_TRUE(ours.Run([&] { return BitPeer_UploadQueueSize(ours.peer) == 1; }));
  std::string reject = Msg(PEERWIRE_REJECT, {uint32_t(other), 0, 16384});
  ASSERT_TRUE(ours.Run([&] { return remote.Received().find(reject) != std::string::npos; }));

  int32_t granted[BITPEER_FAST_SET_SIZE];
  int grantedCount = 0;
  ASSERT_EQ(BitPeer_GetFastSet(ours.peer, granted, BITPEER_FAST_SET_SIZE, &grantedCount), 1);
  EXPECT_EQ(std::vector<int32_t>(granted, granted + grantedCount), std::vector<int32_t>(expected, expected + count));
  std::vector<std::string> messages = remote.Messages(68);
  ASSERT_GE(messages.size(), 1u + count);
  // Message 0 is our BitField, then one AllowFast per set member in the computed order.
  for (int i = 0; i < count; i++) EXPECT_EQ(messages[1 + size_t(i)], Msg(PEERWIRE_ALLOW_FAST, {uint32_t(expected[i])}));
  EXPECT_FALSE(ours.Closed()) << ours.Failure();
}

// After the handshake: what the peer tells of its pieces and the messages a real program never sends.
struct AfterHandshake {
  // Twenty pieces give a three-byte BitField, which the cases below use.
  Torrent torrent{20};
  std::unique_ptr<ScriptedPeer> remote;
  Connection ours;
  // Runs the script after a handshake with the given Fast bit until the connection closes or
  // everything sent was read.
  void Play(const std::string& script, bool fast = true) {
    // RunToClose's result is ignored because a script may end with the connection still open.
    remote = std::make_unique<ScriptedPeer>(BITPEER_HANDSHAKE_SIZE,
                                            Standard(torrent.InfoHash(), kRemoteId, fast) + script);
    ours.Contact(torrent.content, remote->Port(), BITPEER_NORMAL);
    ours.RunToClose();
  }
};

TEST(BitPeerMessages, PiecesFromBitFieldAndHavesAndTheFastListsAreKept) {
  AfterHandshake session;
  std::string field("\x90\x00\x10", 3);  // pieces 0, 3 and 19
  // Have 5 twice, two back-to-back keep-alives, a Port with two bytes of payload, Suggest 2 and
  // AllowFast 4 twice. The final Unchoke marks that everything before it was read.
  std::string script = Msg(PEERWIRE_BITFIELD, {}, field) + Msg(PEERWIRE_HAVE, {5}) + Msg(PEERWIRE_HAVE, {5}) +
                       Be32(0) + Be32(0) + Msg(PEERWIRE_PORT, {}, std::string("\x1A\xE1", 2)) + Msg(PEERWIRE_SUGGEST, {2}) +
                       Msg(PEERWIRE_ALLOW_FAST, {4}) + Msg(PEERWIRE_ALLOW_FAST, {4}) + Msg(PEERWIRE_UNCHOKE);
  // Built by hand rather than through Play, so the test can stop on the Unchoke instead of waiting
  // for a close.
  session.remote = std::make_unique<ScriptedPeer>(
      BITPEER_HANDSHAKE_SIZE, Standard(session.torrent.InfoHash(), kRemoteId, true) + script);
  Connection& ours = session.ours;
  ours.Contact(session.torrent.content, session.remote->Port(), BITPEER_NORMAL);
  int choking = 1, interested = 0, weChoking = 0, weInterested = 0;
  ASSERT_TRUE(ours.Run([&] {
    BitPeer_GetFlow(ours.peer, &choking, &interested, &weChoking, &weInterested);
    return choking == 0;
  }));
  ASSERT_FALSE(ours.Closed()) << ours.Failure();
  Bitfield* pieces = BitPeer_GetPeerPieces(ours.peer);
  // Four pieces: 0, 3 and 19 from the BitField plus 5 from the Have, which counts once.
  EXPECT_EQ(Bitfield_Count(pieces), 4);
  for (int32_t piece : {0, 3, 5, 19}) EXPECT_EQ(Bitfield_Test(pieces, piece), 1) << piece;
  EXPECT_EQ(BitPeer_PiecesKnown(ours.peer), 1);
  int32_t list[BITPEER_LIST_SIZE];
  int count = 0;
  BitPeer_GetSuggested(ours.peer, list, BITPEER_LIST_SIZE, &count);
  EXPECT_EQ(std::vector<int32_t>(list, list + count), std::vector<int32_t>{2});
  BitPeer_GetPeerAllowedFast(ours.peer, list, BITPEER_LIST_SIZE, &count);
  // The repeated AllowFast 4 is kept only once.
  EXPECT_EQ(std::vector<int32_t>(list, list + count), std::vector<int32_t>{4});
  // The repeated Have and the second keep-alive at once are errors; no keep-alive is answered.
  EXPECT_EQ(BitPeer_GetErrors(ours.peer), 2);
  std::string sent = session.remote->Received();
  ASSERT_GT(sent.size(), size_t(BITPEER_HANDSHAKE_SIZE));
  // Every message we sent has a nonzero length, so none of them is a keep-alive.
  for (uint32_t length : engine_test::MessageLengths(sent.substr(BITPEER_HANDSHAKE_SIZE))) EXPECT_NE(length, 0u);
}

TEST(BitPeerMessages, HostileMessagesEndTheConnectionCleanly) {
  std::string field("\x90\x00\x10", 3);
  struct Case {
    const char* what;
    std::string script;
    bool fast;
    const char* failure;
  } cases[] = {
      {"second BitField that drops pieces", Msg(PEERWIRE_BITFIELD, {}, field) + Msg(PEERWIRE_BITFIELD, {}, std::string(3, '\0')), true,
       "[Read]  BitField (Failed; BitPeer has nothing)"},
      {"BitField after a Have that lacks the piece", Msg(PEERWIRE_HAVE, {1}) + Msg(PEERWIRE_BITFIELD, {}, field), true,
       "[Read]  BitField (Failed; BitPeer has nothing)"},
      {"HaveAll after BitField", Msg(PEERWIRE_BITFIELD, {}, field) + Msg(PEERWIRE_HAVE_ALL), true,
       "[Read] Fast-HaveAll (Failed; Pieces already known)"},
      {"BitField of the wrong size", Msg(PEERWIRE_BITFIELD, {}, field + "x"), true,
       "[Read]  BitField (Failed; Message length (4 != 3)"},
      {"oversized length", Be32(131086) + "x", true, "[Read]  Message too long (131086 > 131085)"},
      {"Port of two bytes", Msg(PEERWIRE_PORT, {}, "x"), true, "[Read]  Port (Failed; Message length (2 != 3)"},
      {"Have beyond the pieces", Msg(PEERWIRE_HAVE, {20}), true, "[Read]  Have (Failed; Index invalid (20 >= 20)"},
      {"Have with the top bit", Msg(PEERWIRE_HAVE, {0x80000000u}), true,
       "[Read]  Have (Failed; Index invalid (-2147483648 >= 20)"},
      {"Suggest beyond the pieces", Msg(PEERWIRE_SUGGEST, {20}), true,
       "[Read] Fast-Suggest (Failed; Index invalid (20 >= 20)"},
      {"AllowFast beyond the pieces", Msg(PEERWIRE_ALLOW_FAST, {21}), true,
       "[Read] Fast-HaveAllowFast (Failed; Index invalid (21 >= 20)"},
      {"unknown id", Msg(20, {}, "d1:ai0ee"), true, "[Read]  Unknown [20]"},
      {"Request without interest", Msg(PEERWIRE_REQUEST, {0, 0, 16384}), true,
       "[Read]  Request (Failed; BitPeer not interested 0:0:16384)"},
      {"Fast message without Fast", Msg(PEERWIRE_HAVE_NONE), false,
       "[Read] Fast-HaveNone message received when FastExtension is not enabled on the connection"},
  };
  // In each case the failure text is ours, with handshakeFailed 0 because the handshake had
  // finished and ClosedByPeer 0 because we ended the connection.
  for (const Case& c : cases) {
    AfterHandshake session;
    session.Play(c.script, c.fast);
    Connection& ours = session.ours;
    ASSERT_TRUE(ours.Closed()) << c.what;
    EXPECT_EQ(ours.Phase(), BITPEER_FAILURE) << c.what;
    EXPECT_EQ(ours.Failure(), c.failure) << c.what;
    EXPECT_EQ(ours.handshakeFailed, 0) << c.what;
    EXPECT_EQ(BitPeer_ClosedByPeer(ours.peer), 0) << c.what;
  }
}

// Requests are held only up to the limit, so a peer cannot grow the upload queue without end
// (a choked Fast peer may still ask for countless distinct blocks of its allowed-fast pieces);
// a Fast peer's request past it is rejected and the connection goes on.
TEST(BitPeerMessages, ARequestBeyondTheUploadQueueLimitIsRejected) {
  AfterHandshake session;
  Bitfield_SetAll(Content_GetHave(session.torrent.content));
  uint8_t hash[20];
  Content_GetInfoHash(session.torrent.content, hash, sizeof hash);
  int32_t allowed[BITPEER_FAST_SET_SIZE];
  int count = 0;
  PeerWire_AllowedFastSet(ADDRESS_LOOPBACK, hash, 20, BITPEER_FAST_SET_SIZE, allowed, &count);
  ASSERT_GT(count, 0);
  std::string script = Msg(PEERWIRE_INTERESTED);
  // The loop runs from begin 0 through BITPEER_UPLOAD_QUEUE_LIMIT inclusive, giving LIMIT + 1
  // one-byte requests for the first allowed-fast piece. The last one, whose begin equals LIMIT,
  // must be rejected.
  for (uint32_t begin = 0; begin <= uint32_t(BITPEER_UPLOAD_QUEUE_LIMIT); begin++)
    script += Msg(PEERWIRE_REQUEST, {uint32_t(allowed[0]), begin, 1});
  session.Play(script);
  Connection& ours = session.ours;
  std::string reject = Msg(PEERWIRE_REJECT, {uint32_t(allowed[0]), uint32_t(BITPEER_UPLOAD_QUEUE_LIMIT), 1});
  ASSERT_TRUE(ours.Run([&] { return session.remote->Received().find(reject) != std::string::npos; }));
  // The scripted peer hangs up once its script is out; we never end the connection ourselves.
  EXPECT_TRUE(!ours.Closed() || BitPeer_ClosedByPeer(ours.peer)) << ours.Failure();
  // The queue holds exactly the limit; the rejected request was never added.
  EXPECT_EQ(BitPeer_UploadQueueSize(ours.peer), BITPEER_UPLOAD_QUEUE_LIMIT);
}

TEST(BitPeerMessages, APeerCompleteLikeUsIsDroppedWhenTheSwarmDropsSeeds) {
  struct Case {
    std::string script;
    const char* failure;
  } cases[] = {
      {Msg(PEERWIRE_HAVE_ALL), "[Read]  BitField (Disconnect; Both peers complete)"},
      {Msg(PEERWIRE_BITFIELD, {}, std::string("\xFF\xFF\xF0", 3)), "[Read]  BitField (Disconnect; Both peers complete)"},
      {Msg(PEERWIRE_BITFIELD, {}, std::string("\xFF\xFF\xD0", 3)) + Msg(PEERWIRE_HAVE, {18}),
       "[Read]  Have (Disconnect; Both peers complete 18)"},
  };
  for (const Case& c : cases) {
    AfterHandshake session;
    Bitfield_SetAll(Content_GetHave(session.torrent.content));
    // closeSeeds tells the connection to drop a complete peer when we are complete too.
    session.ours.engine.closeSeeds = 1;
    session.Play(c.script);
    EXPECT_EQ(session.ours.Failure(), c.failure);
  }
  // Without the swarm's rule both stay connected.
  AfterHandshake session;
  Bitfield_SetAll(Content_GetHave(session.torrent.content));
  session.remote = std::make_unique<ScriptedPeer>(
      BITPEER_HANDSHAKE_SIZE, Standard(session.torrent.InfoHash(), kRemoteId, true) + Msg(PEERWIRE_HAVE_ALL));
  session.ours.Contact(session.torrent.content, session.remote->Port(), BITPEER_NORMAL);
  // Waits until the HaveAll has been read, then checks the connection survived it.
  ASSERT_TRUE(session.ours.Run([&] { return BitPeer_PiecesKnown(session.ours.peer) == 1; }));
  EXPECT_FALSE(session.ours.Closed()) << session.ours.Failure();
}

// A block nobody asked for is dropped and counted, never answered with a Reject; a Reject of a
// request that is no longer queued is ignored. More than 64 slips end the connection.
TEST(BitPeerMessages, UnaskedBlocksAreCountedAndStrayRejectsIgnoredUntil64Slips) {
  // A four-byte block at piece 0, offset 0, which we never requested.
  std::string block = Msg(PEERWIRE_PIECE, {0, 0}, "data");
  {
    AfterHandshake session;
    session.remote = std::make_unique<ScriptedPeer>(
        BITPEER_HANDSHAKE_SIZE, Standard(session.torrent.InfoHash(), kRemoteId, true) + block +
                                    Msg(PEERWIRE_REJECT, {0, 0, 16384}) + Msg(PEERWIRE_HAVE, {3}));
    Connection& ours = session.ours;
    ours.Contact(session.torrent.content, session.remote->Port(), BITPEER_NORMAL);
    ASSERT_TRUE(ours.Run([&] { return Bitfield_Test(BitPeer_GetPeerPieces(ours.peer), 3) == 1; }));
    EXPECT_FALSE(ours.Closed()) << ours.Failure();
    EXPECT_EQ(BitPeer_GetErrors(ours.peer), 1);
    // The unasked block gets no Reject back; only the error count records it.
    EXPECT_EQ(session.remote->Received().find(Msg(PEERWIRE_REJECT, {0, 0, 4})), std::string::npos);
  }
  std::string slips;
  // BITPEER_MAX_ERRORS + 1 unasked blocks; the failure text shows the count reaching 65, past the
  // 64 allowed.
  for (int i = 0; i < BITPEER_MAX_ERRORS + 1; i++) slips += block;
  AfterHandshake session;
  // Played without Fast, so unasked blocks from a non-Fast peer are counted the same way.
  session.Play(slips, false);
  EXPECT_EQ(session.ours.Failure(), "[Read]  Too many errors (65)");
}

// A later BitField that keeps every piece told adds its pieces, as a batch of Haves would.
TEST(BitPeerMessages, ALaterBitFieldThatKeepsEveryPieceToldIsTaken) {
  AfterHandshake session;
  // 0x40 in byte 0 is piece 1. 0x50 adds piece 3, and 0x10 in byte 2 is piece 19, since 16 + 3 =
  // 19.
  std::string first("\x40\x00\x00", 3), later("\x50\x00\x10", 3);  // {1}, then {1, 3, 19}
  session.remote = std::make_unique<ScriptedPeer>(
      BITPEER_HANDSHAKE_SIZE, Standard(session.torrent.InfoHash(), kRemoteId, true) + Msg(PEERWIRE_HAVE, {1}) +
                                  Msg(PEERWIRE_BITFIELD, {}, first) + Msg(PEERWIRE_BITFIELD, {}, later));
  Connection& ours = session.ours;
  ours.Contact(session.torrent.content, session.remote->Port(), BITPEER_NORMAL);
  ASSERT_TRUE(ours.Run([&] { return Bitfield_Count(BitPeer_GetPeerPieces(ours.peer)) == 3; })) << ours.Failure();
  EXPECT_FALSE(ours.Closed()) << ours.Failure();
  for (int32_t piece : {1, 3, 19}) EXPECT_EQ(Bitfield_Test(BitPeer_GetPeerPieces(ours.peer), piece), 1) << piece;
}

// A Fast peer that chokes us gets requests only for the pieces it allowed us.
TEST(BitPeerTransfer, WhileChokedOnlyAllowedFastPiecesAreRequested) {
  AfterHandshake session;
  // Transfer sets the engine up on this content so the connection issues block requests.
  session.ours.engine.Transfer(session.torrent.content);
  session.remote = std::make_unique<ScriptedPeer>(
      BITPEER_HANDSHAKE_SIZE, Standard(session.torrent.InfoHash(), kRemoteId, true) + Msg(PEERWIRE_HAVE_ALL) +
                                  Msg(PEERWIRE_ALLOW_FAST, {4}) + Msg(PEERWIRE_ALLOW_FAST, {19}));
  Connection& ours = session.ours;
  ours.Contact(session.torrent.content, session.remote->Port(), BITPEER_NORMAL);
  std::string request4 = Msg(PEERWIRE_REQUEST, {4, 0, 16384}), request19 = Msg(PEERWIRE_REQUEST, {19, 0, 16284});
  ASSERT_TRUE(ours.Run([&] {
    std::string got = session.remote->Received();
    return got.find(request4) != std::string::npos && got.find(request19) != std::string::npos;
  })) << ours.Failure();
  int requests = 0;
  // Byte 4 is the message id after the 4-byte length prefix. Exactly two requests means nothing
  // outside the allowed set was asked for.
  for (const std::string& m : session.remote->Messages(BITPEER_HANDSHAKE_SIZE)) requests += m[4] == PEERWIRE_REQUEST;
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(SliceQueue_SentCount(BitPeer_GetRequests(ours.peer)), 2);
}

// BitPeer_DepthFor takes a rate, a block size and a block count; the count appears to change the
// result only when the rate is low.
TEST(BitPeerTransfer, RequestDepthFollowsThePeersRate) {
  struct Case {
    double rate;
    int64_t blocks;
    int depth;
  } cases[] = {
      {0, 0, 10},             // early and slow: ten
      {0, 4, 3},              // slow: the floor
      {229376, 4, 30},        // two seconds at this rate are 28 blocks, plus two
      {229376, 0, 30},        // early but fast
      {100e6, 4, 250},        // the ceiling
      {-5, 4, 3},             // a negative rate counts as none
  };
  for (const Case& c : cases)
    EXPECT_EQ(BitPeer_DepthFor(c.rate, 16384, c.blocks), c.depth) << c.rate << " " << c.blocks;
}

TEST(BitPeerMessages, APeerThatHangsUpAfterItsPiecesEndsTheConnectionAsClosedByThePeer) {
  Torrent torrent(20);
  // It hangs up once it holds our handshake, HaveNone and the 16 AllowFast messages.
  ScriptedPeer remote(BITPEER_HANDSHAKE_SIZE, Standard(torrent.InfoHash(), kRemoteId, true) + Msg(PEERWIRE_HAVE_ALL),
                      BITPEER_HANDSHAKE_SIZE + 5 + 16 * 9);
  Connection ours;
  ours.Contact(torrent.content, remote.Port(), BITPEER_NORMAL);
  ASSERT_TRUE(ours.RunToClose());
  // The peer hung up, so the close is credited to it, and its HaveAll still marks all 20 pieces.
  EXPECT_EQ(BitPeer_ClosedByPeer(ours.peer), 1) << ours.Failure();
  EXPECT_EQ(Bitfield_Count(BitPeer_GetPeerPieces(ours.peer)), 20);
  EXPECT_EQ(ours.handshakeFailed, 0);
}

TEST(BitPeerIdentify, IncomingHandshakesFindTheirTorrentOrAreDropped) {
  // The third torrent is created closed, so it is listed but should refuse incoming handshakes.
  Torrent a(5, "a.bin"), b(6, "b.bin"), closed(7, "c.bin", true);
  Torrent stranger(8, "d.bin");
  std::vector<Content*> torrents = {a.content, b.content, closed.content};
  struct Case {
    const char* what;
    std::string sent;
    int accept;
    // The value BitPeer_Identify's wrapper returns: 1 when a torrent was matched, 0 when the
    // connection was dropped.
    int result;
    Content* matched;
    int type;
    // The log text checked only when nothing matched.
    const char* log;
  } cases[] = {
      {"standard", Standard(b.InfoHash(), kRemoteId, true), BITPEER_ALL_TYPES, 1, b.content, BITPEER_NORMAL, nullptr},
      {"munge", Munge(a.InfoHash(), kRemoteId, true), BITPEER_ALL_TYPES, 1, a.content, BITPEER_MUNGE, nullptr},
      {"unknown hash", Standard(stranger.InfoHash(), kRemoteId, true), BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Unknown info hash - connection closed"},
      {"closed torrent", Standard(closed.InfoHash(), kRemoteId, true), BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Closed torrent 't.torrent' - client rejected - attempting to contact as a non-secure connection"},
      {"munge to a closed torrent", Munge(closed.InfoHash(), kRemoteId, true), BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Closed torrent 't.torrent' - munge connection refused"},
      {"normal not accepted", Standard(a.InfoHash(), kRemoteId, true), BITPEER_MUNGE, 0, nullptr, 0,
       "Identified as normal connection - not currently acceptable type"},
      {"munge not accepted", Munge(a.InfoHash(), kRemoteId, true), BITPEER_NORMAL, 0, nullptr, 0,
       "Identified as munge connection - not currently acceptable type"},
      {"unidentified, no key exchange accepted", std::string(96, 'k'), BITPEER_NORMAL | BITPEER_MUNGE, 0, nullptr,
       0, "Unable to identify acceptable connection type"},
      {"public value 0", std::string(96, '\0'), BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Key Exchange failed on the peer's public value"},
      {"public value 1", std::string(95, '\0') + '\1', BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Key Exchange failed on the peer's public value"},
      {"public value P - 1", PrimeMinusOne(), BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Key Exchange failed on the peer's public value"},
      {"public value above P", std::string(96, '\xFF'), BITPEER_ALL_TYPES, 0, nullptr, 0,
       "Key Exchange failed on the peer's public value"},
  };
  for (const Case& c : cases) {
    Incoming link;
    Engine engine;
    engine.accept = c.accept;
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    link.Send(c.sent);
    Identified got = Identify(link, engine, peer, torrents);
    EXPECT_EQ(got.result, c.result) << c.what;
    EXPECT_EQ(got.matched, c.matched) << c.what;
    if (c.matched) {
      EXPECT_EQ(got.type, c.type) << c.what;
    } else {
      EXPECT_EQ(got.log, c.log) << c.what;
    }
    BitPeer_Destroy(&peer);
    // No case leaves a handshake counted as in progress, whether it matched or was dropped.
    EXPECT_EQ(engine.handshakes, 0) << c.what;
  }
}

TEST(BitPeerIdentify, AnIdentifiedPeerIsHandedOffAndCompletesTheHandshake) {
  for (int type : {BITPEER_NORMAL, BITPEER_MUNGE}) {
    Torrent torrent(12);
    torrent.Have({0});
    Incoming link;
    Connection ours;
    link.Send(type == BITPEER_NORMAL ? Standard(torrent.InfoHash(), kRemoteId, true)
                                     : Munge(torrent.InfoHash(), kRemoteId, true));
    // Giving the peer the accepted transport makes it incoming, and Identify needs the Contact
    // phase set first.
    BitPeer_SetTransport(ours.peer, link.accepted);
    ASSERT_EQ(BitPeer_IsIncoming(ours.peer), 1);
    BitPeer_SetPhase(ours.peer, BITPEER_CONTACT);
    Content* matched = nullptr;
    Content* list[] = {torrent.content};
    // The sent bytes may arrive late, so Identify is polled every millisecond up to 1000 times. It
    // returns 1 while the attempt is still open, whether or not it has matched yet.
    for (int tries = 0; tries < 1000 && !matched; tries++) {
      ASSERT_EQ(BitPeer_Identify(ours.peer, list, 1, &matched), 1);
      Thread_Sleep(1);
    }
    ASSERT_EQ(matched, torrent.content);
    ours.Adopt(matched);
    // In Handoff the connection answers the identified handshake instead of sending one first.
    BitPeer_SetPhase(ours.peer, BITPEER_HANDOFF);
    // Our own unused transport is destroyed before the swap, so the connection drives the accepted
    // one and the link no longer holds it.
    Transport_Destroy(&ours.transport);  // the connection takes over the accepted transport
    std::swap(ours.transport, link.accepted);
    ASSERT_TRUE(ours.RunToGood()) << ours.Failure();
    size_t size = type == BITPEER_NORMAL ? BITPEER_HANDSHAKE_SIZE : BITPEER_MUNGE_SIZE;
    std::string reply = link.Read(size);
    EXPECT_EQ(reply, type == BITPEER_NORMAL ? Standard(torrent.InfoHash(), ours.engine.PeerId(), true)
                                            : Munge(torrent.InfoHash(), ours.engine.PeerId(), true));
    // Twelve pieces round up to two bytes of BitField; with only piece 0 held, the high bit of
    // byte 0 is set and the rest are zero.
    EXPECT_EQ(link.Read(4 + 1 + 2), Msg(PEERWIRE_BITFIELD, {}, std::string("\x80\x00", 2)));
    EXPECT_EQ(BitPeer_GetFast(ours.peer), 1);
    EXPECT_EQ(ours.engine.mostHandshakes, 1);
    EXPECT_EQ(ours.engine.handshakes, 0);
  }
}

}  // namespace
