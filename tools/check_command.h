// plaveth-meta FILE --check DIR: checks the torrent's data under DIR (any spelling but empty).
#pragma once

struct Content;

// Prints "pieces_present: N/M" and "bytes_left: X"; 0 on success, 1 on failure.
int CheckCommand_Run(Content* content, const char* folder);
