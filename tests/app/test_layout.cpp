// Control anchoring: edges, stretching, fractions, registration order.
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

#include "app/layout_helper.h"
#include "platform/ui/wnd.h"

namespace {

// Each test describes a control with a LayoutNode, adds it, runs Relayout and compares the
// geometry. A null reference in an anchor stands for the parent window. The layout member is
// declared last, so it is destroyed before the window deletes its children.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<QWidget>();
        window->setGeometry(100, 100, 400, 300);
        a = Child(10, 10, 50, 20);
        b = Child(100, 100, 60, 30);
    }
    QWidget* Child(int x, int y, int w, int h) {
        auto* c = new QWidget(window.get());
        c->setGeometry(x, y, w, h);
        RegisterHandle(c);
        return c;
    }
    static LayoutNode Node(HWND w) {
        LayoutNode n;
        n.window = w;
        return n;
    }
    // Resizing the bare QWidget does not run the layout by itself, so the pass is started by hand.
    void Resize(int w, int h) {
        window->resize(w, h);
        layout.Relayout();
    }
    std::unique_ptr<QWidget> window;
    QWidget* a = nullptr;
    QWidget* b = nullptr;
    LayoutHelper layout;
};

}  // namespace

TEST_F(LayoutTest, RightEdgeOnlyKeepsWidthAndVerticalPlace) {
    RegisterHandle(window.get());
    LayoutNode n = Node(a);
    n.right.Set(nullptr, LayoutAnchor::Right, -20);
    layout.AddControl(n);
    // Wider and then narrower, to show that each pass works from the current size. At 600 the
    // right edge is 580 and the left 530; at 150 they are 130 and 80.
    for (int w : {400, 600, 150}) {
        Resize(w, 300);
        EXPECT_EQ(a->geometry(), QRect(w - 20 - 50, 10, 50, 20)) << w;
    }
}

TEST_F(LayoutTest, BothEdgesStretchAndSwapRatherThanGoNegative) {
    RegisterHandle(window.get());
    LayoutNode n = Node(a);
    n.left.Set(nullptr, LayoutAnchor::Left, 10);
    n.right.Set(nullptr, LayoutAnchor::Right, -10);
    layout.AddControl(n);
    Resize(500, 300);
    EXPECT_EQ(a->geometry(), QRect(10, 10, 480, 20));
    LayoutNode m = Node(b);
    m.left.Set(nullptr, LayoutAnchor::Left, 300);
    m.right.Set(nullptr, LayoutAnchor::Right, -10);
    layout.AddControl(m);
    Resize(250, 300);  // left 300, right 240: swapped
    // The width 60 is the distance from 240 to 300, not b's old width, which happens to be equal.
    EXPECT_EQ(b->geometry(), QRect(240, 100, 60, 30));
}

TEST_F(LayoutTest, FractionOfTheReferenceSize) {
    RegisterHandle(window.get());
    LayoutNode n = Node(a);
    n.left.Set(nullptr, LayoutAnchor::Left, 5);
    n.width.Set(nullptr, LayoutAnchor::Width | LayoutAnchor::Fraction, 0.5);
    n.height.Set(nullptr, LayoutAnchor::Width, 12);  // without the fraction bit: a fixed extent
    layout.AddControl(n);
    Resize(301, 200);
    // Half of 301 is 150.5, and the half pixel is dropped. The top has no anchor and stays at 10.
    EXPECT_EQ(a->geometry(), QRect(5, 10, 150, 12));
    n.window = b;
    n.height.Set(nullptr, LayoutAnchor::Width | LayoutAnchor::Fraction, 0.1);  // either size kind in either anchor
    layout.AddControl(n);
    layout.Relayout();
    // A tenth of the reference width 301 gives 30; a tenth of its height 200 would give 20.
    EXPECT_EQ(b->geometry(), QRect(5, 100, 150, 30));
}

