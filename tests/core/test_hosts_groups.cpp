/*
 * Exercises the hosts and groups settings by writing ini text, loading it into the global maps,
 * saving it again and comparing the bytes. Group lookups do not read g_HostGroups directly:
 * RebuildGroupAddressMap turns its host texts into intervals, and GroupIdOfAddress answers from
 * those, so a hand-made change needs a rebuild before the next lookup. Map keys and lookup
 * arguments are addresses in network byte order, while ParseAddressRange and ParseCidr hand back
 * host order. The later tests compare the intervals with a brute-force map, rebuild them while
 * another thread is looking up, and make saves fail.
 */
#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "core/address.h"
#include "tests/core/test_config_support.h"

using namespace configtest;

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

// Replaces all groups, not just the listed ones. An id given twice keeps its last host text.
void SetGroups(std::initializer_list<std::pair<int, const char*>> groups) {
    g_HostGroups.clear();
    for (const auto& [id, hosts] : groups) {
        HostGroup g;
        g.group_id = id;
        SetText(g.group_name, "g" + std::to_string(id));
        g.hosts = hosts;
        g_HostGroups[static_cast<uint32_t>(id)] = g;
    }
    // Without this, lookups would still answer from the groups of the previous call.
    RebuildGroupAddressMap();
}

}  // namespace

TEST_F(SettingsFiles, HostsFileReadsBackAndWritesUnchanged) {
    // In map order (keys are addresses in network byte order).
    const std::string text =
        "address=192.168.1.1;netmask=255.255.0.0;nexthop=192.168.1.254;flow_notify=12.50;pps_notify=1000;"
        "link_notify=200;flow_division=80.25;release_time=600;attack_notify_SYN=500;attack_notify_NewUDP=-1;\r\n"
        "address=10.0.0.5;netmask=255.255.255.0;\r\n";
    WriteFile(path("hosts.ini"), text);
    LoadHosts("hosts.ini");
    ASSERT_EQ(g_HostConfigs.size(), 2u);
    const HostConfig& h = g_HostConfigs.at(Ip("192.168.1.1"));
    EXPECT_EQ(h.nexthop, Ip("192.168.1.254"));
    EXPECT_FLOAT_EQ(h.flow_division, 80.25f);
    // Slot 0 belongs to SYN and slot 7 to NewUDP. The -1 has to survive both directions, so a
    // negative value here is not treated as unset.
    EXPECT_EQ(h.attack_notify[0], 500);
    EXPECT_EQ(h.attack_notify[7], -1);
    // With the input gone, the comparison below can only pass on what SaveHosts wrote.
    std::filesystem::remove(path("hosts.ini"));
    SaveHosts("hosts.ini");
    EXPECT_EQ(ReadFile(path("hosts.ini")), text);
}

TEST_F(SettingsFiles, HostsFileQuirks) {
    WriteFile(path("hosts.ini"),
              "address=10.0.0.5;netmask=0;flow_notify=12.5\r\n"
              " ADDRESS = 10.0.0.6 ; attack_notify_syn=500;Attack_Notify_ACK=7;pps_notify=-5;;junk;=3\r\n"
              "netmask=255.0.0.0;flow_notify=1\r\n"
              "address=255.255.255.255;flow_notify=1\r\n"
              "address=10.0.0.7;flow_notify=1;pps_notify=9\r\n"
              "address=10.0.0.7;link_notify=4\r\n"
              "# address=10.0.0.8\r\n"
              "; address=10.0.0.9;flow_notify=3");
    LoadHosts("hosts.ini");
    EXPECT_EQ(g_HostConfigs.size(), 3u);
    EXPECT_EQ(g_HostConfigs.at(Ip("10.0.0.7")).pps_notify, 0) << "a later line replaces the record whole";
    // Case matters in part of this key: attack_notify_syn on the same line is accepted, but
    // Attack_Notify_ACK leaves slot 1 at zero.
    EXPECT_EQ(g_HostConfigs.at(Ip("10.0.0.6")).attack_notify[1], 0);
    SaveHosts("hosts.ini");
    EXPECT_EQ(ReadFile(path("hosts.ini")),
              "address=10.0.0.5;netmask=255.255.255.0;flow_notify=12.50;\r\n"
              "address=10.0.0.6;netmask=255.255.255.0;attack_notify_SYN=500;\r\n"
              "address=10.0.0.7;netmask=255.255.255.0;link_notify=4;\r\n");

    std::filesystem::remove(path("hosts.ini"));
    // A missing file empties the map; records from the previous load must not linger.
    LoadHosts("hosts.ini");
    EXPECT_TRUE(g_HostConfigs.empty());
}

