// The running part of plaveth: the engine around one prepared torrent, watched until it ends and
// stopped in order.
#pragma once
#include <vector>

#include "corelib/socket.h"

struct Base;
struct Manager;

// Starts the manager and the base (with the peers named by hand), shows the status and waits:
// until the content is complete with every file under its final name and the trackers told, or
// with seed until a stop signal, or until a stop signal or a failure of the base. Then stops the
// base and the manager. Returns the download's exit code (tools/download_command.h).
// A port asked for (not 0) that was taken is reported on stderr.
int DownloadEngine_Run(Manager* manager, Base* base, const std::vector<HostRecord>& peers, int port, bool seed);
