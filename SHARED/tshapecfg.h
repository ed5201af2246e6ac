// Traffic-shaping configuration: a torrent base's own shaper built from an XML document. The
// section "Application.TrafficShape" holds the shaper's switches and its rule sets;
// "Application.TrafficShape.Objects" binds the torrent's peers and web seeds to leaf classes through
// the entry whose "MetaFile" names the torrent's metainfo. The document is fetched from an override
// URL when one is given and holds the section, otherwise it is the settings document.
#pragma once

struct Base;
struct Xml;

// Levels of rules below a rule set's root; a deeper rule is skipped with everything below it.
constexpr int TSHAPECFG_MAX_DEPTH = 16;

// settings may be null (no settings document); overrideUrl may be empty. 1 when the rules were read
// and the classes bound (also when no entry names the torrent); 0 otherwise, logged. The shaper
// keeps whatever state was reached.
int Torrent_ConfigureTrafficShape(Xml* settings, Base* base, const char* overrideUrl);
