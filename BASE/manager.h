// Engine manager: the engine's root object and its one networking thread. It keeps the torrents
// (members, each owning a content base), listens for peers on one TCP port (the UDT listener
// answers "not available" until that transport exists), accepts incoming connections, identifies
// each across all members and hands it to the torrent it asks for, and gives every member its turn.
// A turn waits on the engine's sockets for at most 1 ms, so an idle engine sleeps in the system.
//
// The application thread creates, configures, starts, stops and destroys the manager and adds and
// removes members; everything else runs on the manager thread.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

struct Base;
struct BitPeerManager;
struct IPFilter;
struct Manager;
struct TrafficShape;
struct ManagerMember;
struct Random;

constexpr int MANAGER_TEXT_SIZE = 80;
constexpr int MANAGER_PREFIX_SIZE = 10;
constexpr int MANAGER_CONNECTING_LIMIT = 10;  // outgoing connections in Contact before contacting stops
constexpr int MANAGER_HANDSHAKE_LIMIT = 20;   // connections in a handshake or pending identification
constexpr int MANAGER_ACCEPT_PASSES = 10;     // the accept step runs this + 1 passes at most
constexpr int MANAGER_PENDING_PER_ADDRESS = 2;   // unidentified connections from one address at once
constexpr double MANAGER_IDENTIFY_TIMEOUT = 30;  // seconds an incoming connection may stay unidentified
constexpr double MANAGER_SILENT_TIMEOUT = 5;     // and one that has sent nothing
constexpr double MANAGER_TRACKER_DRAIN = 15;     // seconds the stop waits for final announces
constexpr int MANAGER_STOP_WAIT_MS = 120000;
constexpr int MANAGER_RANDOM_PORT_LOW = 1024;
constexpr int MANAGER_RANDOM_PORT_HIGH = 65535;
constexpr char MANAGER_PRODUCT[] = "Veltis Core";
constexpr char MANAGER_VERSION[] = "0.80";
constexpr char MANAGER_PEER_ID_PREFIX[] = "-VC0081-";

int Manager_Create(Manager** manager);
// Stops the thread, waits for it without limit if the timed wait of the stop ran out, then frees
// the members and everything else.
int Manager_Destroy(Manager** manager);
// Starts or stops the thread; the same value twice does nothing. A stop waits up to 120 s.
int Manager_SetRunning(Manager* manager, int running);
// Port mapping of the listening port on the internet gateway, started and stopped with the
// thread: on by default; a change takes effect at the next start.
int Manager_SetPortMapping(Manager* manager, int on);
int Manager_GetPortMapping(Manager* manager, struct TraverseStatus* status);
struct Traverse* Manager_GetTraverse(Manager* manager);
// The resume accelerator of every member: created switched off, destroyed after the members.
struct Kickstart* Manager_GetKickstart(Manager* manager);
int Manager_IsRunning(Manager* manager);
// Any thread, after posting work for the engine: the engine thread takes a turn at once.
int Manager_Wake(Manager* manager);
// Turns the engine thread has taken since it was created.
int64_t Manager_GetTurns(Manager* manager);

// A new member with its content base (verbose, parented to the manager); the caller holds one
// reference and releases it with Manager_ReleaseMember.
int Manager_AddMember(Manager* manager, void* data, ManagerMember** member);
// Tags the member and stops its base; the member is freed once no reference is held and its
// tracker is idle (or the manager stops).
int Manager_RemoveMember(Manager* manager, ManagerMember* member);
// The first untagged member with a reference taken; null when there is none.
int Manager_FirstMember(Manager* manager, ManagerMember** member);
// Drops the reference of *member and takes one of the next untagged member (null at the end).
int Manager_NextMember(Manager* manager, ManagerMember** member);
int Manager_ReleaseMember(Manager* manager, ManagerMember** member);
int Manager_GetMemberCount(Manager* manager);
Base* Manager_GetBase(Manager* manager, ManagerMember* member);
int Manager_SetMemberData(Manager* manager, ManagerMember* member, void* data);
void* Manager_GetMemberData(Manager* manager, ManagerMember* member);

