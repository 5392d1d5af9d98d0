#pragma once
// The flow-division script: keyword substitution, commands, the transcript log.
#include <cstdint>
#include <string>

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

// Plays the current script's divert or cancel variant against its routers,
// appending one block per command to flowdiv.log with every secret erased.
// The caller has already admitted the request.
void PlayFlowDivisionScript(uint32_t address, uint32_t netmask, uint32_t nexthop, bool divert);
