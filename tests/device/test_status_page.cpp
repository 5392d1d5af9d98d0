// Reading status pages: small fixtures, one behaviour each.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/hosts_groups.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"

namespace {

// Feeds small XML pages to the status page parser and checks the hosts, the totals and the two
// flags that come back. Page puts host elements under the expected root, Parse runs the parser and
// gathers its results in one Parsed, and Ip gives the addresses to compare with. The parser also
// depends on state outside the page: the settings decide the order of the hosts, and the group map
// decides each host's group, so tests that change either must not leak into the next.
uint32_t Ip(const char* text) { return inet_addr(text); }

// The hosts text goes in unescaped, so a case can hold any markup. A test of another root or of a
// document type has to write out its whole page.
std::string Page(const std::string& hosts) {
    return "<?xml version=\"1.0\"?><status_host>" + hosts + "</status_host>";
}

// sawHost is the parser's return value and tells of host elements, not of entries in hosts: a page
// with only totals gives true and an empty list. The tests read haveTotals even after a false
// return, so the parser has to set it on every path.
struct Parsed {
    bool sawHost;
    std::vector<HostRate> hosts;
    StatusFigures totals;
    bool haveTotals;
};

// Taking the page by value gives each call its own copy, so a test can parse one text twice and
// compare the results.
Parsed Parse(std::string page) {
    Parsed p;
    p.sawHost = ParseStatusPage(page, p.hosts, p.totals, p.haveTotals);
    return p;
}

class StatusPage : public ::testing::Test {
protected:
    // The sort test leaves CalcOption_Flow at 1. Without this reset, a later test in the same
    // process would get its hosts sorted by outgoing flow.
    void SetUp() override { ResetSettings(); }
};

TEST_F(StatusPage, HostsAndTotalsElement) {
    // The totals element stands between the two hosts, so the test also shows that it neither ends
    // the list nor becomes an entry in it.
    Parsed p = Parse(Page(
        "<host><address>10.0.0.1</address><input_bps>1.5</input_bps><input_pps>100</input_pps>"
        "<output_bps>2.25</output_bps><output_pps>200</output_pps><syn_rate>7</syn_rate>"
        "<new_tcp_rate>8</new_tcp_rate><tcp_conn_in>3</tcp_conn_in><tcp_conn_out>4</tcp_conn_out>"
        "<udp_conn>5</udp_conn><status>blocked</status></host>"
        "<host><type>total</type><input_bps>50</input_bps><output_bps>60</output_bps>"
        "<udp_rate>9</udp_rate></host>"
        "<host><address>10.0.0.2</address><input_bps>9</input_bps></host>"));
    EXPECT_TRUE(p.sawHost);
    ASSERT_EQ(p.hosts.size(), 2u);
    const HostRate& a = p.hosts[1];  // sorted: larger flow first
    EXPECT_EQ(p.hosts[0].address, Ip("10.0.0.2"));
    EXPECT_EQ(a.address, Ip("10.0.0.1"));
    EXPECT_EQ(a.group, -1);
    EXPECT_FLOAT_EQ(a.flow[0], 1.5f);
    EXPECT_FLOAT_EQ(a.flow[1], 2.25f);
    EXPECT_EQ(a.pps[0], 100);
    EXPECT_EQ(a.pps[1], 200);
    // Hosts and totals use the same slots in rates: syn_rate goes to 0, udp_rate to 2 and
    // new_tcp_rate to 6.
    EXPECT_EQ(a.rates[0], 7u);
    EXPECT_EQ(a.rates[6], 8u);
    EXPECT_EQ(a.links[0], 3);
    EXPECT_EQ(a.links[1], 4);
    EXPECT_EQ(a.links[2], 5);
    EXPECT_STREQ(a.status, "blocked");
    ASSERT_TRUE(p.haveTotals);
    EXPECT_FLOAT_EQ(p.totals.flow[0], 50);
    EXPECT_FLOAT_EQ(p.totals.flow[1], 60);
    EXPECT_EQ(p.totals.rates[2], 9u);
}

TEST_F(StatusPage, FieldTableCases) {
    const struct {
        const char* name;
        const char* host;
        bool isHost;  // false: taken as the totals element
        float flowIn, flowOut;
        int links[3];
        uint32_t newUdp;
    } cases[] = {
        // A field counts only after the fields found for earlier rows.
        {"address before type", "<address>10.0.0.1</address><type>x</type><input_bps>4</input_bps>",
         false, 4, 0, {0, 0, 0}, 0},
        // output_bps stands before input_bps, which was found first: it is passed over.
        {"fields out of order", "<address>10.0.0.1</address><output_bps>2</output_bps><input_bps>1</input_bps>",
         true, 1, 0, {0, 0, 0}, 0},
        {"second set of links wins",
         "<address>10.0.0.1</address><tcp_conn_in>5</tcp_conn_in><tcp_conn_out>6</tcp_conn_out>"
         "<udp_conn>7</udp_conn><links_tcp_in>8</links_tcp_in><links_tcp_out>9</links_tcp_out>"
         "<links_ip>10</links_ip>",
         true, 0, 0, {8, 9, 10}, 0},
        {"only output bandwidth lands inbound", "<address>10.0.0.1</address><output_bps>12.5</output_bps>",
         true, 12.5f, 0, {0, 0, 0}, 0},
        {"new_ip_rate shares the NewUDP slot",
         "<address>10.0.0.1</address><new_udp_rate>3</new_udp_rate><new_ip_rate>4</new_ip_rate>",
         true, 0, 0, {0, 0, 0}, 4},
        {"address 0.0.0.0", "<address>0.0.0.0</address><input_bps>1</input_bps>", false, 1, 0, {0, 0, 0}, 0},
        {"address 255.255.255.255", "<address>255.255.255.255</address><input_bps>1</input_bps>",
         false, 1, 0, {0, 0, 0}, 0},
        {"address that is no address", "<address>fw-1</address>", false, 0, 0, {0, 0, 0}, 0},
        {"empty address", "<address></address><input_bps>2</input_bps>", false, 2, 0, {0, 0, 0}, 0},
        // Blanks alone are a value: it reads 0 and takes its slot.
        {"blank input_bps", "<address>10.0.0.1</address><input_bps> </input_bps><output_bps>12.5</output_bps>",
         true, 0, 12.5f, {0, 0, 0}, 0},
        {"blank address", "<address>\t \n</address><input_bps>2</input_bps>", false, 2, 0, {0, 0, 0}, 0},
        {"leading numbers", "<address> 10.0.0.1 </address><input_bps> 3.5Mbps</input_bps>"
                            "<tcp_conn_in>-4</tcp_conn_in><udp_conn>junk</udp_conn>",
         true, 3.5f, 0, {-4, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(Page(std::string("<host>") + c.host + "</host>"));
        EXPECT_TRUE(p.sawHost) << c.name;
        const float* flow;
        const int32_t* links;
        uint32_t newUdp;
        if (c.isHost) {
            // A failed ASSERT guards the indexing below, but it leaves the whole test, so the
            // remaining cases do not run.
            ASSERT_EQ(p.hosts.size(), 1u) << c.name;
            EXPECT_FALSE(p.haveTotals) << c.name;
            flow = p.hosts[0].flow;
            links = p.hosts[0].links;
            newUdp = p.hosts[0].rates[7];
        } else {
            EXPECT_TRUE(p.hosts.empty()) << c.name;
            ASSERT_TRUE(p.haveTotals) << c.name;
            flow = p.totals.flow;
            links = p.totals.links;
            newUdp = p.totals.rates[7];
        }
        // flow[0] holds the first bandwidth found, which need not be the inbound one: output_bps
        // 12.5 alone gives 12.5 and 0. With a blank input_bps before it, the blank takes slot 0
        // and the same 12.5 lands in slot 1.
        EXPECT_FLOAT_EQ(flow[0], c.flowIn) << c.name;
        EXPECT_FLOAT_EQ(flow[1], c.flowOut) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(links[i], c.links[i]) << c.name << " link " << i;
        EXPECT_EQ(newUdp, c.newUdp) << c.name;
    }
}

TEST_F(StatusPage, PagesWithoutHosts) {
    // The second page has a host with a good address, so only its root name can make the parser
    // refuse it.
    for (const char* page : {"<status_host></status_host>", "<other><host><address>1.2.3.4</address></host></other>",
                             "not xml at all", ""}) {
        Parsed p = Parse(page);
        EXPECT_FALSE(p.sawHost) << page;
        EXPECT_TRUE(p.hosts.empty()) << page;
        EXPECT_FALSE(p.haveTotals) << page;
    }
    // Only a totals element: still a page with hosts.
    Parsed p = Parse(Page("<host><input_bps>5</input_bps></host>"));
    EXPECT_TRUE(p.sawHost);
    EXPECT_TRUE(p.haveTotals);
}

TEST_F(StatusPage, LongTextsAreCut) {
    std::string status(300, 's');
    Parsed p = Parse(Page("<host><address>10.0.0.1</address><status>" + status + "</status></host>"));
    ASSERT_EQ(p.hosts.size(), 1u);
    // The status is read back as a C string, so the cut must also leave room for the terminating
    // zero after the 63 characters.
    EXPECT_EQ(std::string(p.hosts[0].status), status.substr(0, 63));
}

TEST_F(StatusPage, BlankTextsAreValuesAndIndentingIsNot) {
    // An indented page: the blanks between elements are no text of anyone.
    Parsed p = Parse(
        "<?xml version=\"1.0\"?>\n<status_host>\n  <host>\n    <address>10.0.0.1</address>\n"
        "    <input_bps>3</input_bps>\n    <status> </status>\n  </host>\n"
        "  <host>\n    <address>10.0.0.2</address>\n    <status>\n    </status>\n  </host>\n"
        "  <host>\n    <address>10.0.0.3</address>\n  </host>\n</status_host>\n");
    // The first host leads with a flow of 3. The other two both have 0, so their addresses decide,
    // and the indexes below follow the order on the page.
    ASSERT_EQ(p.hosts.size(), 3u);
    EXPECT_FALSE(p.haveTotals);
    EXPECT_FLOAT_EQ(p.hosts[0].flow[0], 3);
    EXPECT_STREQ(p.hosts[0].status, " ");       // a status of blanks marks the host abnormal
    EXPECT_STREQ(p.hosts[1].status, "\n    ");
    EXPECT_STREQ(p.hosts[2].status, "");
}

TEST_F(StatusPage, DeclaredEntitiesAreNotExpanded) {
    Parsed p = Parse(
        "<?xml version=\"1.0\"?><!DOCTYPE status_host [<!ENTITY big \"AAAAAAAAAA\">]>"
        "<status_host><host><address>10.0.0.1</address><status>&big;</status></host></status_host>");
    ASSERT_EQ(p.hosts.size(), 1u);
    // Only the absence of the replacement text is checked; what the status holds instead is left
    // open. The host itself must survive the unexpanded entity.
    EXPECT_EQ(std::string(p.hosts[0].status).find("AAAA"), std::string::npos);
}

TEST_F(StatusPage, SortFollowsTheCalculationOptions) {
    std::string page = Page(
        "<host><address>10.0.0.10</address><input_bps>5</input_bps><output_bps>1</output_bps></host>"
        "<host><address>10.0.0.2</address><input_bps>1</input_bps><output_bps>5</output_bps></host>"
        "<host><address>10.0.0.3</address><input_bps>1</input_bps><output_bps>5</output_bps></host>");
    Parsed in = Parse(page);
    EXPECT_EQ(in.hosts[0].address, Ip("10.0.0.10"));
    // Sorting now compares output_bps, 1, 5 and 5 in page order, so the host that led on input
    // falls to the end.
    ChangeSettings([](Settings& s) { s.CalcOption_Flow = 1; });
    Parsed out = Parse(page);
    EXPECT_EQ(out.hosts[0].address, Ip("10.0.0.2"));  // equal figures: lower address first
    EXPECT_EQ(out.hosts[1].address, Ip("10.0.0.3"));
    EXPECT_EQ(out.hosts[2].address, Ip("10.0.0.10"));
}

TEST_F(StatusPage, HostsCarryTheirGroup) {
    HostGroup group;
    group.group_id = 7;
    SetText(group.group_name, "servers");
    group.hosts = "10.0.0.0/24";
    g_HostGroups[7] = group;
    // The parser finds groups through the derived map, so changes to g_HostGroups need a rebuild,
    // both here and after the clearing below.
    RebuildGroupAddressMap();
    Parsed p = Parse(Page("<host><address>10.0.0.9</address></host><host><address>10.0.1.9</address></host>"));
    // Cleared before the assertions, because a failing ASSERT would return early and leave the
    // group to later tests. The group numbers are already stored in p.
    g_HostGroups.clear();
    RebuildGroupAddressMap();
    ASSERT_EQ(p.hosts.size(), 2u);
    EXPECT_EQ(p.hosts[0].group, 7);
    EXPECT_EQ(p.hosts[1].group, -1);
}

}  // namespace
