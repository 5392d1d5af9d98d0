/*
 * Places a window's controls from anchors that link them into a graph: a control hangs under each
 * window it refers to, and the root stands in for windows that are not registered. AddControl
 * links a copy of the description, so a control must be added before those that refer to it, or
 * they hang under the root and may move too early. Relayout walks down from the root and moves a
 * control once the last window it depends on is done. refCount is the number of links to a node;
 * it sets that moment and also tells Clear when to free the node.
 */
#include "app/layout_helper.h"

#include <QWidget>
#include <deque>

#include "platform/ui/wnd.h"

namespace {

// An anchor counts only on the axis its kind belongs to, with or without the Fraction bit. Kind 0
// fits none, which is how unset anchors are skipped.
bool Fits(int axis, uint32_t kind) {
    const uint32_t k = kind & ~LayoutAnchor::Fraction;
    switch (axis) {
    case 0: return k == LayoutAnchor::Left || k == LayoutAnchor::Right;
    case 1: return k == LayoutAnchor::Top || k == LayoutAnchor::Bottom;
    default: return k == LayoutAnchor::Width || k == LayoutAnchor::Height;
    }
}

HWND ParentOrDesktop(HWND window) {
    HWND parent = ::GetParent(window);
    return parent ? parent : GetDesktopWindow();
}

}  // namespace

void LayoutNode::Reset() {
    refCount = 0;
    generation = 0;
    pending = 0;
    dependents.clear();
    window = nullptr;
    left.Reset();
    top.Reset();
    right.Reset();
    bottom.Reset();
    width.Reset();
    height.Reset();
}

LayoutHelper::LayoutHelper() = default;

LayoutHelper::~LayoutHelper() { Clear(nullptr); }

// The root's window is null, so a search for null finds the root; AddControl therefore ignores a
// description without a window.
LayoutNode* LayoutHelper::FindNode(const LayoutNode* start, HWND window) {
    if (!start) return nullptr;
    if (start->window == window) return const_cast<LayoutNode*>(start);
    for (LayoutNode* d : start->dependents)
        if (LayoutNode* found = FindNode(d, window)) return found;
    return nullptr;
}

void LayoutHelper::AddControl(const LayoutNode& description) {
    if (FindNode(&m_root, description.window)) return;
    auto node = std::make_unique<LayoutNode>(description);
    node->refCount = 0;
    // One behind the current generation, so that the next Relayout sees the node as not yet
    // visited and sets its pending count.
    node->generation = m_generation - 1;
    node->pending = 0;
    node->dependents.clear();
    AttachAnchor(Axis::Horizontal, node.get(), node->left);
    AttachAnchor(Axis::Horizontal, node.get(), node->right);
    AttachAnchor(Axis::Vertical, node.get(), node->top);
    AttachAnchor(Axis::Vertical, node.get(), node->bottom);
    AttachAnchor(Axis::Size, node.get(), node->width);
    AttachAnchor(Axis::Size, node.get(), node->height);
    if (node->refCount > 0) node.release();  // owned through the links now
    else m_unlinked.push_back(std::move(node));
}

void LayoutHelper::AttachAnchor(Axis axis, LayoutNode* node, LayoutAnchor& anchor) {
    if (!Fits(static_cast<int>(axis), anchor.kind)) return;
    // Stored in the node's own copy, because ComputeEdge gives no value for a null reference.
    if (!anchor.reference) anchor.reference = ParentOrDesktop(node->window);
    LayoutNode* ref = FindNode(&m_root, anchor.reference);
    // Only the order of moves is affected: ComputeEdge still measures the window named in the
    // anchor.
    if (!ref) ref = &m_root;
    for (LayoutNode* d : ref->dependents)
        if (d == node) return;
    ref->dependents.push_back(node);
    ++node->refCount;
}

