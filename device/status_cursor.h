#pragma once
// Forward-only cursor over a parsed status page: the six operations the status
// poll needs, on top of pugixml.
#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

class CStatusCursor {
public:
    // Parses text; no DTD is processed and no declared entity is expanded.
    bool Load(const std::string& text);
    // The same on a buffer that the document may use and change in place; the
    // buffer must outlive the cursor's use of the document.
    bool LoadInPlace(std::string& text);
    // Next element of that name at the current level, after the current one.
    bool FindElem(const char* name);
    // Next child of the current element with that name, after the child found last.
    bool FindChildElem(const char* name);
    // The current child becomes the current element; its children are searched next.
    bool IntoElem();
    // Back to the parent level, with the element left as the current child.
    bool OutOfElem();
    // Text of the current child element ("" when there is none).
    const char* GetChildData() const;

private:
    // The element children of one node, listed once so that repeated forward
    // searches among them stay in cache.
    struct Entry {
        const char* name;
        uint64_t tag;  // first bytes of the name, compared before the name
        pugi::xml_node node;
    };
    struct Level {
        pugi::xml_node container;
        std::vector<Entry> entries;
        int current = -1;  // index into entries; -1 before the first
    };
    Level& Prepare(size_t depth, pugi::xml_node container);
    static int Find(const Level& level, const char* name);
    static uint64_t Tag(const char* name);
    bool Reset(const pugi::xml_parse_result& result);

    pugi::xml_document m_Doc;
    std::vector<Level> m_Levels;  // [0..m_Depth]: current levels; m_Depth + 1: children of the current element
    size_t m_Depth = 0;
    bool m_ChildLevel = false;    // m_Levels[m_Depth + 1] lists the current element's children
};
