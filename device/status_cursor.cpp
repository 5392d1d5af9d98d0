#include "device/status_cursor.h"

#include <cstring>

namespace {
// pugixml never reads a DTD (parse_doctype off skips it whole) and leaves
// undeclared entities as they stand. An element's text is kept in the element
// itself, which halves the nodes a status page makes. The bytes stay
// unconverted (GBK). Text of blanks only is an element's text too
// ("<input_bps> </input_bps>" is a value that reads 0), while the blanks
// between elements, which have siblings, still make no nodes.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single;
}  // namespace

bool CStatusCursor::Load(const std::string& text) {
    return Reset(m_Doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8));
}

bool CStatusCursor::LoadInPlace(std::string& text) {
    return Reset(m_Doc.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_utf8));
}

bool CStatusCursor::Reset(const pugi::xml_parse_result& result) {
    m_Depth = 0;
    m_ChildLevel = false;
    Prepare(0, m_Doc);
    return static_cast<bool>(result);
}

// The first eight bytes of a name, zero-padded: equal tags of names shorter
// than eight bytes mean equal names.
uint64_t CStatusCursor::Tag(const char* name) {
    uint64_t tag = 0;
    for (int i = 0; i < 8 && name[i]; ++i) tag |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    return tag;
}

CStatusCursor::Level& CStatusCursor::Prepare(size_t depth, pugi::xml_node container) {
    if (m_Levels.size() <= depth) m_Levels.resize(depth + 1);
    Level& level = m_Levels[depth];
    level.container = container;
    level.entries.clear();
    level.current = -1;
    // Only elements have names under the parse options used (no declarations,
    // processing instructions or comments are kept).
    for (pugi::xml_node n = container.first_child(); n; n = n.next_sibling()) {
        const char* name = n.name();
        if (*name) level.entries.push_back({name, Tag(name), n});
    }
    return level;
}

int CStatusCursor::Find(const Level& level, const char* name) {
    uint64_t tag = Tag(name);
    for (size_t i = static_cast<size_t>(level.current + 1); i < level.entries.size(); ++i) {
        const Entry& e = level.entries[i];
        if (e.tag == tag && (tag >> 56 == 0 || strcmp(e.name + 8, name + 8) == 0))
            return static_cast<int>(i);
    }
    return -1;
}

bool CStatusCursor::FindElem(const char* name) {
    if (m_Levels.empty()) return false;
    Level& level = m_Levels[m_Depth];
    int i = Find(level, name);
    if (i < 0) return false;
    level.current = i;
    m_ChildLevel = false;
    return true;
}

bool CStatusCursor::FindChildElem(const char* name) {
    if (m_Levels.empty()) return false;
    const Level& level = m_Levels[m_Depth];
    if (level.current < 0) return false;
    if (!m_ChildLevel) {
        Prepare(m_Depth + 1, level.entries[level.current].node);
        m_ChildLevel = true;
    }
    Level& children = m_Levels[m_Depth + 1];
    int i = Find(children, name);
    if (i < 0) return false;
    children.current = i;
    return true;
}

bool CStatusCursor::IntoElem() {
    if (!m_ChildLevel || m_Levels[m_Depth + 1].current < 0) return false;
    ++m_Depth;
    m_ChildLevel = false;
    return true;
}

bool CStatusCursor::OutOfElem() {
    if (m_Depth == 0) return false;
    --m_Depth;
    m_ChildLevel = true;  // the level left keeps its position as the current child
    return true;
}

const char* CStatusCursor::GetChildData() const {
    if (!m_ChildLevel) return "";
    const Level& children = m_Levels[m_Depth + 1];
    return children.current < 0 ? "" : children.entries[children.current].node.child_value();
}