TEST_F(SettingsFiles, GroupsFileReadsBackAndWritesUnchanged) {
    // A host text longer than 255 bytes comes back whole.
    std::string hosts;
    for (int i = 1; hosts.size() < 600; ++i) hosts += "10.1." + std::to_string(i) + ".0/24\\r\\n";
    hosts += "172.16.0.1 - 172.16.0.9";
    const std::string text =
        "group_id=0;group_name=机房一;trigger=100.00;threshold=10.50;max_hosts=3;release_time=600;hosts=" + hosts +
        ";\r\n"
        "group_id=4;group_name=empty;trigger=0.00;threshold=0.00;max_hosts=0;release_time=0;\r\n";
    WriteFile(path("groups.ini"), text);
    LoadGroups("groups.ini");
    ASSERT_EQ(g_HostGroups.size(), 2u);
    EXPECT_STREQ(g_HostGroups.at(0).group_name, "机房一");
    // The escapes are real line breaks once loaded: 11 characters of address, 2 of line break and
    // 3 of the next line make the 16 compared.
    EXPECT_EQ(g_HostGroups.at(0).hosts.str().substr(0, 16), "10.1.1.0/24\r\n10.");
    // One above the highest number loaded, which is 4.
    EXPECT_EQ(g_NextGroupId, 5u);
    // This address stands on the last line, far past byte 255, so a cut text would miss it. There
    // is no rebuild call here: LoadGroups has to leave the lookup ready. Group 0 is a real answer;
    // -1 means no group.
    EXPECT_EQ(GroupIdOfAddress(Ip("172.16.0.9")), 0);
    EXPECT_EQ(GroupIdOfAddress(Ip("10.1.20.255")), 0);
    std::filesystem::remove(path("groups.ini"));
    SaveGroups("groups.ini");
    EXPECT_EQ(ReadFile(path("groups.ini")), text);
}

TEST_F(SettingsFiles, DecimalsStopAtAnExponentButConfigRulesKeepIt) {
    WriteFile(path("hosts.ini"), "address=10.0.0.5;flow_notify=1e2;flow_division=2.5E1;\r\n");
    LoadHosts("hosts.ini");
    ASSERT_EQ(g_HostConfigs.size(), 1u);
    // Reading stops at the e, so 1e2 gives 1 and not 100, and 2.5E1 gives 2.5.
    EXPECT_FLOAT_EQ(g_HostConfigs.begin()->second.flow_notify, 1);
    EXPECT_FLOAT_EQ(g_HostConfigs.begin()->second.flow_division, 2.5f);

    // A threshold that would be written as 0.00 is not written: it would read back as not set.
    WriteFile(path("hosts.ini"), "address=10.0.0.5;flow_notify=0.004;flow_division=0.006;\r\n");
    LoadHosts("hosts.ini");
    SaveHosts("hosts.ini");
    // With two decimals 0.004 would print as 0.00 and is dropped, while 0.006 rounds up to 0.01
    // and stays.
    EXPECT_EQ(ReadFile(path("hosts.ini")), "address=10.0.0.5;netmask=255.255.255.0;flow_division=0.01;\r\n");

    WriteFile(path("groups.ini"), "group_id=0;group_name=g;trigger=3e1;threshold=-4.5e-1;\r\n");
    LoadGroups("groups.ini");
    ASSERT_EQ(g_HostGroups.size(), 1u);
    EXPECT_FLOAT_EQ(g_HostGroups.at(0).trigger, 3);
    EXPECT_FLOAT_EQ(g_HostGroups.at(0).threshold, -4.5f);

    // config.ini reads its "%f" values with the exponent.
    WriteFile(path("config.ini"), "FlowDivision = 1e2,30\r\n");
    LoadConfig("config.ini");
    ASSERT_EQ(g_FlowDivisionRules.size(), 1u);
    EXPECT_FLOAT_EQ(g_FlowDivisionRules.front().threshold, 100);
}

