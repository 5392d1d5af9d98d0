#include "flowdiv/script_runner.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/append_file.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "flowdiv/router_dialogue.h"

namespace {

constexpr std::string_view kHostAddress = "<HOST_ADDRESS>";
constexpr std::string_view kHostNetmask = "<HOST_NETMASK>";
constexpr std::string_view kHostNetwork = "<HOST_NETWORK>";

struct TagPair {
    std::string_view open;
    std::string_view close;
};
constexpr TagPair kNextHop{"<NEXTHOP>", "</NEXTHOP>"};
constexpr TagPair kEnable{"<FLOWDIV_ENABLE_KEYWORD>", "</FLOWDIV_ENABLE_KEYWORD>"};
constexpr TagPair kCancel{"<FLOWDIV_CANCEL_KEYWORD>", "</FLOWDIV_CANCEL_KEYWORD>"};

constexpr std::string_view kTelnetTag = "<telnet ";
constexpr std::string_view kHttpTag = "<http ";

// Made at load, so that its reserve descriptor is had before any run short;
// never destroyed, as a thread may still log while the process exits.
CAppendFile& g_Log = *new CAppendFile("flowdiv.log", 0666);

bool ReplaceFirst(std::string& script, std::string_view key, const std::string& text) {
    const std::size_t at = script.find(key);
    if (at == std::string::npos) return false;
    script.replace(at, key.size(), text);
    return true;
}

// A pair applies when both tags occur and the first closing tag lies behind
// the first opening one. keepInner: drop the tags only; else replace the
// whole span by `replacement`.
bool ApplyPair(std::string& script, const TagPair& tags, bool keepInner, const std::string& replacement) {
    const std::size_t open = script.find(tags.open);
    if (open == std::string::npos) return false;
    const std::size_t close = script.find(tags.close);
    if (close == std::string::npos || close < open + tags.open.size()) return false;
    if (keepInner) {
        script.erase(close, tags.close.size());
        script.erase(open, tags.open.size());
    } else {
        script.replace(open, close + tags.close.size() - open, replacement);
    }
    return true;
}

bool SubstituteOnce(std::string& script, const ScriptKeywords& k) {
    static const std::string kNothing;
    return ReplaceFirst(script, kHostAddress, k.host) ||
           ReplaceFirst(script, kHostNetmask, k.netmask) ||
           ReplaceFirst(script, kHostNetwork, k.network) ||
           ApplyPair(script, kNextHop, k.nexthop.empty(), k.nexthop) ||
           ApplyPair(script, kEnable, k.divert, kNothing) ||
           ApplyPair(script, kCancel, !k.divert, kNothing);
}

// Marked passages that were never scrambled are sent as they stand, but their
// text is still a secret for the log.
void AddUnstoredSecrets(const std::string& script, std::vector<std::string>& secrets) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = script.find(kSecretOpen, from);
        if (open == std::string::npos) return;
        const std::size_t inner = open + kSecretOpen.size();
        const std::size_t close = script.find(kSecretClose, inner);
        if (close == std::string::npos) return;
        secrets.emplace_back(script, inner, close - inner);
        from = close + kSecretClose.size();
    }
}

// One whole block per write, so overlapping runs never interleave their blocks.
void AppendLog(const std::string& block) { g_Log.Append(block); }

