// SMS gateway and syslog against real loopback peers, and the report texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "alarm/reports.h"
#include "alarm_fixture.h"
#include "core/stores.h"
#include "device/device.h"
#include "tests/support/bounds.h"
#include "tools/fwsim_device.h"
#include "tools/http_peer.h"

namespace {

// A UDP receiver on loopback, and g_SyslogSocket pointed at a socket of our own.
class SyslogPeer {
public:
    SyslogPeer() {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The address stays zeroed apart from family and host, so the bind below asks for port 0
        // and the kernel picks a free one. getsockname then tells which, in network byte order.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        g_SyslogSocket = socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~SyslogPeer() {
        // The number of a closed descriptor can be handed out again, so the global must not go on
        // holding it.
        close(g_SyslogSocket);
        g_SyslogSocket = -1;
        close(m_Fd);
    }
    uint16_t Port() const { return m_Port; }
    // The next datagram, or "<none>" after a short wait.
    std::string Receive(int timeoutMs = 500) {
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return "<none>";
        char buf[8192];
        ssize_t n = recv(m_Fd, buf, sizeof buf, 0);
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
    }

private:
    int m_Fd;
    uint16_t m_Port;
};

class Channels : public AlarmTest {};

TEST_F(Channels, SyslogDatagramOfAnAlarm) {
    SyslogPeer peer;
    ChangeSettings([&](Settings& s) {
        // With interval 0 no alarm is held back as a repeat, so both Notify calls below reach the
        // peer.
        s.NotifyInterval = 0;
        SetText(s.SyslogServer, "127.0.0.1:" + std::to_string(peer.Port()));
    });
    Notify(0, "Host 1.2.3.4 is\tover-flowed to 5.00Mbps");
    EXPECT_EQ(peer.Receive(), "Host 1.2.3.4 is over-flowed to 5.00Mbps");
    Notify(0, "Device 10.0.0.1:80 is over-flowed to 9.00Mbps\nHosts List :\n  10.0.0.5 : 1.00/2.00 Mbps");
    // The tab of the first alarm arrived as a space. Here the lines after the first are dropped,
    // as they hold no "Address" item.
    EXPECT_EQ(peer.Receive(), "Device 10.0.0.1:80 is over-flowed to 9.00Mbps");
}

TEST_F(Channels, SyslogServerThatIsNoDottedAddressSendsNothing) {
    SyslogPeer peer;
    EventRecord e{0, "Host 1.2.3.4 is over-flowed"};
    for (std::string server : {"localhost:" + std::to_string(peer.Port()), std::string(":"),
                               "0.0.0.0:" + std::to_string(peer.Port())})
        SendSyslog(server.c_str(), e);
    EXPECT_EQ(peer.Receive(200), "<none>");
}

TEST(SyslogText, LaterLinesGiveWayToHostItems) {
    // After the first line, an "Address" with a dotted address behind it becomes a space and that
    // address. Two "BandWidth" figures are added with two decimals, so 12.5 and 3 give
    // /12.50/3.00. An "Address" without an address adds nothing.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"one line\twith tab\r", "one line with tab "},
        {"first\nHosts List :\n  10.0.0.5 : 1.00/2.00 Mbps", "first"},
        {"first\nAddress 10.0.0.5 BandWidth 12.5 3", "first 10.0.0.5/12.50/3.00"},
        {"first\nAddress 10.0.0.5 BandWidth 12.5 3\nAddress 10.0.0.6 BandWidth 1 2",
         "first 10.0.0.5/12.50/3.00 10.0.0.6/1.00/2.00"},
        {"first\nAddress 10.0.0.5 no figures", "first 10.0.0.5"},
        {"first\nAddress none here", "first"},
    };
    for (const auto& c : cases) EXPECT_EQ(SyslogText(c.in), c.out) << c.in;

    // Host items may outgrow the text they replace: the datagram stays within 4095 bytes.
    // Every "Address" takes the first address after it, wherever that stands.
    std::string many = "first\n";
    while (many.size() < 3900) many += "AddressBandWidth1 2";
    // The loop leaves 205 items of 19 bytes after "first\n", 3901 bytes in all. Each finds this
    // one address and grows to 26 bytes, so the full result would be 5 + 205 * 26 = 5335 bytes and
    // has to be cut.
    many += " 100.100.100.100";
    std::string out = SyslogText(many.c_str());
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(out.substr(0, 32), "first 100.100.100.100/1.00/2.00 ");
}

