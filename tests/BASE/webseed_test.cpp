// Web seeds: file URLs from the metainfo's url-list, and whole downloads from small HTTP servers
// on loopback that answer well, ignore ranges, lie about ranges, cut answers, refuse, are busy or
// serve damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "BASE/bitbase.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/piecepicker.h"
#include "BASE/urllist.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "tests/BASE/swarm_fixture.h"
#include "corelib/url.h"
#include "tests/loopback.h"

namespace {

using swarm_test::Engine;
using swarm_test::kPiece;

struct UrlCase {
  const char* base;
  int multiFile;
  const char* name;
  const char* path;
  const char* expected;
};

TEST(WebSeedUrl, FollowsTheUrlListRulesAndEscapesEveryName) {
  const UrlCase cases[] = {
      {"http://h/seed/", 0, "one.iso", "one.iso", "http://h/seed/one.iso"},
      {"http://h/exact/file.iso", 0, "one.iso", "one.iso", "http://h/exact/file.iso"},
      {"http://h/seed/", 1, "t", "sub/b.bin", "http://h/seed/t/sub/b.bin"},
      {"http://h/seed", 1, "t", "a.bin", "http://h/seed/t/a.bin"},
      {"http://h/", 1, "my files", "x y/z.bin", "http://h/my%20files/x%20y/z.bin"},
      {"http://h/", 0, "a\r\nHost: evil#?%;.bin", "", "http://h/a%0D%0AHost%3A%20evil%23%3F%25%3B.bin"},
      {"http://h/", 1, "t", "\xC3\xA9/~ok-._", "http://h/t/%C3%A9/~ok-._"},
  };
  for (const UrlCase& c : cases) {
    char url[URL_TEXT_SIZE];
    ASSERT_EQ(WebPeer_FileUrl(c.base, c.multiFile, c.name, c.path, url, sizeof url), 1) << c.base;
    EXPECT_STREQ(url, c.expected);
  }
  char small[24];
  EXPECT_EQ(WebPeer_FileUrl("http://h/", 1, "torrent", "a-long-file-name.bin", small, sizeof small), 0);
}

// Metainfo from the test: url-list as a text or a list, single and several files.
struct UrlListFixture : testing::Test {
  TempDir dir;
  Content* content = nullptr;
  void SetUp() override { Content_Create(&content); }
  void TearDown() override { Content_Destroy(&content); }
  int Load(const std::string& bytes) {
    std::string path = dir / "t.torrent";
    WriteWholeFile(path, bytes);
    Content_SetSource(content, SOURCE_FILE, path.c_str());
    return Content_Load(content);
  }
  // The URL of every file on every web seed, as the web peers ask for them.
  std::vector<std::string> FileUrls() {
    std::vector<std::string> urls;
    UrlList* list = Content_GetReliableList(content);
    FileList* files = Content_GetFileList(content);
    char name[256];
    FileList_GetTorrentName(files, name, sizeof name);
    UrlEntry* entry = nullptr;
    for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry)) {
      FileMember* member = nullptr;
      for (int each = FileList_First(files, &member); each; each = FileList_Next(files, &member)) {
        char url[URL_TEXT_SIZE];
        EXPECT_EQ(WebPeer_FileUrl(UrlList_GetUrl(list, entry), FileList_IsMultiFile(files), name,
                                  FileList_GetMemberName(files, member), url, sizeof url),
                  1);
        urls.push_back(url);
      }
    }
    return urls;
  }
};

TEST_F(UrlListFixture, SingleFileTorrentsTakeTheNameOnlyAfterASlash) {
  // A single-file info dictionary: "length" and "name" instead of "files".
  std::string single = "d6:lengthi4e4:name7:one.iso12:piece lengthi16384e6:pieces" +
                       Str(engine_test::Sha1Of("data")) + "e";
  ASSERT_EQ(Load("d8:url-listl" + Str("http://a/dir/") + Str("http://b/one.iso") + "e4:info" + single + "e"), 1);
  EXPECT_EQ(FileUrls(), (std::vector<std::string>{"http://a/dir/one.iso", "http://b/one.iso"}));
  ASSERT_EQ(Load("d8:url-list" + Str("http://c/") + "4:info" + single + "e"), 1);
  EXPECT_EQ(FileUrls(), std::vector<std::string>{"http://c/one.iso"});
}

