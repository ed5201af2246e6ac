// IP filter: allow and deny ranges of IPv4 addresses with a default verdict. An address takes the
// verdict of the narrowest rule that holds it (the lowest start among equally narrow ones), else
// the default. Lookups search a table of disjoint segments, rebuilt after the rules change.
#pragma once

#include "corelib/socket.h"

constexpr int IPFILTER_DENY = 0;
constexpr int IPFILTER_ALLOW = 1;
constexpr int IPFILTER_LABEL_SIZE = 64;

struct IPFilter;

int IPFilter_Create(IPFilter** filter);
int IPFilter_Destroy(IPFilter** filter);
// Rules may come from outside: a start above the end or a label that does not fit is refused with
// a log line. The same range again only replaces the verdict.
int IPFilter_AddRule(IPFilter* filter, IpAddress start, IpAddress end, int verdict, const char* label);
// 1 allow, 0 deny.
int IPFilter_Allow(IPFilter* filter, IpAddress address);
int IPFilter_SetDefault(IPFilter* filter, int verdict);
// A deny rule for each address of this machine, labelled "Local IP".
int IPFilter_DenyLocalAddresses(IPFilter* filter);
int IPFilter_Count(IPFilter* filter);
int IPFilter_Print(IPFilter* filter);
int IPFilter_Clear(IPFilter* filter);