// Every occurrence of `secret`, also those that an erasure joins together,
// with the result of erasing the first occurrence again and again, in one
// pass: the kept bytes form a stack, and the match state after each kept byte
// is kept beside it, so that after an erasure the match goes on from the
// state of the bytes before it.
void EraseAll(std::string& text, std::string_view secret, std::vector<uint32_t>& state) {
    const std::size_t m = secret.size();  // a secret is shorter than 4 GiB
    std::vector<uint32_t> fail(m, 0);     // longest proper border of secret[0..i]
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && secret[i] != secret[k]) k = fail[k - 1];
        if (secret[i] == secret[k]) ++k;
        fail[i] = static_cast<uint32_t>(k);
    }
    // Plain pointers: the loop runs once per byte of a block of megabytes.
    if (state.size() < text.size() + 1) state.resize(text.size() + 1);
    uint32_t* after = state.data();  // after[n]: match state after n kept bytes
    const uint32_t* border = fail.data();
    const char* pattern = secret.data();
    char* bytes = text.data();
    const std::size_t size = text.size();
    after[0] = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        uint32_t k = after[kept];
        while (k > 0 && pattern[k] != c) k = border[k - 1];
        if (pattern[k] == c) ++k;
        bytes[kept++] = c;
        if (k == m) {
            kept -= m;  // after[kept] is the state before the erased occurrence
        } else {
            after[kept] = k;
        }
    }
    text.resize(kept);
}

}  // namespace

void EraseSecrets(std::string& block, const std::vector<std::string>& secrets) {
    std::vector<uint32_t> state;
    for (const std::string& secret : secrets) {
        if (!secret.empty()) EraseAll(block, secret, state);
    }
}

void SubstituteKeywords(std::string& script, const ScriptKeywords& keywords) {
    while (SubstituteOnce(script, keywords)) {
    }
}

void PlayFlowDivisionScript(uint32_t address, uint32_t netmask, uint32_t nexthop, bool divert) {
    ScriptKeywords keywords;
    keywords.host = IpToText(address);
    keywords.netmask = IpToText(netmask);
    keywords.network = IpToText(address & netmask);
    if (nexthop != 0 && nexthop != 0xFFFFFFFFu) keywords.nexthop = IpToText(nexthop);
    keywords.divert = divert;
    const std::string heading = keywords.host + ":" + keywords.netmask + "\r\n";

    // One snapshot: a script replaced meanwhile is never seen half-written.
    std::string script = CurrentSettings()->FlowDivisionParam;
    std::vector<std::string> secrets;
    UnscrambleMarkedSegments(script, secrets);
    AddUnstoredSecrets(script, secrets);
    SubstituteKeywords(script, keywords);
    // A secret that holds a keyword reaches the router, and its echo, with
    // the keyword replaced: that form is a secret too.
    for (std::size_t i = 0, n = secrets.size(); i < n; ++i) {
        std::string substituted = secrets[i];
        SubstituteKeywords(substituted, keywords);
        if (substituted != secrets[i]) secrets.push_back(std::move(substituted));
    }

    for (;;) {
        const std::size_t t = std::min(script.find(kTelnetTag), script.size());
        const std::size_t h = std::min(script.find(kHttpTag), script.size());
        if (t == script.size() && h == script.size()) return;

        const bool telnet = t < h;
        const std::size_t tag = telnet ? t : h;
        const std::size_t target = tag + (telnet ? kTelnetTag.size() : kHttpTag.size());
        const std::size_t other = telnet ? h : t;
        const std::size_t end = std::min(std::min(script.find(telnet ? kTelnetTag : kHttpTag, target),
                                                  script.size()),
                                         other);

        const std::size_t targetEnd = script.find('>', target);
        if (targetEnd == std::string::npos) return;
        std::vector<uint32_t> routerAddresses;
        uint16_t routerPort = telnet ? 23 : 80;
        const std::string targetText = script.substr(target, targetEnd - target);
        if (!ParseHostPort(targetText.c_str(), routerAddresses, routerPort)) return;

        std::size_t bodyStart = targetEnd + 1;
        while (bodyStart < end && (script[bodyStart] == '\r' || script[bodyStart] == '\n')) ++bodyStart;
        const std::string body = bodyStart < end ? script.substr(bodyStart, end - bodyStart) : std::string();
        script.erase(tag, end - tag);

        std::string block = "==================================================\r\n";
        block += telnet ? "Flow Division by Telnet : host " : "Flow Division by HTTP : host ";
        block += heading;
        block += "--------------------------------------------------\r\n";
        block += RunTcpScript(routerAddresses, routerPort, body, telnet);
        block += "\r\n";
        EraseSecrets(block, secrets);
        AppendLog(block);
    }
}