TEST_F(UrlListFixture, MultiFileTorrentsPutNameAndPathUnderTheUrl) {
  std::string torrent = MakeTorrent("my t", {{"a b.bin", "1"}, {"sub/c#d.bin", "2"}}, 16384);
  ASSERT_EQ(Load("d8:url-listl" + Str("http://a/seed/") + Str("http://b/seed") + "e" + torrent.substr(1)), 1);
  EXPECT_EQ(FileUrls(), (std::vector<std::string>{"http://a/seed/my%20t/a%20b.bin", "http://a/seed/my%20t/sub/c%23d.bin",
                                                  "http://b/seed/my%20t/a%20b.bin",
                                                  "http://b/seed/my%20t/sub/c%23d.bin"}));
}

// An HTTP/1.1 file server for one torrent folder, with the faults a web seed meets.
enum class Serve {
  kRanges, kIgnoreRanges, kIgnoreRangesDamagedOnce, kWrongRange, kCutShort, kMissing, kBusyOnce, kDamaged, kToHttps,
  kEndlessRedirect, kMoved, kHoldForTwo, kIgnoreRangesSlowFirst
};

class SeedServer {
 public:
  SeedServer(std::map<std::string, std::string> files, Serve mode)
      : files_(std::move(files)), mode_(mode), server_([this](LoopbackConnection& c) { Run(c); }, "127.0.0.1", true) {}

  std::string Url() const { return server_.Url("/"); }
  // kMoved: every request is sent there, its path appended.
  void MoveTo(const std::string& url) {
    std::lock_guard<std::mutex> hold(lock_);
    movedTo_ = url;
  }
  std::vector<std::string> Requests() { return server_.Requests(); }
  std::vector<double> Times() {
    std::lock_guard<std::mutex> hold(lock_);
    return times_;
  }
  double BusyAt() {
    std::lock_guard<std::mutex> hold(lock_);
    return busyAt_;
  }
  // The most requests that were waiting for their answers at once (kHoldForTwo).
  int MostInFlight() const { return mostInFlight_; }

