// Host parameters: "设置" stores one address or a range into g_HostConfigs,
// selecting a row shows that host's record, "删除" erases the selected rows.
#include <algorithm>

#include "core/address.h"
#include "core/stores.h"
#include "dialogs/host_params_dlg.h"
#include "tests/dialogs/dialog_harness.h"

using namespace dlgtest;

namespace {

// The threshold edits have consecutive ids from kRate0 on, so kRate0 + n belongs to
// attack_notify[n]; kRate0 + 7 fills attack_notify[7].
enum { kAddress = 1010, kNetmask = 1126, kFlow = 1007, kPps = 1052, kLink = 1009, kDivision = 1013,
       kNexthop = 1012, kRelease = 1014, kRate0 = 1057, kDelete = 1067 };

class HostParamsTest : public RecordingTest {
protected:
    // g_HostConfigs is global and the dialog lists what it holds, so a record left by another test
    // would appear as an extra row.
    void SetUp() override {
        RecordingTest::SetUp();
        g_HostConfigs.clear();
    }
    void TearDown() override {
        g_HostConfigs.clear();
        RecordingTest::TearDown();
    }
};

uint32_t Ip(const char* text) { return ParseIPv4(text); }

// Reads the first column from top to bottom, so a comparison checks the order as well as the
// content.
std::vector<std::string> Rows(CDialog_HostParams& d) {
    std::vector<std::string> rows;
    for (int i = 0; i < d.m_list.GetItemCount(); ++i) rows.push_back(d.m_list.GetItemText(i, 0).str());
    return rows;
}

// Also checks for each record that its key equals its own address field, which every way of
// storing must keep true. The result follows the container's order; sort it when comparing with a
// list in text order.
std::vector<std::string> StoredAddresses() {
    std::vector<std::string> out;
    for (const auto& [key, config] : g_HostConfigs) {
        EXPECT_EQ(key, config.address);
        out.push_back(IpToText(key));
    }
    return out;
}

// Adds the row to the selection without dropping rows selected earlier. It also makes the dialog
// load that row's record, overwriting what was typed in the fields.
void Select(CDialog_HostParams& d, int row) { d.m_list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED); }

}  // namespace