// A gateway on loopback that records the requests it receives.
struct Gateway {
    // Declared before the server, whose handler uses it: members are built in this order and
    // destroyed in reverse, so the log outlives the server.
    PeerLog log;
    // Read anew for each request, so a test can change the answer between two calls.
    int status = 200;
    HttpPeer server{[this](const PeerRequest& r) {
        log.Add(r);
        return PeerResponse{status, {}, "OK"};
    }};
    Gateway() { EXPECT_TRUE(server.Start()); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }
};

TEST(SmsGateway, PathOfTheGatewayText) {
    Gateway gw;
    // A gateway text without a path gets /sms.ashx. Otherwise the query is appended to the text as
    // it stands, which is why it ends in "?" or "&". A slash behind the question mark is no path,
    // so "?a=/b" falls back to the default as well.
    const struct {
        std::string gateway, target;
    } cases[] = {
        {gw.Host(), "/sms.ashx?q=1"},
        {gw.Host() + "/send.ashx?", "/send.ashx?q=1"},
        {gw.Host() + "/send.ashx?user=u&", "/send.ashx?user=u&q=1"},
        {gw.Host() + "/dir/sub/page.ashx?", "/dir/sub/page.ashx?q=1"},
        {"http://" + gw.Host() + "/dir/page.ashx?", "/dir/page.ashx?q=1"},
        {gw.Host() + "?a=/b", "/sms.ashx?q=1"},
    };
    for (const auto& c : cases) {
        size_t before = gw.log.Count();
        EXPECT_EQ(SendSmsViaGateway(c.gateway.c_str(), "q=1"), 0) << c.gateway;
        // An assertion that ends the test, because back() on an empty log would be undefined.
        ASSERT_EQ(gw.log.Count(), before + 1) << c.gateway;
        EXPECT_EQ(gw.log.All().back().target, c.target) << c.gateway;
        EXPECT_EQ(gw.log.All().back().method, "GET");
    }
    // Any result but an accepted request is -1: here a 404 answer, then a gateway text with the
    // https scheme.
    gw.status = 404;
    EXPECT_EQ(SendSmsViaGateway(gw.Host().c_str(), "q=1"), -1);
    EXPECT_EQ(SendSmsViaGateway("https://127.0.0.1/x?", "q=1"), -1);
}

// The whole call ends within 10 s, whatever the gateway does, never 3000 ms
// without progress: a reply whose status 200 had arrived counts as answered,
// a chain of redirects cut midway does not.
TEST(SmsGateway, CallEndsWithinTenSecondsWhateverTheGatewayDoes) {
    using namespace std::chrono_literals;
    HttpPeer gateway([](const PeerRequest& r) {
        PeerResponse res = TrickledAcceptance();
        // Each redirect leads to itself after 2500 ms, below the 3000 ms allowed without progress.
        // Only the limit on the whole call can end this chain, at about the fourth hop.
        if (r.Path() == "/hop") {
            res = PeerResponse{302, {"Location: /hop?"}, ""};
            res.delayMs = 2500;
        }
        return res;
    });
    ASSERT_TRUE(gateway.Start());
    const std::string host = "127.0.0.1:" + std::to_string(gateway.Port());
    const struct {
        std::string gateway;
        int32_t result;
    } cases[] = {
        {host, 0},
        {host + "/hop?", -1},
    };
    int32_t results[std::size(cases)];
    std::chrono::steady_clock::duration took[std::size(cases)];
    {
        // If a call hangs, stopping the gateway after 25 s breaks its connection, so the joins
        // return and the test fails instead of blocking.
        Watchdog watchdog(25s, [&] { gateway.Stop(); });
        std::vector<std::thread> calls;
        for (size_t i = 0; i < std::size(cases); ++i) {
            // The two calls run side by side, so the test takes about 10 s and not 20. Each thread
            // writes its own slot, taken by the copied index, and the slots are read after the
            // joins.
            calls.emplace_back([&, i] {
                auto start = std::chrono::steady_clock::now();
                results[i] = SendSmsViaGateway(cases[i].gateway.c_str(), "message=alarm");
                took[i] = std::chrono::steady_clock::now() - start;
            });
        }
        for (std::thread& t : calls) t.join();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].gateway);
        EXPECT_EQ(results[i], cases[i].result);
        // The lower bound shows that the limit on the whole call ended it, not an early error or
        // the 3 s limit. 50 ms are left for rounding of timers.
        EXPECT_GE(took[i], 9950ms);
        EXPECT_LT(took[i], 13s);
    }
}