std::optional<int> LayoutHelper::ComputeEdge(Axis axis, const LayoutAnchor& anchor, HWND space) {
    if (!Fits(static_cast<int>(axis), anchor.kind)) return std::nullopt;
    CRect r;
    if (!anchor.reference || !GetRectIn(anchor.reference, space, &r)) return std::nullopt;
    int base = 0, extent = 0;
    switch (anchor.kind & ~LayoutAnchor::Fraction) {
    case LayoutAnchor::Left: base = r.left; extent = r.Width(); break;
    case LayoutAnchor::Right: base = r.right; extent = r.Width(); break;
    case LayoutAnchor::Top: base = r.top; extent = r.Height(); break;
    case LayoutAnchor::Bottom: base = r.bottom; extent = r.Height(); break;
    case LayoutAnchor::Width: extent = r.Width(); break;
    case LayoutAnchor::Height: extent = r.Height(); break;
    default: return std::nullopt;
    }
    // A Left anchor with fraction 0.5 on a reference at 10 that is 200 wide gives 10 + 100 = 110.
    // For Width and Height the base is 0, so the result is an extent.
    if (anchor.kind & LayoutAnchor::Fraction) return base + static_cast<int>(extent * anchor.value);
    return base + static_cast<int>(anchor.value);
}

namespace {

// One axis of a move: the two edges from their anchors or the current place.
void Resolve(std::optional<int> low, std::optional<int> high, std::optional<int> size, int currentLow,
             int currentSize, int* outLow, int* outHigh) {
    // The size matters only while an edge is missing: low 10 with no high and a current size of 50
    // gives 10 to 60. With both edges set it is ignored.
    const int s = size ? *size : currentSize;
    if (!low && high) {
        *outHigh = *high;
        *outLow = *high - s;
    } else if (!low && !high) {
        *outLow = currentLow;
        *outHigh = currentLow + s;
    } else if (low && !high) {
        *outLow = *low;
        *outHigh = *low + s;
    } else {
        *outLow = std::min(*low, *high);
        *outHigh = std::max(*low, *high);
    }
}

}  // namespace

// Every edge is taken in the client coordinates of the control's parent, the
// space the control is placed in.
void LayoutHelper::MoveControl(const LayoutNode* node) {
    HWND parent = ParentOrDesktop(node->window);
    CRect q;
    if (!GetRectIn(node->window, parent, &q)) return;
    int left, right, top, bottom;
    Resolve(ComputeEdge(Axis::Horizontal, node->left, parent), ComputeEdge(Axis::Horizontal, node->right, parent),
            ComputeEdge(Axis::Size, node->width, parent), q.left, q.Width(), &left, &right);
    Resolve(ComputeEdge(Axis::Vertical, node->top, parent), ComputeEdge(Axis::Vertical, node->bottom, parent),
            ComputeEdge(Axis::Size, node->height, parent), q.top, q.Height(), &top, &bottom);
    PlaceWindow(node->window, CRect(left, top, right, bottom));
}

void LayoutHelper::Relayout() {
    ++m_generation;
    std::deque<LayoutNode*> queue{&m_root};
    while (!queue.empty()) {
        LayoutNode* n = queue.front();
        queue.pop_front();
        if (n != &m_root) MoveControl(n);
        for (LayoutNode* d : n->dependents) {
            if (d->generation != m_generation) {
                d->generation = m_generation;
                d->pending = d->refCount;
            }
            // A control under both the root and another control has refCount 2: the first visit
            // leaves 1, the second 0, and only then is it queued, with both references already in
            // place.
            if (--d->pending == 0) queue.push_back(d);
        }
    }
}

// Takes one link away from the node after clearing everything below it; null means the root. A
// node under two parents goes from 2 to 1 at the first and is deleted at the second. The root is a
// member and is not deleted, and m_unlinked frees its nodes itself.
void LayoutHelper::Clear(LayoutNode* node) {
    if (!node) node = &m_root;
    for (LayoutNode* d : node->dependents) {
        Clear(d);
        if (d->refCount <= 0) delete d;
    }
    node->dependents.clear();
    --node->refCount;
}
