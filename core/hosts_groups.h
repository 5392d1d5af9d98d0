#pragma once
// The settings files hosts.ini (g_HostConfigs) and groups.ini (g_HostGroups,
// g_NextGroupId), and the address-to-group map that the poll threads consult.
#include <cstdint>
#include <string>
#include <vector>

#include "core/lock.h"

// Read and written on the user-interface thread, at start-up and at exit.
// A file that cannot be written keeps its old content; the reason goes to
// *error when given (false returned), else into the "Fatal Error" box.
void LoadHosts(const char* name);
bool SaveHosts(const char* name, std::string* error = nullptr);
void LoadGroups(const char* name);
bool SaveGroups(const char* name, std::string* error = nullptr);

// Mask of the n high bits, network byte order; all ones outside 1..31.
uint32_t PrefixToMask(int32_t prefix);
// "a.b.c.d-e.f.g.h": both ends in host byte order; false when either is invalid.
bool ParseAddressRange(const char* text, uint32_t* first, uint32_t* last);
// "a.b.c.d/n" or "a.b.c.d": address and mask in host byte order (a single
// address has an all-ones mask); false when the address is invalid.
bool ParseCidr(const char* text, uint32_t* address, uint32_t* mask);

// One run of addresses (host byte order, both ends included) and the group
// that covers it.
struct AddressInterval {
    uint32_t first;
    uint32_t last;
    int32_t group_id;
};

// The addresses that the groups' host texts cover, as sorted, disjoint
// intervals: where groups overlap, the group with the highest number wins.
// A block costs one interval, not one entry per address.
extern std::vector<AddressInterval> g_AddressGroups;
extern CLock g_AddressGroupsLock;  // innermost

// Rebuilds g_AddressGroups from g_HostGroups (user-interface thread).
void RebuildGroupAddressMap();
// The group_id of the group covering an address (network byte order), or -1.
// Any thread.
int32_t GroupIdOfAddress(uint32_t address);