TEST_F(Channels, SmsCarriesTheFirstLineWithEveryValueEncoded) {
    Gateway gw;
    ChangeSettings([&](Settings& s) {
        s.NotifyInterval = 0;
        SetText(s.SMS_Gateway, gw.Host() + "/sms/send.ashx?");
        SetText(s.SMS_Channel, "7");
        // Sent unencoded, this value would add a second key field, and the "#" of the key below
        // would cut off the rest of the query.
        SetText(s.SMS_Address, "10.0.0.9&key=forged");
        SetText(s.SMS_Key, "k#1=2");
    });
    // Mode 4 sends by SMS. The request is in the log as soon as Notify returns.
    Notify(4, "Flow HostDivision ENABLED for group a&b=c, host 1.2.3.4,\tover-flowed to 5.00Mbps\nrest");
    ASSERT_EQ(gw.log.Count(), 1u);
    PeerRequest r = gw.log.All()[0];
    EXPECT_EQ(r.Path(), "/sms/send.ashx");
    std::string query = r.target.substr(r.target.find('?') + 1);
    // Exactly four fields, decoding to the values as they were.
    EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 3);
    EXPECT_EQ(FormField(query, "channel"), "7");
    EXPECT_EQ(FormField(query, "ip"), "10.0.0.9&key=forged");
    EXPECT_EQ(FormField(query, "key"), "k#1=2");
    EXPECT_EQ(FormField(query, "message"),
              "Flow HostDivision ENABLED for group a&b=c, host 1.2.3.4, over-flowed to 5.00Mbps");

    // No gateway: no request, the alarm is still recorded.
    ChangeSettings([](Settings& s) { s.SMS_Gateway[0] = '\0'; });
    Notify(4, "Host 1.2.3.4 is over-linked to 3");
    EXPECT_EQ(gw.log.Count(), 1u);
    // The alarm sent before and the one without a gateway.
    EXPECT_EQ(EventTexts().size(), 2u);
}

TEST_F(Channels, ReportTexts) {
    EXPECT_EQ(FormatHostsList({}), "\nHosts List :\n");
    std::vector<HostRate> hosts(10);
    for (int i = 0; i < 10; ++i) {
        hosts[i].address = inet_addr(("10.0.0." + std::to_string(i + 1)).c_str());
        hosts[i].flow[0] = 10.0f - i;
        hosts[i].flow[1] = 0.5f;
        hosts[i].links[0] = i;
        hosts[i].links[1] = 2;
        hosts[i].links[2] = -1;
    }
    // Ten hosts are passed in falling order and three are listed. A link count of -1 is printed as
    // it is.
    ChangeSettings([](Settings& s) { s.TopHosts = 3; });
    EXPECT_EQ(FormatHostsList(hosts),
              "\nHosts List :\n"
              "  10.0.0.1 : 10.00/0.50 Mbps, 0/2/-1 cn\n"
              "  10.0.0.2 : 9.00/0.50 Mbps, 1/2/-1 cn\n"
              "  10.0.0.3 : 8.00/0.50 Mbps, 2/2/-1 cn\n");

    DeviceInfo device("10.0.0.1", "u", "p");
    for (int i = 0; i < RATE_COUNT; ++i) device.rates[i] = 100u * i;
    // The largest 32-bit value has to be printed unsigned; read as signed it would come out as -1.
    device.rates[7] = 4294967295u;
    EXPECT_EQ(FormatRates(device),
              "  Rates-SYN\t: 0\n  Rates-ACK\t: 100\n  Rates-UDP\t: 200\n  Rates-ICMP\t: 300\n"
              "  Rates-Frag\t: 400\n  Rates-NonIP\t: 500\n  Rates-NewTCP\t: 600\n"
              "  Rates-NewUDP\t: 4294967295\n");
}

}  // namespace