 private:
  void Run(LoopbackConnection& c) {
    for (std::string request; !(request = c.ReadRequest()).empty();) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        times_.push_back(Time_Seconds());
      }
      if (mode_ == Serve::kHoldForTwo) HoldForTwo();
      if (mode_ == Serve::kIgnoreRangesSlowFirst && slowed_++ == 0)  // a later request is answered first
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!Answer(c, request)) return;
    }
  }

  // Each answer waits until a second request is out (at most 5 s).
  void HoldForTwo() {
    int now = ++inFlight_;
    for (int most = mostInFlight_; now > most && !mostInFlight_.compare_exchange_weak(most, now);) {
    }
    for (double end = Time_Seconds() + 5; mostInFlight_ < 2 && Time_Seconds() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inFlight_--;
  }

  static std::string Header(const std::string& status, size_t length, const std::string& more = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + more + "\r\n";
  }

  static std::string Unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '%' && i + 2 < text.size()) {
        plain += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        plain += text[i];
      }
    }
    return plain;
  }

  bool Answer(LoopbackConnection& c, const std::string& request) {
    size_t start = request.find(' ') + 1;
    std::string target = request.substr(start, request.find(" HTTP/") - start);
    std::string path = Unescape(target.substr(0, target.find('?')));
    auto found = files_.find(path);
    if (mode_ == Serve::kToHttps) return c.Send(Header("302 Found", 0, "Location: https://127.0.0.1:1" + path + "\r\n"));
    if (mode_ == Serve::kEndlessRedirect) return c.Send(Header("302 Found", 0, "Location: " + path + "x\r\n"));
    if (mode_ == Serve::kMoved) {
      std::lock_guard<std::mutex> hold(lock_);
      return c.Send(Header("302 Found", 0, "Location: " + movedTo_ + path.substr(1) + "?from=moved\r\n"));
    }
    if (mode_ == Serve::kMissing || found == files_.end()) return c.Send(Header("404 Not Found", 0));
    if (mode_ == Serve::kBusyOnce && busy_++ == 0) {
      std::lock_guard<std::mutex> hold(lock_);
      busyAt_ = Time_Seconds();
      return c.Send(Header("503 Busy", 0, "Retry-After: 1\r\n"));
    }
    const std::string& file = found->second;
    size_t at = request.find("Range: bytes=");
    if (mode_ == Serve::kIgnoreRangesDamagedOnce) {
      // The first answer is the whole file with the first byte asked for damaged.
      std::string whole = file;
      size_t first = at == std::string::npos ? 0 : std::stoul(request.substr(at + 13));
      if (damaged_++ == 0) whole[first] = char(~whole[first]);
      return c.Send(Header("200 OK", whole.size()) + whole);
    }
    if (mode_ == Serve::kIgnoreRangesSlowFirst) {  // the body trickles in
      if (!c.Send(Header("200 OK", file.size()))) return false;
      for (size_t sent = 0; sent < file.size(); sent += 16384) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!c.Send(file.substr(sent, 16384))) return false;
      }
      return true;
    }
    if (at == std::string::npos || mode_ == Serve::kIgnoreRanges) return c.Send(Header("200 OK", file.size()) + file);
    size_t first = std::stoul(request.substr(at + 13)), dash = request.find('-', at);
    size_t last = std::stoul(request.substr(dash + 1));
    if (mode_ == Serve::kWrongRange) first++, last++;
    std::string part = file.substr(first, last - first + 1);
    if (mode_ == Serve::kDamaged)  // every piece gets a wrong byte
      for (size_t at = 0; at < part.size(); at += kPiece / 2) part[at] = char(~part[at]);
    std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        std::to_string(file.size()) + "\r\n";
    std::string head = Header("206 Partial Content", part.size(), range);
    if (mode_ == Serve::kCutShort) {
      c.Send(head + part.substr(0, part.size() / 2));
      return false;
    }
    return c.Send(head + part);
  }

  std::map<std::string, std::string> files_;
  Serve mode_;
  std::atomic<int> busy_{0};
  std::atomic<int> damaged_{0};
  std::atomic<int> inFlight_{0};
  std::atomic<int> slowed_{0};
  std::atomic<int> mostInFlight_{0};
  double busyAt_ = 0;
  std::mutex lock_;
  std::vector<double> times_;
  std::string movedTo_;
  LoopbackServer server_;
};

struct PeerView {
  int state;
  int readMode;
  double retryDelay;
  WebPeerTotals totals;
  std::string status;
};

struct WebSeedFixture : swarm_test::SwarmFixture {
  std::map<std::string, std::string> Served(const std::string& folder = "/") {
    std::map<std::string, std::string> served;
    for (const SourceFile& f : files) served[folder + "t/" + f.path] = f.bytes;
    return served;
  }
  std::string TorrentWith(const std::vector<std::string>& seeds) {
    std::string list;
    for (const std::string& url : seeds) list += Str(url);
    std::string path = dir / "w.torrent";
    WriteWholeFile(path, "d8:url-listl" + list + "e" + MakeTorrent("t", files, kPiece).substr(1));
    return path;
  }
  // Before the start: with one connection per server and one piece per request, two servers share
  // the pieces by turns, so neither can take them all before the other answers.
  static void OnePieceAtATime(Engine& engine) {
    WebBase_SetRequestShape(Base_GetWebBase(engine.Base()), 1, kPiece);
  }
  // The web peer of the URL as last seen on the manager thread's side.
  static bool View(Engine& engine, const std::string& url, PeerView* view) {
    WebBase* web = Base_GetWebBase(engine.Base());
    WebMember* member = nullptr;
    for (int more = WebBase_First(web, &member); more; more = WebBase_Next(web, &member)) {
      WebPeer* peer = WebBase_PeerOf(member);
      if (url != WebPeer_GetBaseUrl(peer)) continue;
      view->state = WebPeer_GetState(peer);
      view->readMode = WebPeer_GetReadMode(peer);
      view->retryDelay = WebPeer_GetRetryDelay(peer);
      WebPeer_GetTotals(peer, &view->totals);
      char status[WEBPEER_STATUS_SIZE];
      WebPeer_GetStatus(peer, status, sizeof status);
      view->status = status;
      WebBase_Release(web, member);
      return true;
    }
    return false;
  }
  static bool ReachesState(Engine& engine, const std::string& url, int state, PeerView* view) {
    return engine_test::WaitFor([&] { return View(engine, url, view) && view->state == state; }, 20);
  }
  static bool Asked(const std::vector<std::string>& requests, const std::string& path, const std::string& range) {
    for (const std::string& r : requests)
      if (r.find("GET " + path + " HTTP/1.1") == 0 && r.find("Range: bytes=" + range + "\r\n") != std::string::npos)
        return true;
    return false;
  }
};