// A number below the next free one is replaced by it: in "5,a|3,b" the 5 moves the next number to
// 6, so b becomes 6 and the next is 7. In "7,|2,b" the nameless line makes no group but moves the
// next number to 7, which b then takes. A written 2147483647 is replaced too, yet the same number
// can be handed out after 2147483646.
TEST_F(SettingsFiles, GroupNumbering) {
    struct Case {
        const char* ids;  // one line per character group: "id,name"
        std::vector<uint32_t> numbers;
        uint32_t next;
    } cases[] = {
        {"0,a|1,b|2,c", {0, 1, 2}, 3},
        {"5,a|3,b", {5, 6}, 7},
        {",a|,b", {0, 1}, 2},
        {"7,|2,b", {7}, 8},  // a nameless line still raises the next number
        // Numbers a signed group id cannot hold count as missing; none becomes -1.
        {"-1,a|4294967295,b|2147483647,c|x,d", {0, 1, 2, 3}, 4},
        {"2147483646,a|,b", {2147483646u, 2147483647u}, 2147483648u},
        {"", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        std::string file;
        std::string spec = c.ids;
        for (size_t start = 0; start < spec.size();) {
            size_t end = spec.find('|', start);
            if (end == std::string::npos) end = spec.size();
            std::string item = spec.substr(start, end - start);
            // An empty id leaves the group_id key out altogether, which tests a missing number
            // rather than an empty value.
            size_t comma = item.find(',');
            if (comma > 0) file += "group_id=" + item.substr(0, comma) + ";";
            file += "group_name=" + item.substr(comma + 1) + ";\r\n";
            start = end + 1;
        }
        WriteFile(path("groups.ini"), file);
        LoadGroups("groups.ini");
        std::vector<uint32_t> numbers;
        for (const auto& [number, group] : g_HostGroups) {
            // The map key and the id inside the group must agree, because lookups return the id.
            // An id of -1 would look like "no group".
            EXPECT_EQ(static_cast<uint32_t>(group.group_id), number);
            EXPECT_NE(group.group_id, -1);
            numbers.push_back(number);
        }
        EXPECT_EQ(numbers, c.numbers);
        EXPECT_EQ(g_NextGroupId, c.next);
    }
}

TEST(HostText, PrefixesRangesAndBlocks) {
    // Prefixes outside 1 to 31 all give a single-host mask, so a /0 never covers the whole address
    // space.
    for (int n : {0, 32, 33, -1, 1000}) EXPECT_EQ(PrefixToMask(n), 0xFFFFFFFFu) << n;
    EXPECT_EQ(PrefixToMask(24), Ip("255.255.255.0"));
    EXPECT_EQ(PrefixToMask(1), Ip("128.0.0.0"));
    EXPECT_EQ(PrefixToMask(31), Ip("255.255.255.254"));

    uint32_t a = 0, b = 0;
    EXPECT_TRUE(ParseAddressRange(" 1.2.3.4 - 1.2.3.9 ", &a, &b));
    // Host order, so that ranges can be compared and counted as plain numbers; PrefixToMask above
    // is compared in network order.
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x01020309u);
    EXPECT_TRUE(ParseAddressRange("0.0.0.0-0.0.0.5", &a, &b));
    EXPECT_FALSE(ParseAddressRange("1.2.3.4-255.255.255.255", &a, &b));
    EXPECT_FALSE(ParseAddressRange("1.2.3.4-x", &a, &b));
    EXPECT_FALSE(ParseAddressRange("1.2.3.4", &a, &b));

    struct Cidr {
        const char* text;
        bool valid;
        uint32_t address, mask;
    } cidrs[] = {
        {"10.0.0.2/30", true, 0x0A000002u, 0xFFFFFFFCu},
        {"10.0.0.7/0", true, 0x0A000007u, 0xFFFFFFFFu},
        {"10.0.0.7/x", true, 0x0A000007u, 0xFFFFFFFFu},
        {" 10.0.0.7 ", true, 0x0A000007u, 0xFFFFFFFFu},
        {"0.0.0.0/8", false, 0, 0},
        {"0.0.0.0", false, 0, 0},
        {"255.255.255.255", false, 0, 0},
        {"nonsense", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Cidr& c : cidrs) {
        uint32_t address = 0, mask = 0;
        EXPECT_EQ(ParseCidr(c.text, &address, &mask), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(mask, c.mask) << c.text;
        }
    }
}

TEST_F(SettingsFiles, HostTextCoverage) {
    struct Case {
        const char* hosts;
        std::vector<const char*> in, out;
    } cases[] = {
        {"10.0.0.0/30", {"10.0.0.0", "10.0.0.3"}, {"9.255.255.255", "10.0.0.4"}},
        {"10.0.0.2/30", {"10.0.0.0", "10.0.0.3"}, {"10.0.0.4"}},
        {"10.0.0.1-10.0.0.3", {"10.0.0.1", "10.0.0.3"}, {"10.0.0.0", "10.0.0.4"}},
        {"10.0.0.7", {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8"}},
        {"10.0.0.7/32", {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8"}},
        {"10.0.0.7/0", {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8"}},
        {"10.0.0.7/x", {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8"}},
        {"10.0.0.1\r\nno address\r\n10.0.0.2", {"10.0.0.1"}, {"10.0.0.2"}},
        {"10.0.0.1\r\n\r\n10.0.0.2", {"10.0.0.1"}, {"10.0.0.2"}},
        {"10.0.0.9-10.0.0.1\r\n10.0.0.20", {"10.0.0.20"}, {"10.0.0.1", "10.0.0.5", "10.0.0.9"}},
        {"", {}, {"10.0.0.1"}},
        // Ends at the top of the address space without wrapping round.
        {"255.255.255.0/24", {"255.255.255.0", "255.255.255.255"}, {"0.0.0.0", "255.255.254.255"}},
        {"128.0.0.0/1", {"128.0.0.0", "200.1.2.3", "255.255.255.255"}, {"127.255.255.255", "0.0.0.0"}},
        {"0.0.0.0-0.0.0.2", {"0.0.0.0", "0.0.0.2"}, {"0.0.0.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        SetGroups({{3, c.hosts}});
        for (const char* a : c.in) EXPECT_EQ(GroupIdOfAddress(Ip(a)), 3) << a;
        for (const char* a : c.out) EXPECT_EQ(GroupIdOfAddress(Ip(a)), -1) << a;
    }

    // The highest number wins where groups overlap; a /8 costs one interval.
    SetGroups({{2, "10.0.0.0/8"}, {4, "10.0.0.5-10.0.0.9"}, {9, ""}});
    EXPECT_EQ(GroupIdOfAddress(Ip("10.0.0.7")), 4);
    EXPECT_EQ(GroupIdOfAddress(Ip("10.0.0.10")), 2);
    EXPECT_EQ(GroupIdOfAddress(Ip("11.0.0.0")), -1);
    std::lock_guard<CLock> guard(g_AddressGroupsLock);
    EXPECT_EQ(g_AddressGroups.size(), 3u);
}

// The intervals answer exactly as a map with one entry per covered address,
// filled group after group and line after line, would.
TEST_F(SettingsFiles, GroupMapMatchesAddressByAddressReference) {
    // The fixed seed repeats the same rounds on each run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(20261217);
    // Gives 0 to n-1. n must not be 0, since n-1 would wrap to the largest value.
    auto pick = [&rng](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    const uint32_t base = 0x0A000000u;  // 10.0.0.0; lines stay within 10.0.0.0/22
    auto text = [](uint32_t hostOrder) {
        in_addr a{htonl(hostOrder)};
        // inet_ntoa reuses one static buffer, so the copy is needed before a line joins two
        // addresses.
        return std::string(inet_ntoa(a));
    };
    for (int round = 0; round < 200; ++round) {
        g_HostGroups.clear();
        std::map<uint32_t, int32_t> reference;
        int groups = 1 + static_cast<int>(pick(5));
        for (int gi = 0; gi < groups; ++gi) {
            // Ids may repeat within a round; the later group then replaces the earlier one, which
            // is why the reference is filled only after all groups are stored.
            uint32_t id = pick(12);
            std::string hosts;
            int lines = 1 + static_cast<int>(pick(4));
            for (int li = 0; li < lines; ++li) {
                uint32_t a = base + pick(1024), b = base + pick(1024);
                std::string line;
                switch (pick(5)) {
                    case 0:
                        line = text(a) + " - " + text(b);
                        break;
                    case 1: {
                        // 22 is the widest block that stays inside the 1024 addresses, whichever
                        // address it is written with.
                        int prefix = 22 + static_cast<int>(pick(11));  // 22..32
                        line = text(a) + "/" + std::to_string(prefix);
                        break;
                    }
                    case 2:
                        line = text(a);
                        break;
                    case 3:
                        line = "bad line";
                        break;
                    default:
                        line = text(b) + "-" + text(a);
                        break;
                }
                hosts += (li ? "\r\n" : "") + line;
            }
            HostGroup g;
            g.group_id = static_cast<int32_t>(id);
            SetText(g.group_name, "g");
            g.hosts = hosts;
            g_HostGroups[id] = g;
        }
        // The map is walked in ascending id order and later writes overwrite earlier ones, which
        // gives the rule that the highest number wins.
        for (const auto& [id, g] : g_HostGroups) {
            // The added line break lets the last line be found by the same search as the others.
            std::string t = g.hosts.str() + "\r\n";
            for (size_t s = 0, e; (e = t.find("\r\n", s)) != std::string::npos; s = e + 2) {
                std::string line = t.substr(s, e - s);
                uint32_t first, last, address, mask;
                if (ParseAddressRange(line.c_str(), &first, &last)) {
                    // The 64-bit counter ends even when last is 0xFFFFFFFF, where a 32-bit one
                    // would wrap and loop for ever. A reversed range runs zero times.
                    for (uint64_t x = first; x <= last; ++x) reference[static_cast<uint32_t>(x)] = g.group_id;
                } else if (ParseCidr(line.c_str(), &address, &mask)) {
                    for (uint64_t x = address & mask; x <= ((address & mask) | ~mask); ++x)
                        reference[static_cast<uint32_t>(x)] = g.group_id;
                } else {
                    break;
                }
            }
        }
        RebuildGroupAddressMap();
        for (uint32_t x = base - 2; x < base + 1030; ++x) {
            auto it = reference.find(x);
            int32_t expected = it == reference.end() ? -1 : it->second;
            ASSERT_EQ(GroupIdOfAddress(htonl(x)), expected) << "round " << round << " address " << text(x);
        }
    }
}

TEST_F(SettingsFiles, GroupLookupsDuringRebuildSeeAWholeMap) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    SetGroups({{1, "10.0.0.0/24"}});
    std::thread poller([&] {
        while (!stop) {
            int32_t a = GroupIdOfAddress(Ip("10.0.0.1"));
            int32_t b = GroupIdOfAddress(Ip("10.0.1.1"));
            if (a != 1 || (b != -1 && b != 2)) ++bad;
        }
    });
    for (int i = 0; i < 300; ++i) {
        if (i % 2)
            SetGroups({{1, "10.0.0.0/24"}});
        else
            SetGroups({{1, "10.0.0.0/24"}, {2, "10.0.1.0/24"}});
    }
    // Must come before the join, as the poller loops until it sees the flag.
    stop = true;
    poller.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(SettingsFiles, HostAndGroupWritesReplaceTheFileWhole) {
    for (const char* name : {"hosts.ini", "groups.ini"}) {
        SCOPED_TRACE(name);
        g_Boxes.clear();
        WriteFile(path(name), "old\r\n");
        HostConfig h;
        h.address = Ip("10.0.0.1");
        g_HostConfigs[h.address] = h;
        SetGroups({{0, "10.0.0.1"}});
        // A directory under the temporary file's name keeps the save from opening that file, which
        // forces a failure before the real file is touched.
        std::filesystem::create_directory(path(name) + std::string(".tmp"));
        auto save = std::string(name) == "hosts.ini" ? SaveHosts : SaveGroups;
        EXPECT_FALSE(save(name, nullptr));
        EXPECT_EQ(ReadFile(path(name)), "old\r\n");
        // Exactly one message is shown, and it names the file that could not be saved.
        ASSERT_EQ(g_Boxes.size(), 1u);
        EXPECT_NE(g_Boxes[0].find(name), std::string::npos);
        std::filesystem::remove(path(name) + std::string(".tmp"));
        EXPECT_TRUE(save(name, nullptr));
        EXPECT_EQ(ReadFile(path(name)).substr(0, 5), std::string(name) == "hosts.ini" ? "addre" : "group");
        // A successful save leaves no temporary file behind, and the old text has been replaced.
        EXPECT_FALSE(std::filesystem::exists(path(name) + std::string(".tmp")));
    }
}