TEST_F(HostParamsTest, RangeStoresOneRecordPerAddressAndListShowsReverseKeyOrder) {
    CDialog_HostParams dlg;
    EXPECT_EQ(RunModal<CDialog_HostParams>(dlg, [](CDialog_HostParams& d) {
                  EXPECT_EQ(EditText(d, kAddress), "");  // the empty record shows nothing
                  EXPECT_EQ(EditText(d, kNetmask), "");
                  SetEditText(d, kAddress, "10.0.0.1-10.0.0.3");
                  SetEditText(d, kFlow, "50");
                  SetEditText(d, kPps, "2000");
                  // This is the eighth threshold, read back below as attack_notify[7].
                  SetEditText(d, kRate0 + 7, "30");
                  Click(d, IDOK);
                  EXPECT_TRUE(d.IsRunning());  // "设置" keeps the dialog open
                  EXPECT_EQ(Rows(d), (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
                  // Only the address is retyped. The checks at the end expect 50, 2000 and 30 for
                  // this record too, so storing must leave the other fields filled.
                  SetEditText(d, kAddress, "10.0.1.1");
                  QTest::keyClick(Edit(d, kAddress), Qt::Key_Return);  // Enter in an edit also stores
                  // Keys run by the last octet first: 10.0.0.1 < 10.0.1.1 < 10.0.0.2 < 10.0.0.3.
                  EXPECT_EQ(Rows(d), (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.1.1", "10.0.0.1"}));
                  Screenshot(d, "host_params");
                  // Escape ends the dialog with IDCANCEL, but it takes nothing back: the four
                  // records were stored at once.
                  QTest::keyClick(d.m_hWnd, Qt::Key_Escape);
              }),
              IDCANCEL);
    ASSERT_EQ(g_HostConfigs.size(), 4u);
    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1"}) {
        const HostConfig& c = g_HostConfigs.at(Ip(a));
        EXPECT_FLOAT_EQ(c.flow_notify, 50.0f) << a;
        EXPECT_EQ(c.pps_notify, 2000) << a;
        EXPECT_EQ(c.attack_notify[7], 30) << a;
        EXPECT_EQ(c.netmask, Ip("255.255.255.0")) << a;
        EXPECT_EQ(c.nexthop, 0u) << a;
    }
}

TEST_F(HostParamsTest, AddressTextsDecideWhatIsStored) {
    const struct {
        const char* text;
        std::vector<std::string> stored;
    } cases[] = {
        {"10.0.0.3-10.0.0.1", {"10.0.0.3"}},  // an end below the start: one host
        {"10.0.0.1-", {"10.0.0.1"}},
        {"10.0.0.1-abc", {"10.0.0.1"}},
        {"10.0.0.1-255.255.255.255", {"10.0.0.1"}},
        {" 10.0.0.7 - 10.0.0.8 ", {"10.0.0.7", "10.0.0.8"}},
        {"10.0.0.256", {"10.0.0.0"}},  // each part modulo 256
        {"10.0.0", {}},
        {"", {}},
        {"255.255.255.255", {}},
        {"0.0.0.0", {}},
    };
    for (const auto& c : cases) {
        // Every case needs an empty store before its dialog is built, or the row count would
        // include the previous case's hosts.
        g_HostConfigs.clear();
        CDialog_HostParams dlg;
        RunModal<CDialog_HostParams>(dlg, [&](CDialog_HostParams& d) {
            SetEditText(d, kAddress, c.text);
            Click(d, IDOK);
            EXPECT_EQ(d.m_list.GetItemCount(), static_cast<int>(c.stored.size())) << c.text;
        });
        std::vector<std::string> stored = StoredAddresses();
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, c.stored) << c.text;
        EXPECT_TRUE(services.boxes.empty()) << c.text;  // no message for a bad address
    }
}

TEST_F(HostParamsTest, FieldsParseLooselyAndSelectingARowShowsTheStoredRecord) {
    CDialog_HostParams dlg;
    RunModal<CDialog_HostParams>(dlg, [](CDialog_HostParams& d) {
        SetEditText(d, kAddress, "192.168.1.10");
        SetEditText(d, kNetmask, "");           // empty: 255.255.255.0
        // In a short form the last part fills the remaining bytes: the final 9 of 10.9.9 covers
        // two bytes, 0 and 9, giving 10.9.0.9.
        SetEditText(d, kNexthop, "10.9.9");     // the platform's reader takes short forms
        // Reading skips the leading space and stops at the first character that is not part of a
        // number, giving 12.5. In the same way "600s" below gives 600, and "abc" gives 0.
        SetEditText(d, kFlow, " 12.5Mbps");
        SetEditText(d, kDivision, "abc");
        SetEditText(d, kLink, "-4");
        SetEditText(d, kRelease, "600s");
        SetEditText(d, kRate0, "77");
        Click(d, IDOK);
        SetEditText(d, kAddress, "192.168.1.11");
        SetEditText(d, kNetmask, "bad");        // no address: all ones
        SetEditText(d, kNexthop, "");
        Click(d, IDOK);

        // Selecting shows the record without a range; unset thresholds stay empty.
        SetEditText(d, kAddress, "192.168.1.10-192.168.1.20");
        ASSERT_EQ(d.m_list.GetItemText(1, 0), CString("192.168.1.10"));
        Select(d, 1);
        EXPECT_EQ(EditText(d, kAddress), "192.168.1.10");
        EXPECT_EQ(EditText(d, kNetmask), "255.255.255.0");
        EXPECT_EQ(EditText(d, kNexthop), "10.9.0.9");
        EXPECT_EQ(EditText(d, kFlow), "12.50");
        EXPECT_EQ(EditText(d, kDivision), "");
        EXPECT_EQ(EditText(d, kLink), "");
        EXPECT_EQ(EditText(d, kPps), "");
        EXPECT_EQ(EditText(d, kRelease), "600");
        EXPECT_EQ(EditText(d, kRate0), "77");
        EXPECT_EQ(EditText(d, kRate0 + 1), "");

        // "设置" with the address unchanged rewrites that one record.
        SetEditText(d, kPps, "900");
        Click(d, IDOK);
    });
    // Still two records: selecting had replaced the typed range with the single address. Had the
    // range stayed, the last store would have written the eleven hosts from .10 to .20.
    ASSERT_EQ(g_HostConfigs.size(), 2u);
    const HostConfig& a = g_HostConfigs.at(Ip("192.168.1.10"));
    EXPECT_EQ(a.netmask, Ip("255.255.255.0"));
    EXPECT_EQ(a.nexthop, Ip("10.9.0.9"));
    EXPECT_FLOAT_EQ(a.flow_notify, 12.5f);
    EXPECT_FLOAT_EQ(a.flow_division, 0.0f);
    EXPECT_EQ(a.link_notify, 0);  // -4 was shown empty, so the rewrite cleared it
    EXPECT_EQ(a.release_time, 600);
    EXPECT_EQ(a.pps_notify, 900);
    EXPECT_EQ(a.attack_notify[0], 77);
    const HostConfig& b = g_HostConfigs.at(Ip("192.168.1.11"));
    EXPECT_EQ(b.netmask, 0xFFFFFFFFu);
    EXPECT_EQ(b.nexthop, 0u);
}

// The list is filled while the record exists, and the store is emptied behind it, so the selected
// row refers to a key that can no longer be found.
TEST_F(HostParamsTest, SelectingAnAddressNoLongerStoredClearsTheFields) {
    g_HostConfigs[Ip("10.0.0.1")] = HostConfig{Ip("10.0.0.1"), Ip("255.255.255.0"), 0, 5.0f};
    CDialog_HostParams dlg;
    RunModal<CDialog_HostParams>(dlg, [](CDialog_HostParams& d) {
        g_HostConfigs.clear();
        // A typed value makes the check meaningful: the field must be emptied by the selection,
        // not merely have been empty before.
        SetEditText(d, kFlow, "8");
        Select(d, 0);
        EXPECT_EQ(EditText(d, kAddress), "");
        EXPECT_EQ(EditText(d, kFlow), "");
        EXPECT_EQ(d.m_config.netmask, 0u);
    });
}

TEST_F(HostParamsTest, DeleteErasesEverySelectedRowAndKeepsTheFields) {
    // operator[] creates the record, and its address must be set to match the key, as
    // StoredAddresses requires.
    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) g_HostConfigs[Ip(a)].address = Ip(a);
    CDialog_HostParams dlg;
    RunModal<CDialog_HostParams>(dlg, [](CDialog_HostParams& d) {
        ASSERT_EQ(Rows(d), (std::vector<std::string>{"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}));
        // Rows 0, 2 and 3 are .4, .2 and .1. The gap at row 1 shows that deletion follows the
        // selection even though rows move up as others go.
        for (int row : {0, 2, 3}) Select(d, row);
        // Typed after selecting, because each selection reloads the fields and would overwrite it.
        SetEditText(d, kFlow, "33");
        Click(d, kDelete);
        EXPECT_EQ(Rows(d), (std::vector<std::string>{"10.0.0.3"}));
        EXPECT_EQ(EditText(d, kFlow), "33");
    });
    EXPECT_EQ(StoredAddresses(), (std::vector<std::string>{"10.0.0.3"}));
}

TEST_F(HostParamsTest, RangeAboveTheLimitIsRefusedWithAMessage) {
    CDialog_HostParams dlg;
    RunModal<CDialog_HostParams>(dlg, [this](CDialog_HostParams& d) {
        SetEditText(d, kAddress, "10.0.0.0-10.1.0.0");  // 65537 addresses
        Click(d, IDOK);
        // The range is refused as a whole; it is not cut down to the first 65536 addresses.
        EXPECT_TRUE(g_HostConfigs.empty());
        ASSERT_EQ(services.boxes.size(), 1u);
        EXPECT_NE(services.boxes[0].text.find("65536"), std::string::npos);
        // Both ends count: 256 * 256 = 65536 addresses, one fewer than the refused range.
        SetEditText(d, kAddress, "10.0.0.0-10.0.255.255");  // exactly the limit
        Click(d, IDOK);
        EXPECT_EQ(g_HostConfigs.size(), 65536u);
        EXPECT_EQ(d.m_list.GetItemCount(), 65536);
    });
}
