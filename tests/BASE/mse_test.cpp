// Message stream encryption of peer connections: our initiator against our receiver, and both
// against a test peer written here from the published scheme (OpenSSL's arithmetic, its own RC4).
#include <openssl/bn.h>

#include <cstdio>

#include "BASE/bufferio.h"
#include "tests/BASE/bitpeer_fixture.h"

namespace {

// RC4 keyed as the key exchange keys it: the first 1,024 keystream bytes dropped.
class TestRc4 {
 public:
  explicit TestRc4(const std::string& key) {
    for (int k = 0; k < 256; k++) s_[k] = uint8_t(k);
    for (int k = 0, j = 0; k < 256; k++) {
      j = (j + s_[k] + uint8_t(key[size_t(k) % key.size()])) & 255;
      std::swap(s_[k], s_[j]);
    }
    Apply(std::string(1024, '\0'));
  }
  std::string Apply(std::string bytes) {
    for (char& c : bytes) {
      i_ = uint8_t(i_ + 1);
      j_ = uint8_t(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      c = char(uint8_t(c) ^ s_[uint8_t(s_[i_] + s_[j_])]);
    }
    return bytes;
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

// The other end's key exchange arithmetic and hashes.
class TestKeys {
 public:
  TestKeys() {
    BN_hex2bn(&prime_, kMsePrime);
    BN_rand(secret_, 160, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  }
  ~TestKeys() {
    BN_free(prime_);
    BN_free(secret_);
    BN_CTX_free(context_);
  }
  std::string Public() {
    BIGNUM* two = BN_new();
    BN_set_word(two, 2);
    std::string value = Power(two);
    BN_free(two);
    return value;
  }
  void Learn(const std::string& theirs) {
    BIGNUM* value = BN_bin2bn(reinterpret_cast<const uint8_t*>(theirs.data()), int(theirs.size()), nullptr);
    shared_ = Power(value);
    BN_free(value);
  }
  std::string Req1() const { return Sha1Of("req1" + shared_); }
  std::string Req2Req3(const std::string& infoHash) const {
    return Xor(Sha1Of("req2" + infoHash), Sha1Of("req3" + shared_));
  }
  TestRc4 Key(const char* name, const std::string& infoHash) const {
    return TestRc4(Sha1Of(name + shared_ + infoHash));
  }

 private:
  std::string Power(const BIGNUM* base) {
    BIGNUM* result = BN_new();
    BN_mod_exp(result, base, secret_, prime_, context_);
    std::string bytes(96, '\0');
    BN_bn2binpad(result, reinterpret_cast<uint8_t*>(bytes.data()), 96);
    BN_free(result);
    return bytes;
  }
  BIGNUM* prime_ = nullptr;
  BIGNUM* secret_ = BN_new();
  BN_CTX* context_ = BN_CTX_new();
  std::string shared_;
};

std::string Be16(int value) { return std::string{char(value >> 8), char(value)}; }
std::string Pad(size_t length) { return std::string(length, '\x5a'); }
std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.8X", value);
  return text;
}

// Reads until the enciphered VC (the first 8 bytes of the keystream) shows within 512 bytes, then
// returns what follows it. Empty when it never shows.
template <class Read>
std::string AfterVc(Read read, TestRc4* key) {
  std::string vc = TestRc4(*key).Apply(std::string(8, '\0'));
  std::string got;
  for (size_t want = 8; want <= 512 + 8; want++) {
    got += read(want - got.size());
    size_t at = got.find(vc);
    if (at != std::string::npos) {
      key->Apply(vc);  // the VC itself
      return got.substr(at + 8);
    }
    if (got.size() < want) return "";
  }
  return "";
}

std::string Held(BufferIO* buffer) {
  return std::string(reinterpret_cast<const char*>(BufferIO_Bytes(buffer)), size_t(BufferIO_Length(buffer)));
}

TEST(MseBuffer, AppendedBytesAreEncipheredAndHeldBytesDecipheredOnceWhateverIsAskedAndConsumed) {
  const std::string key = "0123456789abcdefghij", plain = "the quick brown fox";
  auto keyed = [&](BufferIO* buffer) {
    BufferIO_SetKey(buffer, reinterpret_cast<const uint8_t*>(key.data()), int(key.size()));
  };
  BufferIO* out = nullptr;
  BufferIO_Create(&out);
  keyed(out);
  BufferIO_Append(out, nullptr, "clear", 5);
  BufferIO_SetCipher(out, 1);
  BufferIO_Append(out, nullptr, plain.data(), int32_t(plain.size()));
  TestRc4 reference(key);
  std::string enciphered = reference.Apply(plain);
  EXPECT_EQ(Held(out), "clear" + enciphered);
  uint8_t next[8];
  BufferIO_PeekKeystream(out, next, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(next), 8), TestRc4(reference).Apply(std::string(8, '\0')));
  BufferIO_Destroy(&out);

  BufferIO* in = nullptr;
  BufferIO_Create(&in);
  BufferIO_Append(in, nullptr, enciphered.data(), int32_t(enciphered.size()));
  keyed(in);
  EXPECT_EQ(BufferIO_Decipher(in, 4), 1);
  EXPECT_EQ(BufferIO_Decipher(in, 4), 1);
  EXPECT_EQ(BufferIO_Decipher(in, 2), 1);
  EXPECT_EQ(Held(in), plain.substr(0, 4) + enciphered.substr(4));
  BufferIO_Consume(in, 3);
  EXPECT_EQ(BufferIO_Decipher(in, 6), 1);
  EXPECT_EQ(Held(in), plain.substr(3, 6) + enciphered.substr(9));
  EXPECT_EQ(BufferIO_Decipher(in, BufferIO_Length(in) + 1), 0);
  EXPECT_EQ(BufferIO_Decipher(in, BufferIO_Length(in)), 1);
  EXPECT_EQ(Held(in), plain.substr(3));
  BufferIO_SetCipher(in, 1);
  BufferIO_Clear(in);  // a new connection: the switch is off again
  BufferIO_Append(in, nullptr, "raw", 3);
  EXPECT_EQ(Held(in), "raw");
  BufferIO_Destroy(&in);
}

// ---------------------------------------------------------------------------------------------
// Our receiver: an accepted connection identified, handed off and turned, while the test plays
// the initiator from the client end one byte per segment.

struct Receiver {
  Incoming link;
  Connection ours;
  std::vector<Content*> torrents;
  Content* matched = nullptr;
  int identified = 1;

  explicit Receiver(std::vector<Content*> list) : torrents(std::move(list)) {
    Socket_SetNagle(link.client, 0);
    BitPeer_SetTransport(ours.peer, link.accepted);
    BitPeer_SetPhase(ours.peer, BITPEER_CONTACT);
  }
  // One turn of identification, or of the handed-off connection.
  void Pump() {
    if (!identified) return;
    if (matched) return ours.Step();
    Thread_Sleep(1);
    identified = BitPeer_Identify(ours.peer, torrents.data(), int(torrents.size()), &matched);
    if (!matched) return;
    ours.Adopt(matched);
    BitPeer_SetPhase(ours.peer, BITPEER_HANDOFF);
    Transport_Destroy(&ours.transport);  // the connection takes over the accepted transport
    std::swap(ours.transport, link.accepted);
  }
  // Stops once our side has closed.
  void Drip(const std::string& bytes) {
    for (char c : bytes) {
      if (!Alive()) return;
      link.Send(std::string(1, c));
      Pump();
    }
  }
  bool Alive() { return identified && !ours.Closed(); }
  std::string Log() {
    char text[BITPEER_LOG_SIZE];
    BitPeer_GetLastLog(ours.peer, text, sizeof text);
    return text;
  }
};

// The initiator's opening: Ya and PadA dripped, Yb read, the secret learnt.
void Open(Receiver& r, TestKeys& keys) {
  r.Drip(keys.Public() + Pad(33));
  for (int turns = 0; turns < 20; turns++) r.Pump();
  keys.Learn(r.link.Read(96));
}

TEST(MseReceiver, AnInitiatorDrippingByteByByteIsAnsweredWithTheMethodItMayUse) {
  struct Case {
    uint32_t provide;
    int padC;
    bool closed;
    uint32_t select;  // 0: refused
    int type;
  } cases[] = {
      {BITPEER_CRYPTO_RC4, 0, false, BITPEER_CRYPTO_RC4, BITPEER_PE},
      {BITPEER_CRYPTO_RC4, 512, false, BITPEER_CRYPTO_RC4, BITPEER_PE},
      {BITPEER_CRYPTO_RC4 | BITPEER_CRYPTO_PLAIN, 0, false, BITPEER_CRYPTO_PLAIN, BITPEER_PLAINTEXT},
      {BITPEER_CRYPTO_PLAIN, 7, false, BITPEER_CRYPTO_PLAIN, BITPEER_PLAINTEXT},
      {BITPEER_CRYPTO_RC4 | BITPEER_CRYPTO_PLAIN, 0, true, BITPEER_CRYPTO_RC4, BITPEER_PE},
      {BITPEER_CRYPTO_PLAIN, 0, true, 0, 0},
      {0x10, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("provide " + std::to_string(c.provide) + " padC " + std::to_string(c.padC) +
                 (c.closed ? " closed" : ""));
    Torrent other(3, "other.bin"), torrent(12, "file.bin", c.closed);
    torrent.Have({0});
    Receiver r({other.content, torrent.content});
    TestKeys keys;
    Open(r, keys);
    std::string hash = torrent.InfoHash();
    TestRc4 a = keys.Key("keyA", hash), b = keys.Key("keyB", hash);
    r.Drip(keys.Req1() + keys.Req2Req3(hash) +
           a.Apply(std::string(8, '\0') + Be32(c.provide) + Be16(c.padC) + Pad(size_t(c.padC)) +
                   Be16(BITPEER_HANDSHAKE_SIZE) + Standard(hash, kRemoteId, true)));
    ASSERT_EQ(r.matched, torrent.content);
    if (!c.select) {
      ASSERT_TRUE(r.ours.RunToClose());
      EXPECT_EQ(r.ours.Failure(), "Key Exchanged failed on unsupported crypto (" + Hex8(c.provide) + ")");
      continue;
    }
    ASSERT_TRUE(r.ours.RunToGood()) << r.ours.Failure();
    EXPECT_EQ(BitPeer_GetConnectionType(r.ours.peer), c.type);
    bool rc4 = c.select == BITPEER_CRYPTO_RC4;
    auto read = [&](size_t n) { return r.link.Read(n); };
    std::string after = AfterVc(read, &b);
    after += r.link.Read(6 - after.size());
    ASSERT_EQ(b.Apply(after), Be32(c.select) + Be16(0));
    auto clear = [&](const std::string& bytes) { return rc4 ? b.Apply(bytes) : bytes; };
    EXPECT_EQ(clear(r.link.Read(BITPEER_HANDSHAKE_SIZE)), Standard(hash, r.ours.engine.PeerId(), true));
    EXPECT_EQ(clear(r.link.Read(4 + 1 + 2)), Msg(PEERWIRE_BITFIELD, {}, std::string("\x80\x00", 2)));
    std::string have = Msg(PEERWIRE_HAVE, {7});
    r.link.Send(rc4 ? a.Apply(have) : have);
    EXPECT_TRUE(r.ours.Run([&] { return Bitfield_Test(BitPeer_GetPeerPieces(r.ours.peer), 7) == 1; }));
    EXPECT_EQ(Bitfield_Test(BitPeer_GetPeerPieces(r.ours.peer), 7), 1);
  }
}

TEST(MseReceiver, AnOfferForNoTorrentOfOursIsDropped) {
  Torrent torrent(4, "file.bin"), stranger(5, "stranger.bin");
  Receiver r({torrent.content});
  TestKeys keys;
  Open(r, keys);
  r.Drip(keys.Req1() + keys.Req2Req3(stranger.InfoHash()));
  EXPECT_EQ(r.identified, 0);
  EXPECT_EQ(r.Log(), "Unable to find content match - connection closed");
}

// ---------------------------------------------------------------------------------------------
// Our initiator against a receiver played by the test on a loopback server.

struct ReceiverScript {
  int padB = 0;
  uint32_t select = BITPEER_CRYPTO_RC4;
  int padD = 0;
};

// Plays the receiver: reads our public value, answers with its own and PadB, checks our hashes and
// offer, then selects and sends its handshake and a Have of piece 7.
class ScriptedReceiver {
 public:
  ScriptedReceiver(const std::string& infoHash, ReceiverScript script) : hash_(infoHash), script_(script) {}
  int Port() const { return server_.Port(); }
  std::string Offer() {
    std::lock_guard<std::mutex> hold(lock_);
    return offer_;
  }

 private:
  void Serve(LoopbackConnection& connection) {
    std::string got;
    auto take = [&](size_t n) {
      while (got.size() < n && connection.ReadSome(&got)) {
      }
      std::string front = got.substr(0, n);
      got.erase(0, front.size());
      return front;
    };
    TestKeys keys;
    keys.Learn(take(96));
    connection.Send(keys.Public() + Pad(size_t(script_.padB)));
    while (got.find(keys.Req1()) == std::string::npos && connection.ReadSome(&got)) {
    }
    size_t at = got.find(keys.Req1());
    if (at == std::string::npos) return;
    got.erase(0, at + 20);
    if (take(20) != keys.Req2Req3(hash_)) return;
    TestRc4 a = keys.Key("keyA", hash_), b = keys.Key("keyB", hash_);
    std::string offer = a.Apply(take(16 + BITPEER_HANDSHAKE_SIZE));
    {
      std::lock_guard<std::mutex> hold(lock_);
      offer_ = offer;
    }
    std::string reply = Standard(hash_, kRemoteId, false) + Msg(PEERWIRE_HAVE, {7});
    std::string answer =
        b.Apply(std::string(8, '\0') + Be32(script_.select) + Be16(script_.padD) + Pad(size_t(script_.padD)));
    connection.Send(answer + (script_.select == BITPEER_CRYPTO_RC4 ? b.Apply(reply) : reply));
    while (connection.ReadSome(&got)) {
    }
  }

  std::string hash_;
  ReceiverScript script_;
  std::mutex lock_;
  std::string offer_;
  LoopbackServer server_{[this](LoopbackConnection& connection) { Serve(connection); }};
};

TEST(MseInitiator, APeOrPlainTextOfferCompletesWhateverPadBItFindsAndOnlyWithTheMethodOffered) {
  struct Case {
    int type;
    ReceiverScript script;
    const char* failure;  // null: reaches Good
    bool closed = false;
  } cases[] = {
      {BITPEER_PE, {0, BITPEER_CRYPTO_RC4, 0}, nullptr},
      {BITPEER_PE, {511, BITPEER_CRYPTO_RC4, 512}, nullptr},
      {BITPEER_PLAINTEXT, {511, BITPEER_CRYPTO_PLAIN, 3}, nullptr},
      {BITPEER_PE, {20, BITPEER_CRYPTO_RC4, 513}, "Key Exchanged failed on PadD skip (513)"},
      {BITPEER_PE, {0, BITPEER_CRYPTO_PLAIN, 0}, "Key Exchanged failed on unsupported crypto (00000001)"},
      {BITPEER_PE, {0, BITPEER_CRYPTO_RC4 | BITPEER_CRYPTO_PLAIN, 0},
       "Key Exchanged failed on unsupported crypto (00000003)"},
      {BITPEER_PLAINTEXT, {0, BITPEER_CRYPTO_RC4, 0}, "Key Exchanged failed on unsupported crypto (00000002)"},
      {BITPEER_PE, {3, BITPEER_CRYPTO_RC4, 0}, nullptr, true},
      {BITPEER_PLAINTEXT, {0, BITPEER_CRYPTO_PLAIN, 0}, "Unsupported encryption mode (4)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " padB " + std::to_string(c.script.padB) + " select " +
                 std::to_string(c.script.select) + " padD " + std::to_string(c.script.padD) +
                 (c.closed ? " closed" : ""));
    Torrent torrent(12, "file.bin", c.closed);
    ScriptedReceiver remote(torrent.InfoHash(), c.script);
    Connection ours;
    ours.Contact(torrent.content, remote.Port(), c.type);
    if (c.failure) {
      ASSERT_TRUE(ours.RunToClose());
      EXPECT_EQ(ours.Failure(), c.failure);
      EXPECT_EQ(ours.handshakeFailed, 1);
      continue;
    }
    ASSERT_TRUE(ours.Run([&] { return Bitfield_Test(BitPeer_GetPeerPieces(ours.peer), 7) == 1; }));
    ASSERT_EQ(ours.Phase(), BITPEER_GOOD) << ours.Failure();
    EXPECT_EQ(Bitfield_Test(BitPeer_GetPeerPieces(ours.peer), 7), 1);
    uint32_t offered = c.type == BITPEER_PE ? BITPEER_CRYPTO_RC4 : BITPEER_CRYPTO_PLAIN;
    EXPECT_EQ(remote.Offer(), std::string(8, '\0') + Be32(offered) + Be16(0) + Be16(BITPEER_HANDSHAKE_SIZE) +
                                  Standard(torrent.InfoHash(), ours.engine.PeerId(), true));
  }
}

TEST(MseInitiator, AReceiverThatNeverAnswersTimesOutAsAHandshakeFailure) {
  Torrent torrent(4);
  ScriptedPeer silent(SIZE_MAX, "");
  Connection ours;
  BitPeer_SetHandshakeTimeout(ours.peer, 0.3);
  ours.Contact(torrent.content, silent.Port(), BITPEER_PE);
  ASSERT_TRUE(ours.RunToClose());
  EXPECT_EQ(ours.handshakeFailed, 1);
  EXPECT_EQ(ours.Failure().rfind("Handshake timed out in phase KeyExchange", 0), 0u) << ours.Failure();
  EXPECT_GE(silent.Received().size(), 96u);
}

TEST(MseInitiator, EveryAttemptDrawsAFreshKeyAndAPeerThatHangsUpFailsItAsAHandshake) {
  Torrent torrent(4);
  ScriptedPeer remote(BITPEER_KEY_SIZE, "", BITPEER_KEY_SIZE);  // hangs up once it holds a public value
  Connection ours;
  ours.Contact(torrent.content, remote.Port(), BITPEER_PE);
  std::vector<std::string> publics;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt) {
      ASSERT_EQ(Transport_Open(ours.transport, SOCKET_KIND_TCP), 1);
      Transport_SetBlocking(ours.transport, 0);
      ASSERT_EQ(Transport_Connect(ours.transport, ADDRESS_LOOPBACK, remote.Port()), 1);
      BitPeer_SetPhase(ours.peer, BITPEER_CONTACT);
    }
    ASSERT_TRUE(ours.RunToClose());
    EXPECT_EQ(ours.handshakeFailed, 1);
    EXPECT_EQ(ours.Failure(), "Key Exchange failed - connection closed");
    publics.push_back(remote.Received().substr(0, BITPEER_KEY_SIZE));
  }
  EXPECT_EQ(publics[0].size(), size_t(BITPEER_KEY_SIZE));
  EXPECT_NE(publics[0], publics[1]);
}

// ---------------------------------------------------------------------------------------------
// Our initiator against our receiver.

TEST(MseEngines, BothEndsAgreeAndTheirMessagesCrossInBothDirections) {
  for (int type : {BITPEER_PE, BITPEER_PLAINTEXT}) {
    SCOPED_TRACE("type " + std::to_string(type));
    Torrent mine(12), theirs(12);
    mine.Have({1});
    theirs.Have({2, 3});
    Incoming link;  // its listener takes our outgoing connection; its own client stays idle
    IpAddress address{};
    int port = 0;
    Transport_GetLocalAddress(link.listener, &address, &port);
    Connection out;
    out.Contact(mine.content, port, type);
    Transport* accepted = nullptr;
    ASSERT_EQ(Transport_Accept(link.listener, &accepted), 1);
    Transport_SetBlocking(accepted, 0);
    Connection in;
    BitPeer_SetTransport(in.peer, accepted);
    BitPeer_SetPhase(in.peer, BITPEER_CONTACT);
    Transport_Destroy(&in.transport);
    in.transport = accepted;
    Content* matched = nullptr;
    Content* list[] = {theirs.content};
    auto both = [&](const std::function<bool()>& done) {
      for (double end = Time_Seconds() + 10; Time_Seconds() < end && !out.Closed() && !in.Closed();) {
        if (done()) return true;
        out.Step();
        if (matched) {
          in.Step();
        } else if (!BitPeer_Identify(in.peer, list, 1, &matched)) {
          return false;
        } else if (matched) {
          in.Adopt(matched);
          BitPeer_SetPhase(in.peer, BITPEER_HANDOFF);
        }
      }
      return false;
    };
    auto has = [](Connection& c, int32_t piece) { return Bitfield_Test(BitPeer_GetPeerPieces(c.peer), piece) == 1; };
    ASSERT_TRUE(both([&] { return out.Phase() == BITPEER_GOOD && in.Phase() == BITPEER_GOOD; }))
        << out.Failure() << " / " << in.Failure();
    EXPECT_EQ(BitPeer_GetConnectionType(out.peer), type);
    EXPECT_EQ(BitPeer_GetConnectionType(in.peer), type);
    ASSERT_TRUE(both([&] { return has(out, 2) && has(out, 3) && has(in, 1); }));
    BitPeer_SendHave(out.peer, 5);
    BitPeer_SendHave(in.peer, 9);
    EXPECT_TRUE(both([&] { return has(out, 9) && has(in, 5); }));
  }
}

}  // namespace
