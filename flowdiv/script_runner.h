#pragma once
// The flow-division script: keyword substitution, commands, the transcript log.
#include <cstdint>
#include <string>
#include <vector>

// Texts that the replacement keywords stand for in one run. nexthop is empty
// when the request has none.
struct ScriptKeywords {
    std::string host;
    std::string netmask;
    std::string network;
    std::string nexthop;
    bool divert = true;
};

// Replaces the keywords of the script in place, one first occurrence at a
// time, until none is left that can be replaced.
void SubstituteKeywords(std::string& script, const ScriptKeywords& keywords);

// Erases from the block every occurrence of each non-empty secret in turn,
// as erasing its first occurrence until none is left would (an erasure can
// join the bytes around it into a new occurrence), in time linear in the block.
void EraseSecrets(std::string& block, const std::vector<std::string>& secrets);

// Plays the current script's divert or cancel variant against its routers,
// appending one block per command to flowdiv.log with every secret erased.
// The caller has already admitted the request.
void PlayFlowDivisionScript(uint32_t address, uint32_t netmask, uint32_t nexthop, bool divert);