struct AskedRange {
  std::string path;
  int64_t first, last;
};

std::vector<AskedRange> RangesOf(const std::vector<std::string>& requests) {
  std::vector<AskedRange> ranges;
  for (const std::string& r : requests) {
    size_t at = r.find("Range: bytes="), dash = r.find('-', at);
    if (r.find("GET ") != 0 || at == std::string::npos) continue;
    ranges.push_back({r.substr(4, r.find(' ', 4) - 4), std::stoll(r.substr(at + 13)), std::stoll(r.substr(dash + 1))});
  }
  return ranges;
}

// Requests cover runs of pieces in a row, up to the run's size, and never cross the end of a file:
// piece 21 holds the end of a.bin (700000 bytes) and the start of sub/b.bin.
TEST_F(WebSeedFixture, RequestsCoverPiecesInARowUpToTheRunSizeAndNeverCrossAFile) {
  struct ShapeCase {
    int connections;
    int64_t runBytes;
    int64_t longestAllowed;
  };
  const ShapeCase cases[] = {{WEBPEER_CONNECTIONS, WEBPEER_RUN_BYTES, 1000001}, {1, kPiece, kPiece}};
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.runBytes);
    SeedServer seed(Served(), Serve::kRanges);
    LogCapture log;
    std::string url = "http://ws:wspass@" + seed.Url().substr(7);
    Engine leech(TorrentWith({url}), dir / ("leech" + std::to_string(c.runBytes) + "/"));
    WebBase_SetRequestShape(Base_GetWebBase(leech.Base()), c.connections, c.runBytes);
    ASSERT_TRUE(leech.Start());
    ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
    ExpectSameFiles(leech);
    EXPECT_TRUE(log.Has("Adding reliable source [http://ws:***@"));
    EXPECT_FALSE(log.Has("wspass"));
    int64_t longest = 0;
    bool endOfA = false, startOfB = false;
    for (const AskedRange& r : RangesOf(seed.Requests())) {
      int64_t size = r.path == "/t/a.bin" ? 700000 : 300001;
      EXPECT_TRUE(r.first <= r.last && r.last < size) << r.path << " " << r.first << "-" << r.last;
      longest = std::max(longest, r.last - r.first + 1);
      endOfA |= r.path == "/t/a.bin" && r.last == 699999;
      startOfB |= r.path == "/t/sub/b.bin" && r.first == 0;
    }
    EXPECT_TRUE(endOfA && startOfB);
    EXPECT_LE(longest, c.longestAllowed);
    if (c.runBytes > kPiece) {
      EXPECT_GT(longest, kPiece);
    }
    int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    Base_GetTransferTotals(leech.Base(), &read, &sent, &confirmed, &corrupt, &discarded);
    EXPECT_EQ(read, 1000001);
    EXPECT_EQ(confirmed, 1000001);
    EXPECT_EQ(corrupt, 0);
  }
}