// Listening: taken up by the next turn. Address ADDRESS_NONE (first byte 0) means all interfaces;
// port 0 a random port, replaced by the port bound once listening succeeds.
int Manager_SetListenAddress(Manager* manager, IpAddress address);
IpAddress Manager_GetListenAddress(Manager* manager);
int Manager_SetListenPort(Manager* manager, int port);
int Manager_GetListenPort(Manager* manager);
// The TCP listener's local address and port; 0 while there is no listener.
int Manager_GetBoundEndpoint(Manager* manager, IpAddress* address, int* port);

int Manager_SetUserAgent(Manager* manager, const char* agent);
int Manager_GetUserAgent(Manager* manager, char* text, int size);
// Stores the prefix (up to 9 characters, of which the first 8 go into the peer id) and builds a new
// peer id around the engine's unique id.
int Manager_SetPeerIdPrefix(Manager* manager, const char* prefix);
int Manager_GetPeerId(Manager* manager, uint8_t* peerId, int size);
// Drawn for each run: the adapter part is random, never the network adapter's hardware address.
uint32_t Manager_GetUniqueId(Manager* manager);
// The tracker key: from the system's secure generator.
uint32_t Manager_GetAnnounceKey(Manager* manager);
int Manager_GetProxy(Manager* manager, char* text, int size);

int Manager_SetFastExtension(Manager* manager, int on);
int Manager_GetFastExtension(Manager* manager);
int Manager_GetMessageTrace(Manager* manager);
int Manager_GetAcceptTypes(Manager* manager);
int Manager_GetConnectTypes(Manager* manager);
// The transports (TRANSPORT_MASK_*) listened on and contacted over; by default both are listened
// on and peers are contacted over TCP. A change takes effect at the next turn.
int Manager_SetTransportTypes(Manager* manager, int mask);
int Manager_GetTransportTypes(Manager* manager);
int Manager_GetConnectingLimit(Manager* manager);
int Manager_GetHandshakeLimit(Manager* manager);
int Manager_SetAllowLocalIP(Manager* manager, int allow);
int Manager_GetAllowLocalIP(Manager* manager);
// Seconds an incoming connection may stay unidentified (30 by default; tests shorten it).
int Manager_SetIdentifyTimeout(Manager* manager, double seconds);
// Seconds the stop waits for the trackers' final announces (15 by default; tests shorten it).
int Manager_SetTrackerDrain(Manager* manager, double seconds);

// The shared buffer: locked from acquire to release, grown (never shrunk) to the size asked for.
int Manager_AcquireSharedBuffer(Manager* manager, int size, uint8_t** buffer);
int Manager_ReleaseSharedBuffer(Manager* manager);

// The handshake count, kept by the peer connections. GetHandshakes adds the incoming connections
// still waiting for identification: both count against the handshake limit.
int Manager_AddHandshake(Manager* manager);
int Manager_RemoveHandshake(Manager* manager);
int Manager_GetHandshakes(Manager* manager);
int Manager_GetConnecting(Manager* manager);
int Manager_SetConnecting(Manager* manager, int count);
int Manager_GetPendingCount(Manager* manager);
// Incoming connections taken for identification since the manager was created.
int64_t Manager_GetAcceptedCount(Manager* manager);

// What a peer connection asks of the manager.
int Manager_GetPeerRecord(Manager* manager, BitPeerManager* record);
IPFilter* Manager_GetIPFilter(Manager* manager);
Random* Manager_GetRandom(Manager* manager);

// The engine-wide traffic shaper: ticked on every turn, configured by nobody, so it admits
// everything; a base without a shaper of its own binds its classes here.
TrafficShape* Manager_GetTrafficShape(Manager* manager);