TEST_F(LayoutTest, RegistrationOrderDecidesWhoFollowsWhom) {
    RegisterHandle(window.get());
    // a follows b's right edge; registered before b it sees b's old place.
    LayoutNode na = Node(a);
    na.left.Set(b, LayoutAnchor::Right, 5);
    LayoutNode nb = Node(b);
    nb.left.Set(nullptr, LayoutAnchor::Left, 200);
    layout.AddControl(na);
    layout.AddControl(nb);
    layout.AddControl(na);  // a second registration is ignored
    // b has no node yet when a is added, so a hangs from the root beside b and is placed first.
    EXPECT_EQ(layout.Root().dependents.size(), 2u);
    layout.Relayout();
    EXPECT_EQ(a->x(), 165);  // b's old right edge (160) + 5
    EXPECT_EQ(b->x(), 200);

    LayoutHelper after;
    // Puts b back where the first pass found it, so that 265 can only come from its new place: 200
    // + 60 + 5.
    b->move(100, 100);
    after.AddControl(nb);
    after.AddControl(na);
    after.Relayout();
    EXPECT_EQ(a->x(), 265);  // b's new right edge
    ASSERT_NE(after.Find(b), nullptr);
    // With b registered first, a is linked under b's node and placed after it.
    EXPECT_EQ(after.Find(b)->dependents.size(), 1u);
}

TEST_F(LayoutTest, MutualReferencesAndEmptyRelayout) {
    RegisterHandle(window.get());
    LayoutHelper empty;
    empty.Relayout();  // nothing registered: nothing happens

    LayoutNode na = Node(a);
    na.left.Set(b, LayoutAnchor::Left, -100);
    LayoutNode nb = Node(b);
    nb.left.Set(a, LayoutAnchor::Left, 300);
    layout.AddControl(na);
    layout.AddControl(nb);
    // One pass places each control once, so the circular reference ends instead of repeating.
    layout.Relayout();
    EXPECT_EQ(a->x(), 0);    // b's old left (100) - 100
    EXPECT_EQ(b->x(), 300);  // a's new left + 300
}

TEST_F(LayoutTest, NegativeScreenCoordinatesStillMove) {
    RegisterHandle(window.get());
    window->move(-1000, -500);  // a monitor left of and above the primary one
    LayoutNode n = Node(a);
    n.right.Set(nullptr, LayoutAnchor::Right, -20);
    n.bottom.Set(nullptr, LayoutAnchor::Bottom, -30);
    layout.AddControl(n);
    Resize(400, 300);
    // Child geometry is relative to the parent: right 400 - 20 = 380 and bottom 300 - 30 = 270,
    // less the size 50 by 20. On the screen the left edge is negative, at about -670.
    EXPECT_EQ(a->geometry(), QRect(330, 250, 50, 20));
}

TEST_F(LayoutTest, AGoneReferenceLeavesTheControlInPlaceOnThatAxis) {
    RegisterHandle(window.get());
    QWidget* c = Child(0, 0, 10, 10);
    LayoutNode n = Node(a);
    n.left.Set(c, LayoutAnchor::Right, 5);
    n.top.Set(nullptr, LayoutAnchor::Top, 40);
    layout.AddControl(n);
    // Deleted after registration, so the node still refers to c when the pass runs. The left
    // anchor is then skipped and x stays 10, while the top anchor still moves a to 40.
    delete c;
    layout.Relayout();
    EXPECT_EQ(a->geometry(), QRect(10, 40, 50, 20));
}

TEST_F(LayoutTest, AnchorsThatFitNoAxisLinkNothing) {
    LayoutNode n = Node(a);
    n.left.Set(nullptr, LayoutAnchor::Top, 5);  // a vertical kind on a horizontal edge
    layout.AddControl(n);
    EXPECT_TRUE(layout.Root().dependents.empty());
    // A node with no usable anchor is not kept at all, so the later pass has nothing to move.
    EXPECT_EQ(layout.Find(a), nullptr);
    layout.Relayout();
    EXPECT_EQ(a->geometry(), QRect(10, 10, 50, 20));
}
