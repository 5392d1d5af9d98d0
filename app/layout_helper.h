#pragma once
// Keeps a resizable window's controls at fixed distances from the window's
// edges or from other controls: each control hangs under the windows it refers
// to and moves after them.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/afx.h"

struct LayoutAnchor {
    // Low 31 bits of the kind: what is taken of the reference.
    enum : uint32_t { None = 0, Top = 1, Bottom = 2, Left = 3, Right = 4, Width = 5, Height = 6 };
    // With this bit the value is a fraction of the reference's size.
    static constexpr uint32_t Fraction = 0x80000000u;

    LayoutAnchor() = default;
    void Reset() { reference = nullptr; kind = 0; value = 0.0; }
    void Set(HWND ref, uint32_t k, double v) { reference = ref; kind = k; value = v; }

    HWND reference = nullptr;  // null: the control's parent window
    uint32_t kind = 0;
    double value = 0.0;
};

struct LayoutNode {
    LayoutNode() { Reset(); }
    LayoutNode(const LayoutNode&) = default;
    LayoutNode& operator=(const LayoutNode&) = default;
    ~LayoutNode() = default;
    void Reset();

    int32_t refCount = 0;
    uint32_t generation = 0;
    int32_t pending = 0;
    std::vector<LayoutNode*> dependents;
    HWND window = nullptr;
    LayoutAnchor left, top, right, bottom, width, height;
};

class LayoutHelper {
public:
    LayoutHelper();
    ~LayoutHelper();
    LayoutHelper(const LayoutHelper&) = delete;
    LayoutHelper& operator=(const LayoutHelper&) = delete;

    // Registers a control once; the description is copied.
    void AddControl(const LayoutNode& description);
    // Moves every registered control, each after the windows it refers to.
    void Relayout();

    // For tests: the node of a window, or null.
    const LayoutNode* Find(HWND window) const { return FindNode(&m_root, window); }
    const LayoutNode& Root() const { return m_root; }

private:
    enum class Axis { Horizontal, Vertical, Size };
    static LayoutNode* FindNode(const LayoutNode* start, HWND window);
    void AttachAnchor(Axis axis, LayoutNode* node, LayoutAnchor& anchor);
    // A coordinate in the client coordinates of `space`, or an extent, in
    // pixels; or no value.
    static std::optional<int> ComputeEdge(Axis axis, const LayoutAnchor& anchor, HWND space);
    static void MoveControl(const LayoutNode* node);
    void Clear(LayoutNode* node);

    uint32_t m_generation = 0;
    LayoutNode m_root;
    // Nodes none of whose anchors fit: linked nowhere, freed at the end.
    std::vector<std::unique_ptr<LayoutNode>> m_unlinked;
};