TEST_F(WebSeedFixture, MoreThanOneRequestIsInFlightToAServer) {
  SeedServer seed(Served(), Serve::kHoldForTwo);
  Engine leech(TorrentWith({seed.Url()}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  EXPECT_GE(seed.MostInFlight(), 2);
}

TEST_F(WebSeedFixture, AServerIgnoringRangesIsReadWholeWithoutChangingTheOthers) {
  SeedServer whole(Served(), Serve::kIgnoreRanges);
  SeedServer ranged(Served(), Serve::kRanges);
  LogCapture log;
  Engine leech(TorrentWith({whole.Url(), ranged.Url()}), dir / "leech/");
  OnePieceAtATime(leech);
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  PeerView w{}, r{};
  ASSERT_TRUE(View(leech, whole.Url(), &w));
  ASSERT_TRUE(View(leech, ranged.Url(), &r));
  EXPECT_EQ(w.readMode, PICKER_SEQUENTIAL);
  EXPECT_GT(w.totals.confirmed, 0);
  EXPECT_NE(r.readMode, PICKER_SEQUENTIAL);
  EXPECT_GT(r.totals.confirmed, 0);
  // Neither seed was closed for the other's answers (one may have found nothing left to take).
  EXPECT_FALSE(log.Has("Closing at [Webserver")) << log.Text();
  // A file read whole is fetched once, not once per piece.
  int wholeA = 0;
  for (const std::string& request : whole.Requests()) wholeA += request.find("GET /t/a.bin ") == 0;
  EXPECT_LE(wholeA, 2);
}

// Several connections find that the server ignores ranges, the first answer on another connection
// than the first: from then on one whole-file request is out at a time, and a file read whole
// serves all its pieces.
TEST_F(WebSeedFixture, AServerIgnoringRangesGetsOneRequestAtATime) {
  SeedServer seed(Served(), Serve::kIgnoreRangesSlowFirst);
  LogCapture log;
  Engine leech(TorrentWith({seed.Url()}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  EXPECT_FALSE(log.Has("Request size/delivered mismatch")) << log.Text();
  EXPECT_FALSE(log.Has("Closing at [Unusable answer]"));
  int wholeA = 0;
  for (const std::string& request : seed.Requests()) wholeA += request.find("GET /t/a.bin ") == 0;
  EXPECT_LE(wholeA, WEBPEER_CONNECTIONS + 1);
}

// One damaged whole-file answer costs one failed piece: the copy held is not used again.
TEST_F(WebSeedFixture, AFileReadWholeThatFailsItsHashIsFetchedAgain) {
  SeedServer seed(Served(), Serve::kIgnoreRangesDamagedOnce);
  Engine leech(TorrentWith({seed.Url()}), dir / "leech/");
  // One connection: with more, the one whose answer is read first decides which copy is kept.
  OnePieceAtATime(leech);
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  PeerView view{};
  ASSERT_TRUE(View(leech, seed.Url(), &view));
  EXPECT_EQ(view.readMode, PICKER_SEQUENTIAL);
  EXPECT_GT(view.totals.corrupt, 0);
  EXPECT_LE(view.totals.corrupt, kPiece);
}

struct FaultCase {
  Serve mode;
  const char* status;
  double retryDelay;
};

TEST_F(WebSeedFixture, UnusableAnswersAndRedirectsAreFailuresThatNeverReachTheContent) {
  const FaultCase cases[] = {
      {Serve::kWrongRange, "Webserver answered another range (206)", WEBPEER_FIRST_BACKOFF},
      {Serve::kCutShort, "Request size/delivered mismatch", WEBPEER_FIRST_BACKOFF},
      {Serve::kMissing, "Unable to locate content from reliable source (404:", 3600},
      {Serve::kToHttps, "Failed to contact reliable source (958:", WEBPEER_FIRST_BACKOFF},
      {Serve::kEndlessRedirect, "HTTP Redirect limit reached (3)", WEBPEER_FIRST_BACKOFF},
  };
  for (const FaultCase& c : cases) {
    SeedServer seed(Served(), c.mode);
    LogCapture log;
    Engine leech(TorrentWith({seed.Url()}), dir / ("leech" + std::to_string(int(c.mode)) + "/"));
    ASSERT_TRUE(leech.Start());
    PeerView view{};
    ASSERT_TRUE(ReachesState(leech, seed.Url(), WEBPEER_FAILURE, &view)) << int(c.mode);
    EXPECT_EQ(view.retryDelay, c.retryDelay) << int(c.mode);
    // Only whole pieces that arrived before the fault reach the content, and they are good.
    EXPECT_EQ(view.totals.written, view.totals.confirmed) << int(c.mode);
    EXPECT_EQ(view.totals.corrupt, 0) << int(c.mode);
    if (c.mode != Serve::kCutShort) {
      EXPECT_EQ(view.totals.written, 0) << int(c.mode);
    }
    EXPECT_TRUE(log.Has(c.status)) << int(c.mode) << " " << view.status;
    BaseProgress progress{};
    Base_GetProgress(leech.Base(), &progress);
    EXPECT_EQ(progress.piecesPresent * kPiece, view.totals.confirmed);
  }
}

TEST_F(WebSeedFixture, ABusyServerIsAskedAgainOnlyAfterItsRetryAfter) {
  SeedServer seed(Served(), Serve::kBusyOnce);
  Engine leech(TorrentWith({seed.Url()}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  // Requests out with the one answered 503 came at once; the next only after the second asked for.
  double busyAt = seed.BusyAt();
  int after = 0;
  for (double at : seed.Times()) {
    EXPECT_FALSE(at > busyAt + 0.2 && at < busyAt + 1.0) << at - busyAt;
    after += at >= busyAt + 1.0;
  }
  EXPECT_GT(after, 0);
}

TEST_F(WebSeedFixture, ARefusedConnectionBacksOff) {
  int port;
  {
    SeedServer gone(Served(), Serve::kRanges);  // a port nobody listens on once it closes
    port = std::stoi(gone.Url().substr(17));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Engine leech(TorrentWith({url}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  PeerView view{};
  ASSERT_TRUE(ReachesState(leech, url, WEBPEER_FAILURE, &view));
  EXPECT_EQ(view.retryDelay, WEBPEER_FIRST_BACKOFF) << view.status;
  // The view is read beside the manager thread: wait for the close that follows the new delay too.
  ASSERT_TRUE(engine_test::WaitFor(
      [&] {
        return View(leech, url, &view) && view.retryDelay > WEBPEER_FIRST_BACKOFF && view.state == WEBPEER_FAILURE;
      },
      WEBPEER_FIRST_BACKOFF + 10));
  EXPECT_EQ(view.retryDelay, 2 * WEBPEER_FIRST_BACKOFF) << view.status;
  EXPECT_EQ(view.state, WEBPEER_FAILURE);
}

TEST_F(WebSeedFixture, HostileNamesReachTheServerInsideThePath) {
  files = {{"a b#?%;x.bin", RandomBytes(50000, 3)}, {"sub/c\xC3\xA9.bin", RandomBytes(20000, 4)}};
  SeedServer seed(Served(), Serve::kRanges);
  Engine leech(TorrentWith({seed.Url()}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  // Every name went out escaped, inside the request line.
  std::vector<std::string> requests = seed.Requests();
  ASSERT_FALSE(requests.empty());
  for (const std::string& r : requests)
    EXPECT_TRUE(r.find("GET /t/a%20b%23%3F%25%3Bx.bin ") == 0 || r.find("GET /t/sub/c%C3%A9.bin ") == 0) << r;
}

TEST_F(WebSeedFixture, ASeedOfDamagedDataIsDroppedAfterTwoHashFailures) {
  SeedServer damaged(Served(), Serve::kDamaged);
  SeedServer good(Served(), Serve::kRanges);
  LogCapture log;
  Engine leech(TorrentWith({damaged.Url(), good.Url()}), dir / "leech/");
  OnePieceAtATime(leech);
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  PeerView view{};
  ASSERT_TRUE(View(leech, damaged.Url(), &view));
  EXPECT_EQ(view.state, WEBPEER_FAILURE);
  EXPECT_EQ(view.retryDelay, 0);
  EXPECT_GT(view.totals.corrupt, 0);
  EXPECT_LE(view.totals.corrupt, 2 * kPiece);
  EXPECT_EQ(view.totals.confirmed, 0);
  EXPECT_TRUE(log.Has("its data failed the hash check 2 times"));
}

}  // namespace

namespace {

using swarm_test::Engine;

struct WebBaseFixture : WebSeedFixture {};

TEST_F(WebBaseFixture, TheSummaryLineShowsEachMemberByItsStateLetterUpTo300Characters) {
  std::vector<std::string> urls;
  for (int i = 0; i < 151; i++) urls.push_back("http://127.0.0.1:9/s" + std::to_string(i) + "/");
  LogCapture log;
  Engine idle(TorrentWith(urls), dir / "idle/");  // never started: only this thread drives it
  WebBase* web = Base_GetWebBase(idle.Base());
  ASSERT_EQ(WebBase_ScanSources(web), 1);
  ASSERT_EQ(WebBase_GetCount(web), 151);
  const int states[] = {WEBPEER_GOOD, WEBPEER_CONTACT, WEBPEER_FAILURE};
  WebMember* member = nullptr;
  int at = 0;
  for (int more = WebBase_First(web, &member); more && at < 3; more = WebBase_Next(web, &member))
    WebPeer_SetState(WebBase_PeerOf(member), states[at++]);
  WebBase_Release(web, member);
  ASSERT_EQ(WebBase_LogSummary(web), 1);
  // 150 letters and their blanks fill 299 characters; the 151st would pass 300.
  std::string letters = "G C F";
  for (int i = 3; i < 150; i++) letters += " S";
  EXPECT_TRUE(log.Has("Web = D:   0/   0      [151    :" + letters + "...]\n")) << log.Text();
}

TEST_F(WebBaseFixture, RatesAndSumsComeFromTheLastPassAndTheSummaryIsLoggedBesideTheSwarms) {
  SeedServer seed(Served(), Serve::kRanges);
  LogCapture log;
  Engine leech(TorrentWith({seed.Url()}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  WebBase* web = Base_GetWebBase(leech.Base());
  // Read from this thread while the manager thread fetches: never more written than received,
  // never a sum that goes back.
  WebPeerTotals seen{};
  int wrong = 0;
  ASSERT_TRUE(engine_test::WaitFor(
      [&] {
        WebPeerTotals now{};
        WebBase_GetStatistics(web, &now);
        wrong += now.received < seen.received || now.written < seen.written || now.written > now.received ||
                 now.confirmed > now.written;
        seen = now;
        return leech.Completed();
      },
      30));
  EXPECT_EQ(wrong, 0);
  ExpectSameFiles(leech);
  // Rates of whole seconds: once a second without bytes has passed, the average over the run
  // cannot pass the best second.
  double read[3] = {}, write[3] = {};
  ASSERT_TRUE(engine_test::WaitFor(
      [&] {
        WebBase_GetReadRates(web, &read[0], &read[1], &read[2]);
        WebBase_GetWriteRates(web, &write[0], &write[1], &write[2]);
        return read[2] > 0 && read[0] == 0 && write[0] == 0;
      },
      10));
  EXPECT_GT(read[1], 0);
  EXPECT_LE(read[1], read[2]);
  EXPECT_GT(write[1], 0);
  EXPECT_LE(write[1], write[2]);
  WebPeerTotals totals{};
  WebBase_GetStatistics(web, &totals);
  EXPECT_EQ(totals.received, 1000001);
  EXPECT_EQ(totals.written, 1000001);
  EXPECT_EQ(WebBase_GetWorkingCount(web), 0);
  EXPECT_TRUE(log.Has("Web Performance summary [Overall R:")) << log.Text();
  // The manager's once-a-second status: the swarm's line, then the web seeds' with the member closed.
  ASSERT_TRUE(engine_test::WaitFor([&] { return log.Has("Web = D:"); }, 5));
  std::string text = log.Text();
  size_t line = text.find("[  1    :D]\n");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.rfind("U:", line), std::string::npos);
}

}  // namespace

namespace {

struct AvailabilityCase {
  int clear;
  std::vector<uint8_t> before, after;
  bool told;  // the swarm's log says a count reached the cap
};

TEST_F(WebBaseFixture, EachLiveWebSeedAddsOneToEveryPieceUpTo250AndTellsTheSwarm) {
  Engine idle(TorrentWith({"http://127.0.0.1:9/a/", "http://127.0.0.1:9/b/", "http://127.0.0.1:9/c/"}), dir / "idle/");
  Base* base = idle.Base();
  WebBase* web = Base_GetWebBase(base);
  ASSERT_EQ(WebBase_ScanSources(web), 1);
  const AvailabilityCase cases[] = {
      {1, {7, 200, 255}, {3, 3, 3}, false},
      {0, {0, 100, 246}, {3, 103, 249}, false},
      {0, {247, 249, 250, 255}, {250, 250, 250, 255}, true},
  };
  for (const AvailabilityCase& c : cases) {
    std::vector<uint8_t> counts = c.before;
    ASSERT_EQ(WebBase_AddAvailability(web, counts.data(), int32_t(counts.size()), c.clear), 1);
    EXPECT_EQ(counts, c.after);
    char last[512];
    BitBase_GetLastLog(Base_GetBitBase(base), last, sizeof last);
    EXPECT_EQ(std::string(last) == "Availability reached 250 with the web seeds (3)", c.told) << last;
  }
  // The picker's counts: no connection has a piece, the three web seeds have them all.
  const int32_t pieces = Content_GetPieceCount(Base_GetContent(base));
  std::vector<uint8_t> counts(size_t(pieces), 99);
  ASSERT_EQ(Base_CountAvailability(base, counts.data(), pieces), 1);
  EXPECT_EQ(counts, std::vector<uint8_t>(size_t(pieces), 3));
}

}  // namespace

namespace {

TEST_F(WebSeedFixture, AfterARedirectTheNextRequestsGoStraightToTheNewServer) {
  SeedServer mirror(Served("/mirror/"), Serve::kRanges);
  SeedServer moved(Served(), Serve::kMoved);
  moved.MoveTo(mirror.Url() + "mirror/");
  Engine leech(TorrentWith({moved.Url()}), dir / "leech/");
  ASSERT_TRUE(leech.Start());
  ASSERT_TRUE(engine_test::WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
  // Only the first requests (one per connection) went to the old server; the base kept the
  // mirror's folder (not the folder of the file that was redirected, t/ or t/sub/).
  EXPECT_LE(moved.Requests().size(), size_t(WEBPEER_CONNECTIONS));
  EXPECT_GT(mirror.Requests().size(), 2 * moved.Requests().size());
  PeerView view{};
  EXPECT_TRUE(View(leech, mirror.Url() + "mirror/", &view));
  EXPECT_FALSE(View(leech, moved.Url(), &view));
}

}  // namespace

namespace {

struct EntryCase {
  Serve mode;
  int state;
  int64_t leastRead, mostRead;
};

TEST_F(WebSeedFixture, AClosedWebSeedLeavesItsStateAndBytesInTheAddressList) {
  const EntryCase cases[] = {
      {Serve::kRanges, IPLIST_CLOSED, 1000001, 1000001},  // complete: shut down normally
      {Serve::kMissing, IPLIST_FAILED, 0, 0},
      {Serve::kDamaged, IPLIST_FAILED, 2 * kPiece, 1000000},  // dropped after two pieces failed
  };
  for (const EntryCase& c : cases) {
    SeedServer seed(Served(), c.mode);
    Engine leech(TorrentWith({seed.Url()}), dir / ("leech" + std::to_string(int(c.mode)) + "/"));
    ASSERT_TRUE(leech.Start());
    IPList* list = Base_GetIPList(leech.Base());
    int port = std::stoi(seed.Url().substr(17));
    IPEntry* entry = nullptr;
    ASSERT_TRUE(engine_test::WaitFor(
        [&] { return IPList_Find(list, ADDRESS_LOOPBACK, port, IPLIST_KIND_WEBSEED, &entry) == 1; }, 20))
        << int(c.mode);
    ASSERT_TRUE(engine_test::WaitFor([&] { return IPList_GetState(list, entry) == c.state; }, 20)) << int(c.mode);
    int64_t read = -1, sent = -1;
    IPList_GetTotals(list, entry, &read, &sent);
    EXPECT_GE(read, c.leastRead) << int(c.mode);
    EXPECT_LE(read, c.mostRead) << int(c.mode);
    EXPECT_EQ(sent, 0) << int(c.mode);
    EXPECT_EQ(IPList_Find(list, ADDRESS_LOOPBACK, port, IPLIST_KIND_PEER, &entry), 0);
  }
}

}  // namespace
